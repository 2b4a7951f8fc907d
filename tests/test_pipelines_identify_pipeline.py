import logging
import math
import warnings
import weakref
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

import zorv_core
from zorv_core import metrics
from zorv_core import pipeline as pipeline_module
from zorv_core.dataset import Dataset
from zorv_core.db.events import Events, register_handler
from zorv_core.model import DefaultRandomForestClassifier, Model
from zorv_core.pipeline import Pipeline, PipelineState
from zorv_core.pipelines.data_pipeline import DataPipeline
from zorv_core.pipelines.identify_pipeline import IdentifyBiasSources, IdentifyFeatureLeakPipeline
from zorv_core.pipelines.steps import (DemographicLeakageStep, FitSegmentStep, GetGroupLabelStep, ProfilerStep,
                                       ProtectedStatsStep, RankBiasedSegmentsStep, TargetLeakageStep)
from zorv_core.store import Store
from conftest import sample_loader

LEAK_WARNING = (
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results")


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


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]


# --- the identify pipeline --------------------------------------------------------------------

def test_identify_defaults_and_default_plan(data, project):
    pipeline = IdentifyBiasSources(data, record_to_db=False)
    assert IdentifyBiasSources.TYPE == "identify" and pipeline.name.startswith("IdentifyPipeline")
    assert isinstance(pipeline.model, DefaultRandomForestClassifier) and pipeline.model.model_fitted is None
    assert pipeline.fit_metrics == [metrics.accuracy] and pipeline.bias_metric is metrics.true_pos_rate
    assert pipeline.random_seed == 4 and pipeline.parent_id == data.id
    labels, fit, rank, profiler, stats = pipeline.steps
    assert [type(s) for s in pipeline.steps] == [GetGroupLabelStep, FitSegmentStep, RankBiasedSegmentsStep,
                                                 ProfilerStep, ProtectedStatsStep]
    assert vars(labels) == {"nr_groups": None, "cluster_labels": None, "group_def": ["unsupervised", "feature_level"]}
    assert fit.model is pipeline.model and fit.fit_metrics is pipeline.fit_metrics
    assert fit.bias_metric is metrics.true_pos_rate and fit.train_model_segment is False
    assert rank.cutoff == 0.4
    assert vars(profiler) == {"descriptive_metric": np.mean, "index_threshold": 20,
                              "limited_features_threshold": 0.2, "group_threshold": 1000}
    assert vars(stats) == {"sampling_threshold": 80, "skew_threshold": 0.2, "limited_features_threshold": 0.2,
                           "correlation_threshold": 0.2, "proxy_threshold": 0.5, "group_threshold": 1000}
    # Each pipeline gets a group definition of its own.
    other = IdentifyBiasSources(data, record_to_db=False)
    assert other.steps[0].group_def == labels.group_def and other.steps[0].group_def is not labels.group_def
    # The store reads through to the data pipeline's, whose metric maps it shares.
    assert pipeline.store._parent_store is data.store and vars(pipeline.store)["_db"] == {}
    assert pipeline.get_dataset() is data.store.dataset and pipeline.get_debias_params_all() is data.store.bias_params
    assert pipeline.get_debias_params_by_key("protected") == "sex"
    assert pipeline.get_debias_params_by_key("no_such_field") is None and pipeline.auto_debias() is None


def test_identify_arguments_reach_the_plan(data):
    model, fit_metrics, clusters = quick_model(), [metrics.accuracy, metrics.true_neg_rate], np.zeros(3)
    pipeline = IdentifyBiasSources(data, model, True, 5, clusters, ["unsupervised"], fit_metrics=fit_metrics,
                                   bias_metric=metrics.equal_odds_tnr, cutoff=0.7, random_seed=9,
                                   record_to_db=False)
    labels, fit, rank = pipeline.steps[:3]
    assert (labels.nr_groups, labels.cluster_labels, labels.group_def) == (5, clusters, ["unsupervised"])
    assert fit.model is model is pipeline.model and fit.fit_metrics is fit_metrics and fit.train_model_segment
    assert fit.bias_metric is metrics.equal_odds_tnr and rank.cutoff == 0.7 and pipeline.random_seed == 9
    # Empty lists count as not given; a plan of one's own is used unchanged.
    empty = IdentifyBiasSources(data, steps=[], fit_metrics=[], record_to_db=False)
    assert len(empty.steps) == 5 and empty.fit_metrics == [metrics.accuracy]
    own = [RankBiasedSegmentsStep()]
    assert IdentifyBiasSources(data, steps=own, record_to_db=False).steps is own


def test_a_given_store_is_used_unchanged(data):
    store = Store()
    pipeline = IdentifyBiasSources(data, store=store, record_to_db=False)
    assert pipeline.store is store and store._parent_store is None
    assert store.computed_metrics == {} and store.diff_metrics == {} and store.protected_metrics == {}
    chained = Store(parent_store=data.store)
    IdentifyBiasSources(data, store=chained, record_to_db=False)
    assert vars(chained)["_db"] == {}


def test_a_fitted_identify_model_warns_once(data, loader, caplog):
    with caplog.at_level(logging.WARNING):
        IdentifyBiasSources(data, quick_model(), record_to_db=False)
        assert warnings_of(caplog) == []
        IdentifyBiasSources(data, quick_model(loader.initial_dataset), record_to_db=False)
    assert warnings_of(caplog) == [LEAK_WARNING]


@pytest.mark.parametrize("cls", [IdentifyBiasSources, IdentifyFeatureLeakPipeline])
def test_keywords_the_base_does_not_take_are_refused(cls, data):
    with pytest.raises(TypeError, match=r"^Pipeline\.__init__\(\) got an unexpected keyword argument 'bogus'$"):
        cls(data, bogus=1, record_to_db=False)
    with pytest.raises(TypeError, match=r"\) got multiple values for keyword argument 'parent_pipeline'$"):
        cls(data, parent_pipeline=data, record_to_db=False)
    named = cls(data, name="Mine", record_to_db=False)
    assert named.name == "Mine" and named.record_to_db is False


@pytest.mark.parametrize("cls", [IdentifyBiasSources, IdentifyFeatureLeakPipeline])
def test_a_pipeline_built_on_a_parent_takes_the_parents_project(cls, data, project):
    assert cls(data, record_to_db=False).project is project
    assert cls(data, project=None, record_to_db=False).project is project
    other = SimpleNamespace(id=99)
    assert cls(data, project=other, record_to_db=False).project is other


def test_identify_runs_on_the_sample(data, caplog):
    pipeline = IdentifyBiasSources(data, record_to_db=False)
    with caplog.at_level(logging.INFO):
        pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    own = vars(pipeline.store)["_db"]
    for key in ("segment_labels", "all_segment_labels", "segment_bias_metrics", "biased_segment_labels",
                "profiler_dataframe_top5", "profiler_json_top5", "issues_dataframe_final", "issues_summary",
                "issues__summary_json", "thresholds"):
        assert key in own, key
    assert "computed_metrics" not in own and "tags" not in own
    issues = pipeline.get_issues()
    assert issues is own["issues_summary"] and list(issues.columns) == ["issue", "features", "segments"]
    assert len(issues) > 0 and pipeline.store.nr_issues_tested == 6
    assert pipeline.get_profile() is own["profiler_dataframe_top5"] and len(pipeline.get_profile()) > 0
    assert [t[0] for t in own["thresholds"]] == (["RankBiasedSegmentsStep"] + ["ProfilerStep"] * 4
                                                 + ["ProtectedStatsStep"] * 6)
    assert data.store.tags == ["data pipeline", "IdentifyBiasSources - groups by unsupervised labels",
                               "IdentifyBiasSources - groups by feature levels"]
    # The identify model was fitted by the run; a second run measures with that same fit.
    fitted = pipeline.model.model_fitted
    assert fitted is not None
    pipeline.run()
    assert pipeline.model.model_fitted is fitted and len(own["thresholds"]) == 22


def test_getters_before_a_run_name_the_missing_entry(data):
    pipeline = IdentifyBiasSources(data, record_to_db=False)
    for getter, key in [(pipeline.get_issues, "issues_summary"), (pipeline.get_profile, "profiler_dataframe_top5")]:
        with pytest.raises(AttributeError) as raised:
            getter()
        assert raised.value.args == (key,)
    bare = IdentifyBiasSources(record_to_db=False, project=SimpleNamespace(id=1))
    with pytest.raises(AttributeError) as raised:
        bare.get_debias_params_by_key("protected")
    assert raised.value.args == ("bias_params",)


@pytest.fixture
def recorded(monkeypatch, bus):
    """A fresh registry and a creation handler that gives recorded pipelines ids."""
    monkeypatch.setattr(pipeline_module, "_pipelines_by_id", weakref.WeakValueDictionary())
    ids = iter(range(17, 1000))
    created = []

    def store_pipeline(pipeline):
        created.append(pipeline)
        if pipeline.record_to_db:
            pipeline.id = next(ids)
    register_handler(Events.PIPELINE_CREATED, store_pipeline)
    return created


@pytest.mark.parametrize("cls", [IdentifyBiasSources, IdentifyFeatureLeakPipeline])
def test_algorithm_name_is_the_parents(cls, loader, project, recorded):
    data = DataPipeline(loader, project=project)
    child = cls(data)
    assert child.parent is data and child.get_algorithm_class_name() == "RandomForest"
    assert cls(project=project).get_algorithm_class_name() is None


# --- from_debias_pipeline, with a stand-in for the debias pipeline ----------------------------

def repaired(dataset, name):
    return Dataset(x_train=dataset.x_train[:50], y_train=dataset.y_train[:50],
                   protected_train=dataset.protected_train[:50], x_valid=dataset.x_valid, y_valid=dataset.y_valid,
                   protected_valid=dataset.protected_valid, col=dataset.col, name=name)


def debias_stand_in(data, repaired_list):
    store = Store(parent_store=data.store)
    store.thresholds = []
    data.store.repaired_datasets[:] = repaired_list
    return SimpleNamespace(store=store, data_pipeline=data)


def test_from_debias_pipeline_aims_at_the_newest_repaired_data_set(data, project):
    first, second = (repaired(data.store.dataset, n) for n in ("first", "second"))
    debias = debias_stand_in(data, [first, second])
    one = IdentifyBiasSources.from_debias_pipeline(debias, record_to_db=False)
    two = IdentifyBiasSources.from_debias_pipeline(debias, name="Two", record_to_db=False)
    assert one.get_dataset() is second and one.store._parent_store is debias.store
    assert vars(one.store)["_db"]["dataset"] is second and one.parent_id == data.id and one.project is project
    assert one.model is not two.model and one.model.model_fitted is None and two.name == "Two"
    model = quick_model()
    assert IdentifyBiasSources.from_debias_pipeline(debias, model, record_to_db=False).model is model

    class Mine(IdentifyBiasSources):
        pass
    assert type(Mine.from_debias_pipeline(debias, record_to_db=False)) is Mine
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'store'"):
        IdentifyBiasSources.from_debias_pipeline(debias, store=Store(), record_to_db=False)


def test_from_debias_pipeline_without_repaired_data_makes_nothing(data, recorded):
    before = len(recorded)
    with pytest.raises(IndexError):
        IdentifyBiasSources.from_debias_pipeline(debias_stand_in(data, []), record_to_db=False)
    lone = SimpleNamespace(store=Store(), data_pipeline=data)
    with pytest.raises(AttributeError) as raised:
        IdentifyBiasSources.from_debias_pipeline(lone, record_to_db=False)
    assert raised.value.args == ("repaired_datasets",) and len(recorded) == before


# --- the feature-leak pipeline ----------------------------------------------------------------

def test_feature_leak_defaults_plan_and_tag(data, bus):
    tags_at_creation = []
    register_handler(Events.PIPELINE_CREATED, lambda p: tags_at_creation.append(list(p.store.tags)))
    pipeline = IdentifyFeatureLeakPipeline(data, record_to_db=False)
    assert IdentifyFeatureLeakPipeline.TYPE == "identify-feature-leak"
    assert pipeline.name.startswith("IdentifyFeatureLeakPipeline") and pipeline.model is None
    assert pipeline.issue_metric is np.corrcoef and pipeline.random_seed == 4
    labels, target, demographic = pipeline.steps
    assert type(target) is TargetLeakageStep and type(demographic) is DemographicLeakageStep
    assert labels.group_def == ["cluster_level", "feature_level"]
    for step in (target, demographic):
        assert vars(step) == {"issue_metric": np.corrcoef, "issue_threshold": 0.9, "group_threshold": 1000}
    # The tag comes after the creation was announced, once per construction.
    assert tags_at_creation == [["data pipeline"]]
    IdentifyFeatureLeakPipeline(data, steps=[target], record_to_db=False)
    assert data.store.tags == ["data pipeline", "IdentifyDataLeakage", "IdentifyDataLeakage"]

    def metric(a, b):
        return np.corrcoef(a, b)
    given = IdentifyFeatureLeakPipeline(data, 3, None, ["unsupervised"], [], issue_metric=metric, random_seed=8,
                                        record_to_db=False)
    assert given.issue_metric is metric and [s.issue_metric for s in given.steps[1:]] == [metric, metric]
    assert (given.steps[0].nr_groups, given.steps[0].group_def, given.random_seed) == (3, ["unsupervised"], 8)
    with pytest.raises(AttributeError) as raised:
        given.get_profile()
    assert raised.value.args == ("profiler_dataframe_top5",)


def literal_records(dataset, segments, second, word):
    records = []
    for label, mask in segments.items():
        rows = dataset.x_train[mask]
        for i, name in enumerate(dataset.get_dataset_column_names()):
            value = np.corrcoef(rows[:, i], getattr(dataset, second)[mask])[0][1]
            records.append((label, name, value, word if abs(value) > 0.9 else "no_issue", len(rows),
                            "no_issue" if len(rows) > 1000 else "low_volume_group"))
    return records


def assert_same(actual, expected):
    assert [r[:2] + r[3:] for r in actual] == [r[:2] + r[3:] for r in expected]
    for a, e in zip(actual, expected):
        assert a[2] == e[2] or (math.isnan(a[2]) and math.isnan(e[2]))


def test_feature_leak_runs_on_the_sample(data):
    pipeline = IdentifyFeatureLeakPipeline(data, record_to_db=False)
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    store, dataset = pipeline.store, data.store.dataset
    segments = store.segment_labels
    assert all(label.split("__")[1] in dataset.col["cat_col"] for label in segments)
    target, demographic = pipeline.get_issues_all()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert_same(target, literal_records(dataset, segments, "y_train", "target_leakage_issue"))
        assert_same(demographic, literal_records(dataset, segments, "protected_train", "demograhic_leakage_issue"))
    words = {"target_leakage_issue", "demograhic_leakage_issue"}
    issues = pipeline.get_issues()
    assert issues == [r for r in target + demographic if r[3] in words] and len(issues) > 0
    assert issues is store.issues_summary and store.target_leakage_issues == [r for r in target if r[3] in words]
    assert [t[0] for t in store.thresholds] == ["TargetLeakageStep"] * 3 + ["DemographicLeakageStep"] * 3


def test_feature_leak_on_a_table_without_categorical_columns_fails_saying_so(project, caplog):
    rng = np.random.default_rng(2)
    x, y, p = rng.normal(size=(40, 3)), rng.integers(0, 2, 40), rng.integers(0, 2, 40)
    names = ["a", "b", "c"]
    dataset = Dataset(x_train=x, y_train=y, protected_train=p, x_valid=x, y_valid=y, protected_valid=p,
                      col={"features_col": names, "cat_col": [], "cont_col": names})
    data = DataPipeline(dataset=dataset, bias_params=zorv_core.BiasParams("s", 1, 0, 1, 0), project=project,
                        record_to_db=False)
    pipeline = IdentifyFeatureLeakPipeline(data, record_to_db=False)
    with caplog.at_level(logging.INFO):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors[0] == "No segment was made: there is no segment_labels in pipeline.store for TargetLeakageStep"
    assert errors[1] == "Execution failed."
    # With clusters asked for, the same table is cut and measured.
    clustered = IdentifyFeatureLeakPipeline(data, nr_groups=2, group_def=["unsupervised"], record_to_db=False)
    clustered.run()
    assert clustered.state == PipelineState.COMPLETE and len(clustered.get_issues_all()[0]) == 6
