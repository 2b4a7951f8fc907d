"""The pipelines package: its imports, its public name list and the steps module's members."""
import types

import zorv_core
from zorv_core import pipelines
from zorv_core.pipelines import (data_pipeline, debias_pipeline, evaluate_debias_pipeline, identify_pipeline,
                                 identify_pipeline_auto, repair_pipeline, steps)

MODULES = {"data_pipeline": data_pipeline, "debias_pipeline": debias_pipeline,
           "identify_pipeline": identify_pipeline, "identify_pipeline_auto": identify_pipeline_auto,
           "repair_pipeline": repair_pipeline, "evaluate_debias_pipeline": evaluate_debias_pipeline,
           "steps": steps}

# The public name list in its order, with the module defining each name.
PUBLIC = [
    ("DataPipeline", "data_pipeline"), ("DebiasPipeline", "debias_pipeline"),
    ("IdentifyBiasSources", "identify_pipeline"), ("IdentifyBiasSourcesAuto", "identify_pipeline_auto"),
    ("RepairResamplePipeline", "repair_pipeline"), ("FitModelStep", "steps"), ("CalculateMetricsStep", "steps"),
    ("GetGroupLabelStep", "steps"), ("FitSegmentStep", "steps"), ("RankBiasedSegmentsStep", "steps"),
    ("ResampleBiasedSegmentsStep", "steps"), ("resample_group", "steps"), ("make_repaired_dataset", "steps"),
    ("ResampleUnbiasedSegmentsStep", "steps"), ("ResampleCustomSegmentsStep", "steps"),
    ("FitRepairedModelStep", "steps"), ("CalculateRepairedMetricsStep", "steps"),
    ("CalculatePipelineChangeStatsStep", "steps"), ("BinningStep", "steps"), ("make_binned_dataset", "steps"),
    ("NearestNeighborsStep", "steps"), ("ProfilerStep", "steps"), ("ProtectedStatsStep", "steps"),
    ("EvaluateSourcesBiasStep", "debias_pipeline"), ("EvaluateDebiasPipeline", "evaluate_debias_pipeline"),
    ("DebiasPipelineKPIsStep", "steps"), ("DataPipelineKPIsStep", "steps"), ("TargetLeakageStep", "steps"),
    ("DemographicLeakageStep", "steps"), ("IdentifyFeatureLeakPipeline", "identify_pipeline"),
    ("IdentifyFeatureLeakPipelineAuto", "identify_pipeline_auto"),
]

# The steps module's members in declaration order.
STEPS_MEMBERS = [
    "FitModelStep", "CalculateMetricsStep", "GetGroupLabelStep", "generate_cluster_labels", "FitSegmentStep",
    "RankBiasedSegmentsStep", "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep", "resample_group",
    "make_repaired_dataset", "ResampleCustomSegmentsStep", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
    "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep",
    "ProfilerStep", "ProtectedStatsStep", "DataPipelineKPIsStep", "DebiasPipelineKPIsStep", "TargetLeakageStep",
    "DemographicLeakageStep", "GetTreeSegmentLabelStep",
]
STEPS_FUNCTIONS = {"generate_cluster_labels", "resample_group", "make_repaired_dataset", "make_binned_dataset"}


def test_the_public_names_are_the_modules_own_objects():
    assert pipelines.__all__ == [name for name, _ in PUBLIC]
    namespace = {}
    exec("from zorv_core.pipelines import *", namespace)
    assert sorted(n for n in namespace if n != "__builtins__") == sorted(name for name, _ in PUBLIC)
    for name, module in PUBLIC:
        assert getattr(pipelines, name) is getattr(MODULES[module], name) is getattr(zorv_core, name)
        assert name in zorv_core.__all__
    # The package defines nothing of its own: besides its modules it holds only these names.
    own = {n for n, v in vars(pipelines).items() if not n.startswith("__") and not isinstance(v, types.ModuleType)}
    assert own == {name for name, _ in PUBLIC}


def test_two_steps_members_stay_in_the_steps_module():
    for name in ("GetTreeSegmentLabelStep", "generate_cluster_labels"):
        assert hasattr(steps, name)
        assert not hasattr(pipelines, name) and name not in zorv_core.__all__ and not hasattr(zorv_core, name)


def test_the_steps_module_declares_its_members_in_order():
    members = [n for n in vars(steps) if not n.startswith("_")]
    assert members == STEPS_MEMBERS
    step_base = zorv_core.pipeline.Step
    for name in STEPS_MEMBERS:
        member = getattr(steps, name)
        if name in STEPS_FUNCTIONS:
            assert callable(member) and not isinstance(member, type)
        else:
            assert member.__bases__ == (step_base,) and member.__module__ == "zorv_core.pipelines.steps"
