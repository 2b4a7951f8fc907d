"""RepairResamplePipeline."""
import logging
import re
from types import SimpleNamespace

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier

import repair_reference as ref
import zorv_core
from zorv_core import BiasParams, Dataset, DefaultRandomForestClassifier
from zorv_core.metrics import predictions_changed
from zorv_core.model import Model
from zorv_core.pipelines.data_pipeline import DataPipeline
from zorv_core import pipeline as pipeline_module
from zorv_core.pipeline import Pipeline, PipelineState
from zorv_core.pipelines import steps
from zorv_core.pipelines.repair_pipeline import RepairResamplePipeline
from zorv_core.store import Store

PROJECT = SimpleNamespace(id=5, name="Stand-in project")
BIAS = BiasParams("group", 1, 0, 1, 0)
U1 = ("failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of biased "
      "segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep")


class StandInData(Pipeline):
    """What a repair pipeline uses of its data pipeline: a store with the shared entries."""
    TYPE = "data"

    def __init__(self):
        rng = np.random.default_rng(0)
        x, y, p = rng.normal(size=(200, 2)), rng.integers(0, 2, 200), rng.integers(0, 2, 200)
        store = Store()
        store.dataset = Dataset(x_train=x, y_train=y, protected_train=p, x_valid=x[:20], y_valid=y[:20],
                                protected_valid=p[:20], col={"features_col": ["a", "b"]})
        store.bias_params = BIAS
        store.repaired_datasets = []
        store.tags = ["data pipeline"]
        for key in ("computed_metrics", "protected_metrics", "diff_metrics", "kpis"):
            setattr(store, key, {})
        self.model = DefaultRandomForestClassifier()
        super().__init__(store=store, project=PROJECT, record_to_db=False)
        self.id = 12
        pipeline_module._pipelines_by_id[12] = self


def make(*args, **kwargs):
    kwargs.setdefault("project", PROJECT)
    kwargs.setdefault("record_to_db", False)
    return RepairResamplePipeline(*args, **kwargs)


def test_built_on_a_data_pipeline():
    data = StandInData()
    repair = make(data)
    (step,) = repair.steps
    assert type(step) is steps.ResampleUnbiasedSegmentsStep and (step.ratio_resample, step.feature_list) == (1, None)
    assert (repair.random_seed, repair.debias_metrics, repair.model, repair.parent_id) == (4, None, None, 12)
    assert repair.store._parent_store is data.store
    for key in ("computed_metrics", "protected_metrics", "diff_metrics"):
        assert getattr(repair.store, key) is getattr(data.store, key) and key not in repair.store._db
    assert re.fullmatch(r"RepairPipeline\d{4}", repair.name) and RepairResamplePipeline.TYPE == "repair"
    assert repair.get_dataset() is data.store.dataset
    assert repair.get_algorithm_class_name() == "RandomForest"
    assert (repair.get_debias_params_by_key("protected"), repair.auto_debias()) == (None, None)
    assert repair.get_debias_params_all() == [] and repair.get_debias_params_all() is not repair.get_debias_params_all()


def test_steps_and_stores_given():
    data = StandInData()
    only = steps.ResampleCustomSegmentsStep(segment_masks={})
    assert make(data, []).steps[0].__class__ is steps.ResampleUnbiasedSegmentsStep
    assert make(data, [only]).steps == [only]

    own = Store()
    repair = make(data, store=own, name="Mine")
    assert repair.store is own and own._parent_store is None and repair.parent_id == 12 and repair.name == "Mine"
    assert own.computed_metrics == {} and "diff_metrics" in own._db

    alone = make()
    assert alone.store._parent_store is None and alone.parent_id is None
    with pytest.raises(AttributeError, match="dataset"):
        alone.get_dataset()
    alone.run()
    assert alone.state == PipelineState.FAILED


def python_equivalent(**kwargs):
    """The same keywords in a pure-Python subclass of Pipeline, for the interpreter's own error."""
    class Plain(Pipeline):
        def __init__(self, pipeline=None, **more):
            super().__init__(steps=[1], store=Store(), parent_pipeline=pipeline, **more)

    with pytest.raises(TypeError) as raised:
        Plain(**kwargs)
    return str(raised.value)


@pytest.mark.parametrize("kwargs", [{"parent_pipeline": None}, {"random": 1}, {"steps_": 1}])
def test_keywords_the_base_refuses(kwargs):
    with pytest.raises(TypeError) as raised:
        make(**kwargs)
    if "parent_pipeline" in kwargs:
        assert str(raised.value) == python_equivalent(project=PROJECT, record_to_db=False, **kwargs)


def identified(data, labels, biased, seed=5):
    rng = np.random.default_rng(seed)
    data.store.segment_labels = {label: rng.random(200) < 0.5 for label in labels}
    data.store.all_segment_labels = list(labels)
    data.store.biased_segment_labels = list(biased)


def test_a_run_before_any_identification(caplog):
    data = StandInData()
    repair = make(data)
    repair.run()
    assert repair.state == PipelineState.COMPLETE
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == [U1]
    assert data.store.repaired_datasets == [] and data.store.tags == ["data pipeline", "Repair - Resample unbiased groups"]
    assert repair.store.thresholds == [("ResampleUnbiasedSegmentsStep", "ratio_resample", 1)]


def test_runs_resample_with_the_pipeline_seed():
    data = StandInData()
    identified(data, [0, 1, 2], biased=[1])
    repair = make(data, random_seed=7)
    repair.run()
    repair.run()
    first, second = data.store.repaired_datasets
    ds = data.store.dataset
    x, y, p, _ = ref.resample_segments(ds.x_train, ds.y_train, ds.protected_train,
                                       [(label, data.store.segment_labels[label]) for label in (0, 2)], BIAS, 1, 7)
    for repaired in (first, second):
        assert np.array_equal(repaired.x_train, x) and np.array_equal(repaired.y_train, y)
        assert np.array_equal(repaired.protected_train, p)
    assert first.id != second.id
    assert list(repair.store.resampling_indx) == [0, 2] and "resampling_indx" not in data.store._db


def test_run_as_a_phase_of_another_pipeline():
    data = StandInData()
    identified(data, [0, 1], biased=[0])
    repair = make(data)
    outer_store = Store(data.store)
    outer = Pipeline(steps=[repair], store=outer_store, project=PROJECT, record_to_db=False)
    outer.run()
    assert outer.state == PipelineState.COMPLETE and repair.state == PipelineState.COMPLETE
    assert repair.store is outer_store and len(data.store.repaired_datasets) == 1
    assert outer_store.resampling_indx.keys() == {1}


# --- the main road on the bundled sample -------------------------------------------------------

@pytest.fixture(scope="module")
def sample_loader():
    data = zorv_core.load_sample("adult").iloc[:3000]
    params = zorv_core.BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                                  positive_outcome_label=">50K", negative_outcome_label="<=50K")
    return zorv_core.dataset_loader_from_pandas(
        data, label="income", bias_params=params,
        transforms=[zorv_core.ConvertUnknownToNaN, zorv_core.Dropna, zorv_core.EncodeLabels])


def test_identify_repair_refit_measure_and_compare_on_the_sample(sample_loader, project):
    data = DataPipeline(sample_loader, model=Model(DecisionTreeClassifier(max_depth=5, random_state=0)),
                        project=project, record_to_db=False)
    data.run()
    assert data.state == PipelineState.COMPLETE
    identify = make(data, steps=[
        steps.GetGroupLabelStep(nr_groups=4, group_def=["unsupervised", "feature_level"]),
        steps.FitSegmentStep(Model(DecisionTreeClassifier(max_depth=3, random_state=0))),
        steps.RankBiasedSegmentsStep(cutoff=0.4)], project=project)
    identify.run()
    assert identify.state == PipelineState.COMPLETE
    store = identify.store
    flagged = set(store.biased_segment_labels)
    expected_labels = ref.unbiased_labels(store.all_segment_labels, store.biased_segment_labels)
    assert flagged and expected_labels

    repair = make(data, store=store, project=project)
    repair.run()
    assert repair.state == PipelineState.COMPLETE
    (repaired,) = data.store.repaired_datasets
    ds = data.store.dataset
    x, y, p, indx = ref.resample_segments(ds.x_train, ds.y_train, ds.protected_train,
                                          [(label, store.segment_labels[label]) for label in expected_labels],
                                          data.store.bias_params, 1, 4)
    for got, want in zip((repaired.x_train, repaired.y_train, repaired.protected_train), (x, y, p)):
        assert got.dtype == want.dtype and np.array_equal(got, want)
    assert list(store.resampling_indx) == list(indx)

    class Debias(Pipeline):
        TYPE = "debias"

        def __init__(self, **kwargs):
            self.model = Model(DecisionTreeClassifier(max_depth=5, random_state=0))
            self.metrics = data.metrics
            super().__init__(**kwargs)

        def get_model(self):
            return self.model

    debias = Debias(store=Store(data.store), project=project, record_to_db=False, steps=[
        steps.FitRepairedModelStep(), steps.CalculateRepairedMetricsStep(),
        steps.CalculatePipelineChangeStatsStep(baseline_pipeline=data)])
    debias.run()
    assert debias.state == PipelineState.COMPLETE
    assert set(data.store.computed_metrics) == {data.name, debias.name}
    changed = debias.store.compared_pred_metrics
    assert changed["all_outcome_changed"] == changed["pos_outcome_changed"] + changed["neg_outcome_changed"]
    predf = debias.model.predict(repaired.x_valid)
    predi = data.model.predict(ds.x_valid)
    bias = data.store.bias_params
    assert changed == predictions_changed(predi, predf, bias.positive_outcome_label, bias.negative_outcome_label)
