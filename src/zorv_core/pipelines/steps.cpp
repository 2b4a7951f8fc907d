// The step classes, declared in the module's member order.
#include "zorv_core/pipelines/steps/steps.hpp"

#include "zorv_core/modules.hpp"

namespace zorv {

void init_pipelines_steps(py::module_& m) {
    steps::define_resample_biased_segments_step(m);
    steps::define_resample_unbiased_segments_step(m);
    steps::define_resample_group(m);
    steps::define_make_repaired_dataset(m);
    steps::define_resample_custom_segments_step(m);
    steps::define_fit_repaired_model_step(m);
    steps::define_calculate_repaired_metrics_step(m);
    steps::define_calculate_pipeline_change_stats_step(m);
}

}  // namespace zorv
