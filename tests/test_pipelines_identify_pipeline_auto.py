import logging

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier

import zorv_core
from zorv_core import metrics
from zorv_core.model import DefaultRandomForestClassifier, Model
from zorv_core.pipeline import PipelineState
from zorv_core.pipelines.data_pipeline import DataPipeline
from zorv_core.pipelines.debias_pipeline import DebiasPipeline
from zorv_core.pipelines.identify_pipeline_auto import IdentifyBiasSourcesAuto, IdentifyFeatureLeakPipelineAuto
from zorv_core.pipelines.repair_pipeline import RepairResamplePipeline
from zorv_core.pipelines.steps import (DemographicLeakageStep, FitSegmentStep, GetTreeSegmentLabelStep,
                                       ProfilerStep, ProtectedStatsStep, RankBiasedSegmentsStep, TargetLeakageStep)
from zorv_core.store import Store
from conftest import sample_loader

TREE_TAG = "IdentifyBiasSources - group by tree segmentation"
LEAK_WARNING = (
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results")
PARAMS = zorv_core.BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                              positive_outcome_label=">50K", negative_outcome_label="<=50K")


@pytest.fixture(scope="module")
def loader():
    """The whole bundled sample."""
    return sample_loader()


@pytest.fixture
def data(loader, project):
    return DataPipeline(loader, project=project, record_to_db=False)


def quick_model(fitted_on=None):
    model = Model(DecisionTreeClassifier(max_depth=4, random_state=0))
    if fitted_on is not None:
        model.fit(fitted_on.x_train, fitted_on.y_train)
    return model


def tree_settings(step):
    return [step.proxy_threshold, step.skew_threshold, step.correlation_threshold, step.group_threshold,
            step.max_tree_depth]


# --- IdentifyBiasSourcesAuto -----------------------------------------------------------------------

def test_identify_auto_defaults_and_plan(data):
    pipeline = IdentifyBiasSourcesAuto(data, record_to_db=False)
    assert IdentifyBiasSourcesAuto.TYPE == "identify-auto"
    assert pipeline.name.startswith("IdentifyAutoPipeline") and len(pipeline.name) == len("IdentifyAutoPipeline") + 4
    assert [type(s) for s in pipeline.steps] == [GetTreeSegmentLabelStep, FitSegmentStep, RankBiasedSegmentsStep,
                                                 ProfilerStep, ProtectedStatsStep]
    tree, fit, rank, profiler, stats = pipeline.steps
    assert tree_settings(tree) == [0.5, 0.2, 0.2, 1000, 5]
    assert fit.model is pipeline.model and isinstance(pipeline.model, DefaultRandomForestClassifier)
    assert fit.fit_metrics is pipeline.fit_metrics == [metrics.accuracy] and fit.bias_metric is metrics.true_pos_rate
    assert rank.cutoff == 0.4 and profiler.group_threshold == 1000 and stats.group_threshold == 1000
    assert profiler.descriptive_metric is np.mean and pipeline.random_seed == 4
    assert pipeline.get_algorithm_class_name() == "RandomForest"
    for key in ("computed_metrics", "protected_metrics", "diff_metrics"):
        assert getattr(pipeline.store, key) is getattr(data.store, key) and key not in pipeline.store._db


def test_identify_auto_arguments_reach_the_plan(data):
    pipeline = IdentifyBiasSourcesAuto(data, None, True, [], None, [], None, 0.25, "Mine", 7, 300,
                                       record_to_db=False)
    tree, fit, rank, profiler, stats = pipeline.steps
    assert pipeline.name == "Mine" and pipeline.random_seed == 7 and fit.train_model_segment is True
    assert tree.group_threshold == profiler.group_threshold == stats.group_threshold == 300
    assert rank.cutoff == 0.25 and pipeline.fit_metrics == [metrics.accuracy]
    other = IdentifyBiasSourcesAuto(data, record_to_db=False)
    assert other.model is not pipeline.model and other.model.model_fitted is None


def test_identify_auto_warns_for_a_fitted_model_and_refuses_unknown_keywords(data, loader, caplog):
    with caplog.at_level(logging.WARNING):
        IdentifyBiasSourcesAuto(data, identify_model=quick_model(loader.initial_dataset), record_to_db=False)
        IdentifyBiasSourcesAuto(data, identify_model=quick_model(), record_to_db=False)
    own = [r.getMessage() for r in caplog.records if "IdentifyAutoPipeline" in r.name]
    assert own.count(LEAK_WARNING) == 1
    with pytest.raises(TypeError, match="unexpected keyword argument 'nr_groups'"):
        IdentifyBiasSourcesAuto(data, nr_groups=3, record_to_db=False)


def test_identify_auto_runs_on_the_sample(data):
    data.run()
    pipeline = IdentifyBiasSourcesAuto(data, record_to_db=False)
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    own = pipeline.store._db
    assert own["segmentation_function"] == "tree_segmentation"
    labels = own["all_segment_labels"]
    assert labels == sorted(labels) and sorted(own["segment_labels"]) == labels
    rows = len(data.store.dataset.x_train)
    for mask in own["segment_labels"].values():
        assert isinstance(mask, np.ndarray) and mask.dtype == bool and len(mask) == rows and mask.sum() >= 1000
    assert set(own["segment_bias_metrics"]) == set(labels)
    assert pipeline.get_issues() is own["issues_summary"] and len(pipeline.get_profile()) > 0
    assert data.store.tags[-1] == TREE_TAG


def test_identify_auto_on_a_data_set_without_an_encoder(loader, project):
    # A data pipeline built from a data set and bias parameters has no encoder entry.
    data = DataPipeline(dataset=loader.initial_dataset, bias_params=loader.bias_params, project=project,
                        record_to_db=False)
    assert "encoder" not in data.store._db
    pipeline = IdentifyBiasSourcesAuto(data, identify_model=quick_model(), min_cluster_size=3000,
                                       record_to_db=False)
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE and pipeline.store._db["all_segment_labels"]


def test_identify_auto_runs_in_and_from_a_debias_pipeline(loader, project):
    data = DataPipeline(loader, model=quick_model(), project=project, record_to_db=False)
    data.run()
    identify = IdentifyBiasSourcesAuto(data, identify_model=quick_model(), record_to_db=False)
    debias = DebiasPipeline(data, model=quick_model(), identify_pipeline=identify,
                            repair_pipeline=RepairResamplePipeline(data, project=data.project, record_to_db=False),
                            project=data.project, record_to_db=False)
    debias.run()
    assert debias.state == PipelineState.COMPLETE and identify.state == PipelineState.COMPLETE
    assert debias.store._db["segmentation_function"] == "tree_segmentation"
    again = IdentifyBiasSourcesAuto.from_debias_pipeline(debias, record_to_db=False)
    assert isinstance(again, IdentifyBiasSourcesAuto)
    assert again.get_dataset() is debias.get_repaired_dataset() and again.parent_id == data.id
    assert isinstance(again.model, DefaultRandomForestClassifier) and again.model.model_fitted is None
    again.model = quick_model()
    again.steps[1].model = again.model
    again.run()
    assert again.state == PipelineState.COMPLETE
    rows = len(again.get_dataset().x_train)
    assert all(len(m) == rows for m in again.store._db["segment_labels"].values())
    with pytest.raises(TypeError, match="multiple values for keyword argument 'store'"):
        IdentifyBiasSourcesAuto.from_debias_pipeline(debias, store=Store())


# --- IdentifyFeatureLeakPipelineAuto -----------------------------------------------------------------

def test_feature_leak_auto_defaults_plan_and_tag(data):
    pipeline = IdentifyFeatureLeakPipelineAuto(data, steps=[], record_to_db=False)
    assert IdentifyFeatureLeakPipelineAuto.TYPE == "identify-feature-leak-auto"
    assert pipeline.name.startswith("IdentifyFeatureLeakAutoPipeline")
    assert [type(s) for s in pipeline.steps] == [GetTreeSegmentLabelStep, TargetLeakageStep, DemographicLeakageStep]
    tree, target, demographic = pipeline.steps
    assert tree_settings(tree) == [0.6, 0.2, 0.2, 1000, 5]
    for step in (target, demographic):
        assert step.issue_metric is np.corrcoef is pipeline.issue_metric
        assert step.issue_threshold == 0.9 and step.group_threshold == 1000
    assert data.store.tags[-1] == "IdentifyDataLeakageAuto" and pipeline.model is None
    alone = IdentifyFeatureLeakPipelineAuto(name="Alone", project=data.project, record_to_db=False)
    assert alone.name == "Alone" and alone.store._db["tags"] == ["IdentifyDataLeakageAuto"]
    with pytest.raises(AttributeError, match="profiler_dataframe_top5"):
        pipeline.get_profile()


def test_feature_leak_auto_runs_on_the_sample(data):
    data.run()
    pipeline = IdentifyFeatureLeakPipelineAuto(data, record_to_db=False)
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    target, demographic = pipeline.get_issues_all()
    assert target is pipeline.store.target_leakage_data and demographic is pipeline.store.demographic_leakage_data
    labels = pipeline.store._db["all_segment_labels"]
    features = data.store.dataset.get_dataset_column_names()
    assert len(target) == len(demographic) == len(labels) * len(features)
    flagged = [r for r in target if r[3] == "target_leakage_issue"] + [
        r for r in demographic if r[3] == "demograhic_leakage_issue"]
    assert pipeline.get_issues() == flagged
    assert data.store.tags[-3:] == [TREE_TAG, "Identify Data Leakage - Target leakage",
                                    "Identify Data Leakage - Demographic leakage"]
    assert pipeline.get_algorithm_class_name() == "RandomForest"
