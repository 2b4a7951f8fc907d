// The members of zorv_core.pipelines.steps, one definer each, grouped by the source file of
// their family. steps.cpp calls them in the module's declaration order.
#pragma once

#include <pybind11/pybind11.h>

#include <array>

#include "zorv_core/kpi_fields.hpp"

namespace zorv::steps {

namespace py = pybind11;

// fit_metrics.cpp: fitting the pipeline's model and measuring it.
void define_fit_model_step(py::module_& m);
void define_calculate_metrics_step(py::module_& m);

// segments.cpp, segments_fit.cpp: segments by clusters and feature levels, measured per
// segment and ranked.
void define_get_group_label_step(py::module_& m);
void define_generate_cluster_labels(py::module_& m);
void define_fit_segment_step(py::module_& m);
void define_rank_biased_segments_step(py::module_& m);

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

// binning.cpp: quantile bins of the continuous features.
void define_binning_step(py::module_& m);
void define_make_binned_dataset(py::module_& m);

// neighbours.cpp: the nearest training rows of every training row.
void define_nearest_neighbors_step(py::module_& m);

// profiling*.cpp: the segment profile and the protected-group statistics with their issues.
void define_profiler_step(py::module_& m);
void define_protected_stats_step(py::module_& m);

// kpis.cpp: the false-negative KPIs.
void define_data_pipeline_kpis_step(py::module_& m);
void define_debias_pipeline_kpis_step(py::module_& m);

// The KPIs of the data pipeline of a debias `pipeline` (`pipeline.data_pipeline`) that its
// KPI step measures its decreases against, one for each decrease (`kpi::kDecreases`): the
// measured KPI it names. A RuntimeError naming the data pipeline when its map kpis lacks one:
// it has not run its KPI step to the end.
std::array<py::object, kpi::kDecreases.size()> data_pipeline_baselines(const py::object& pipeline);

// leakage.cpp: features that leak the target or the protected attribute.
void define_target_leakage_step(py::module_& m);
void define_demographic_leakage_step(py::module_& m);

// tree_segments.cpp: segments by issue trees.
void define_get_tree_segment_label_step(py::module_& m);

}  // namespace zorv::steps
