// zorv_core.pipelines.steps: every step class of the pipelines and the module functions they
// share with users. The members are declared in the module's fixed order; each family of
// steps lives in its own file under steps/, and the conventions they share (constructors,
// the threshold register, tags, guarded reads, metric routing) in steps/conventions.hpp.
#include "zorv_core/pipelines/steps/steps.hpp"

#include "zorv_core/init_functions.hpp"
#include "zorv_core/require.hpp"

namespace zorv {

void init_pipelines_steps(py::module_& m) {
    require("metrics");
    require("model");
    require("pipeline");
    require("dataset");
    require("utils");
    require("decisiontree");

    steps::define_fit_model_step(m);
    steps::define_calculate_metrics_step(m);
    steps::define_get_group_label_step(m);
    steps::define_generate_cluster_labels(m);
    steps::define_fit_segment_step(m);
    steps::define_rank_biased_segments_step(m);
    steps::define_resample_biased_segments_step(m);
    steps::define_resample_unbiased_segments_step(m);
    steps::define_resample_group(m);
    steps::define_make_repaired_dataset(m);
    steps::define_resample_custom_segments_step(m);
    steps::define_fit_repaired_model_step(m);
    steps::define_calculate_repaired_metrics_step(m);
    steps::define_calculate_pipeline_change_stats_step(m);
    steps::define_binning_step(m);
    steps::define_make_binned_dataset(m);
    steps::define_nearest_neighbors_step(m);
    steps::define_profiler_step(m);
    steps::define_protected_stats_step(m);
    steps::define_data_pipeline_kpis_step(m);
    steps::define_debias_pipeline_kpis_step(m);
    steps::define_target_leakage_step(m);
    steps::define_demographic_leakage_step(m);
    steps::define_get_tree_segment_label_step(m);
}

}  // namespace zorv
