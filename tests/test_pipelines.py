"""The pipelines package: its imports, its public name list and the steps module's members."""
import types

import pytest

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


# --- what every pipeline class shares -----------------------------------------------------------

def _debias_on(data, **kwargs):
    from zorv_core.pipelines.debias_pipeline import DebiasPipeline

    return DebiasPipeline(data, identify_pipeline=identify_pipeline.IdentifyBiasSources(data),
                          repair_pipeline=repair_pipeline.RepairResamplePipeline(data), **kwargs)


def _identify_from_debias(data):
    debias = _debias_on(data)
    debias.store.repaired_datasets.append(data.store.dataset)
    return identify_pipeline.IdentifyBiasSources.from_debias_pipeline(debias)


# Each builds a pipeline on the data pipeline `data` (directly or through a pipeline built on
# it) without naming a project.
BUILT_ON_A_DATA_PIPELINE = {
    "IdentifyBiasSources": lambda data: identify_pipeline.IdentifyBiasSources(data),
    "IdentifyFeatureLeakPipeline": lambda data: identify_pipeline.IdentifyFeatureLeakPipeline(data),
    "IdentifyBiasSourcesAuto": lambda data: identify_pipeline_auto.IdentifyBiasSourcesAuto(data),
    "IdentifyFeatureLeakPipelineAuto": lambda data: identify_pipeline_auto.IdentifyFeatureLeakPipelineAuto(data),
    "RepairResamplePipeline": lambda data: repair_pipeline.RepairResamplePipeline(data),
    "DebiasPipeline": lambda data: debias_pipeline.DebiasPipeline(data),
    "DebiasPipeline with phases": _debias_on,
    "DebiasPipeline, project None": lambda data: _debias_on(data, project=None),
    "EvaluateDebiasPipeline": lambda data: evaluate_debias_pipeline.EvaluateDebiasPipeline(
        debias_pipeline=_debias_on(data)),
    "IdentifyBiasSources.from_debias_pipeline": lambda data: _identify_from_debias(data),
    "DataPipeline with a parent": lambda data: data_pipeline.DataPipeline(data.dataset_loader,
                                                                          parent_pipeline=data),
}


@pytest.mark.parametrize("build", BUILT_ON_A_DATA_PIPELINE.values(), ids=BUILT_ON_A_DATA_PIPELINE)
def test_a_pipeline_built_on_another_belongs_to_its_project(build, loader, stored):
    from zorv_core.project import Project, get_current_project, set_current_project

    default = get_current_project()
    study = Project("Study A")
    set_current_project(default)
    data = data_pipeline.DataPipeline(loader, project=study)

    built = build(data)
    assert built.project is study and built.project_id == study.id
    rows = stored("SELECT DISTINCT project_id FROM pipeline")
    assert rows == [(study.id,)]
    assert default.get_initial_pipeline() is None
