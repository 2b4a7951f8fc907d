// zorv_core.pipelines: the concrete pipelines and their steps under one name. The package
// defines nothing itself; it takes the names of its modules and lists them publicly.
#include "zorv_core/init_functions.hpp"
#include "zorv_core/require.hpp"

namespace zorv {

namespace {

// The public name list, in its order, with the module each name is taken from. The modules
// are imported in the order they first appear here (the data pipeline's module requires the
// steps module).
constexpr PublicName kPublicNames[] = {
    {"DataPipeline", "pipelines.data_pipeline"},
    {"DebiasPipeline", "pipelines.debias_pipeline"},
    {"IdentifyBiasSources", "pipelines.identify_pipeline"},
    {"IdentifyBiasSourcesAuto", "pipelines.identify_pipeline_auto"},
    {"RepairResamplePipeline", "pipelines.repair_pipeline"},
    {"FitModelStep", "pipelines.steps"},
    {"CalculateMetricsStep", "pipelines.steps"},
    {"GetGroupLabelStep", "pipelines.steps"},
    {"FitSegmentStep", "pipelines.steps"},
    {"RankBiasedSegmentsStep", "pipelines.steps"},
    {"ResampleBiasedSegmentsStep", "pipelines.steps"},
    {"resample_group", "pipelines.steps"},
    {"make_repaired_dataset", "pipelines.steps"},
    {"ResampleUnbiasedSegmentsStep", "pipelines.steps"},
    {"ResampleCustomSegmentsStep", "pipelines.steps"},
    {"FitRepairedModelStep", "pipelines.steps"},
    {"CalculateRepairedMetricsStep", "pipelines.steps"},
    {"CalculatePipelineChangeStatsStep", "pipelines.steps"},
    {"BinningStep", "pipelines.steps"},
    {"make_binned_dataset", "pipelines.steps"},
    {"NearestNeighborsStep", "pipelines.steps"},
    {"ProfilerStep", "pipelines.steps"},
    {"ProtectedStatsStep", "pipelines.steps"},
    {"EvaluateSourcesBiasStep", "pipelines.debias_pipeline"},
    {"EvaluateDebiasPipeline", "pipelines.evaluate_debias_pipeline"},
    {"DebiasPipelineKPIsStep", "pipelines.steps"},
    {"DataPipelineKPIsStep", "pipelines.steps"},
    {"TargetLeakageStep", "pipelines.steps"},
    {"DemographicLeakageStep", "pipelines.steps"},
    {"IdentifyFeatureLeakPipeline", "pipelines.identify_pipeline"},
    {"IdentifyFeatureLeakPipelineAuto", "pipelines.identify_pipeline_auto"},
};

}  // namespace

void init_pipelines(py::module_& m) {
    import_public_names(m, kPublicNames);
    publish_public_names(m, kPublicNames);
}

}  // namespace zorv
