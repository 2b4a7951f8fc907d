// The members of zorv_core.pipelines.steps, one definer each, grouped by the source file of
// their family. steps.cpp calls them in the module's declaration order.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv::steps {

namespace py = pybind11;

// repair.cpp: resampling segments into repaired data sets.
void define_resample_biased_segments_step(py::module_& m);
void define_resample_unbiased_segments_step(py::module_& m);
void define_resample_group(py::module_& m);
void define_make_repaired_dataset(py::module_& m);
void define_resample_custom_segments_step(py::module_& m);

// repair_models.cpp: fitting, measuring and comparing on a repaired data set.
void define_fit_repaired_model_step(py::module_& m);
void define_calculate_repaired_metrics_step(py::module_& m);
void define_calculate_pipeline_change_stats_step(py::module_& m);

}  // namespace zorv::steps
