import zorv_core
from zorv_core import pipelines
from zorv_core.pipelines import (data_pipeline, debias_pipeline, identify_pipeline, identify_pipeline_auto,
                                 repair_pipeline, steps)

# The package's public names in their order; the list names only what is built so far.
PUBLIC_ORDER = [
    "DataPipeline", "DebiasPipeline", "IdentifyBiasSources", "IdentifyBiasSourcesAuto", "RepairResamplePipeline",
    "FitModelStep", "CalculateMetricsStep", "GetGroupLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep",
    "ResampleBiasedSegmentsStep", "resample_group", "make_repaired_dataset", "ResampleUnbiasedSegmentsStep",
    "ResampleCustomSegmentsStep", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
    "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep",
    "ProfilerStep", "ProtectedStatsStep", "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline",
    "DebiasPipelineKPIsStep", "DataPipelineKPIsStep", "TargetLeakageStep", "DemographicLeakageStep",
    "IdentifyFeatureLeakPipeline", "IdentifyFeatureLeakPipelineAuto",
]


def test_public_names_are_the_modules_own_objects():
    built = ["DataPipeline", "DebiasPipeline", "IdentifyBiasSources", "IdentifyBiasSourcesAuto",
             "RepairResamplePipeline", "FitModelStep", "CalculateMetricsStep",
             "GetGroupLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep", "ResampleBiasedSegmentsStep",
             "resample_group", "make_repaired_dataset", "ResampleUnbiasedSegmentsStep", "ResampleCustomSegmentsStep",
             "FitRepairedModelStep", "CalculateRepairedMetricsStep", "CalculatePipelineChangeStatsStep",
             "BinningStep", "make_binned_dataset", "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep",
             "DataPipelineKPIsStep", "DebiasPipelineKPIsStep", "TargetLeakageStep", "DemographicLeakageStep",
             "IdentifyFeatureLeakPipeline", "IdentifyFeatureLeakPipelineAuto"]
    pipeline_classes = {"DataPipeline": data_pipeline, "IdentifyBiasSources": identify_pipeline,
                        "IdentifyFeatureLeakPipeline": identify_pipeline, "RepairResamplePipeline": repair_pipeline,
                        "DebiasPipeline": debias_pipeline, "IdentifyBiasSourcesAuto": identify_pipeline_auto,
                        "IdentifyFeatureLeakPipelineAuto": identify_pipeline_auto}
    assert pipelines.__all__ == [name for name in PUBLIC_ORDER if name in built]
    namespace = {}
    exec("from zorv_core.pipelines import *", namespace)
    assert sorted(n for n in namespace if n != "__builtins__") == sorted(built)
    for name in built:
        module = pipeline_classes.get(name, steps)
        assert getattr(pipelines, name) is getattr(module, name) is getattr(zorv_core, name)
        assert name in zorv_core.__all__
    assert not hasattr(pipelines, "GetTreeSegmentLabelStep") and not hasattr(pipelines, "generate_cluster_labels")
