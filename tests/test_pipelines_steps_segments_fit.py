import logging
import math

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.tree import DecisionTreeClassifier
from xgboost import XGBClassifier

from zorv_core import metrics
from zorv_core.biasparams import BiasParams
from zorv_core.dataset import Dataset
from zorv_core.model import DefaultLogisticRegression, DefaultRandomForestClassifier, Model
from zorv_core.pipeline import Pipeline, PipelineState
from zorv_core.pipelines.steps import FitSegmentStep
from zorv_core.store import Store
from zorv_core.utils import split_dataset

BIAS = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
MEASURE_FAILED = "Failed to calculate failed_fit_segment_labels"
ENTRIES = ("segment_data", "segment_fit_metrics", "segment_bias_metrics", "failed_fit_segment_labels",
           "segment_bias_metrics_segment", "segment_bias_metrics_protected")


class Segmented(Pipeline):
    TYPE = "test"


class CountingTree(DecisionTreeClassifier):
    """A scikit-learn estimator that counts its predict calls."""

    def predict(self, X, check_input=True):
        self.calls = getattr(self, "calls", 0) + 1
        return super().predict(X, check_input)


class OwnPredict(Model):
    """A wrapper with its own predict: the step cannot know that it predicts row by row."""

    def predict(self, x):
        self.calls = getattr(self, "calls", 0) + 1
        return super().predict(x)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    n = 600
    x = np.column_stack([rng.integers(0, 4, n), rng.normal(size=n), rng.integers(0, 3, n), rng.normal(size=n)])
    protected = rng.integers(0, 2, n)
    y = ((x[:, 1] + 0.7 * protected - 0.3 * x[:, 2] + rng.normal(scale=0.6, size=n)) > 0.2).astype(int)
    return Dataset(x_train=x, y_train=y, protected_train=protected, x_valid=x[:5], y_valid=y[:5],
                   protected_valid=protected[:5], col={"features_col": np.array(["a", "b", "c", "d"]),
                                                       "cat_col": ["a", "c"], "cont_col": ["b", "d"]})


def level_map(data):
    x = data.x_train
    segments = {f"{int(v)}__a": x[:, 0] == v for v in np.unique(x[:, 0])}
    segments.update({f"{int(v)}__c": x[:, 2] == v for v in np.unique(x[:, 2])})
    segments[7] = np.arange(len(x)) % 5 == 0
    return segments


def pipeline_for(data, segment_map, step, project, bias=BIAS):
    store = Store()
    store.dataset = data
    store.segment_labels = segment_map
    if bias is not None:
        store.bias_params = bias
    return Segmented(name="Fit", steps=[step], store=store, project=project, record_to_db=False)


def run(pipeline):
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    return pipeline.store


def same(a, b):
    """Equality that takes two not-a-numbers as equal, element by element in tuples."""
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(same(p, q) for p, q in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b


def reference(data, segment_map, model, fit_metrics, bias_metric):
    """The step's results, measured segment by segment with a model that does not change."""
    kw_bias = dict(positive_outcome_label=1, negative_outcome_label=0, privileged=1, unprivileged=0)
    out = {key: {} for key in ENTRIES}
    out["failed_fit_segment_labels"] = []
    for label, mask in segment_map.items():
        x, y, p = data.x_train[mask], data.y_train[mask], data.protected_train[mask]
        try:
            train, valid, _ = split_dataset(x, [0.7, 0.3, 0.0], 4)
        except ValueError:
            out["failed_fit_segment_labels"].append(label)
            continue
        valid_list = list(valid)
        pred = model.predict(x[valid_list])
        kw = dict(pred=pred, label=y[valid_list], protected=p[valid_list], data=x[valid_list], **kw_bias)
        out["segment_data"][label] = (train, valid, pred)
        out["segment_fit_metrics"][label] = {
            m.__name__: (m(**kw)[m.__name__], metrics.metric_protected(metric=m, **kw)[m.__name__])
            for m in fit_metrics}
        name = bias_metric.__name__
        out["segment_bias_metrics_segment"][label] = bias_metric(**kw)[name]
        out["segment_bias_metrics"][label] = metrics.metric_diff(metric=bias_metric, **kw)[name]
        out["segment_bias_metrics_protected"][label] = metrics.metric_protected(metric=bias_metric, **kw)[name]
    return out


def assert_results(store, expected):
    for key in ENTRIES:
        got, want = getattr(store, key), expected[key]
        if key == "failed_fit_segment_labels":
            assert got == want
            continue
        assert list(got) == list(want), key
        for label in want:
            if key == "segment_data":
                assert got[label][:2] == want[label][:2]
                assert type(got[label][2]) is type(want[label][2])
                np.testing.assert_array_equal(got[label][2], want[label][2])
            elif key == "segment_fit_metrics":
                assert list(got[label]) == list(want[label])
                assert all(same(got[label][m], want[label][m]) for m in want[label]), (label, got[label])
            else:
                assert same(got[label], want[label]), (key, label)


@pytest.mark.parametrize("make_model", [
    DefaultLogisticRegression, DefaultRandomForestClassifier,
    # XGBoost's own estimator on one thread: the preset's thread pool makes a shared machine crawl.
    lambda: Model(XGBClassifier(n_estimators=20, n_jobs=1, random_state=4)),
    lambda: Model(LogisticRegression(C=0.5)), lambda: OwnPredict(DecisionTreeClassifier(random_state=0)),
], ids=["logistic", "forest", "xgboost", "sklearn", "own-predict"])
def test_results_equal_per_segment_prediction(data, project, make_model):
    # One prediction over the validation rows of every segment equals predicting each segment.
    model = make_model()
    segment_map = level_map(data)
    fit_metrics = [metrics.accuracy, metrics.true_neg_rate]
    store = run(pipeline_for(data, segment_map, FitSegmentStep(model, fit_metrics, metrics.true_pos_rate), project))
    assert model.model_fitted is not None
    assert_results(store, reference(data, segment_map, model, fit_metrics, metrics.true_pos_rate))


def test_a_row_by_row_model_predicts_once_and_others_per_segment(data, project):
    segment_map = level_map(data)
    model = Model(CountingTree(random_state=0))
    run(pipeline_for(data, segment_map, FitSegmentStep(model), project))
    assert model.model_fitted.calls == 1
    own = OwnPredict(DecisionTreeClassifier(random_state=0))
    run(pipeline_for(data, segment_map, FitSegmentStep(own), project))
    assert own.calls == len(segment_map)


def test_an_unfitted_model_is_fitted_once_on_all_rows_and_a_fitted_one_not_again(data, project):
    model = Model(LogisticRegression())
    store = run(pipeline_for(data, {}, FitSegmentStep(model), project))
    fitted = model.model_fitted
    np.testing.assert_array_equal(fitted.coef_, LogisticRegression().fit(data.x_train, data.y_train).coef_)
    assert all(getattr(store, key) in ({}, []) for key in ENTRIES)
    coef = fitted.coef_.copy()
    run(pipeline_for(data, level_map(data), FitSegmentStep(model), project))
    np.testing.assert_array_equal(model.model_fitted.coef_, coef)


def test_small_segments_are_listed_as_failed(data, project):
    n = len(data.x_train)
    mask = lambda rows: np.isin(np.arange(n), rows)  # noqa: E731
    sizes = {"none": 0, "one": 1, "two": 2, "three": 3, "four": 4, "ten": 10}
    segment_map = {label: mask(range(10 * i, 10 * i + size)) for i, (label, size) in enumerate(sizes.items())}
    store = run(pipeline_for(data, segment_map, FitSegmentStep(DefaultLogisticRegression()), project))
    failed = []
    for label, size in sizes.items():
        try:
            train, valid, _ = split_dataset(np.arange(size), [0.7, 0.3, 0.0], 4)
        except ValueError:
            failed.append(label)
            continue
        assert store.segment_data[label][:2] == (train, valid)
    assert failed and store.failed_fit_segment_labels == failed
    assert list(store.segment_data) == [label for label in sizes if label not in failed]


def test_per_segment_fits_and_a_failed_fit_that_is_not_measured(data, project):
    n = len(data.x_train)
    one_class = np.flatnonzero(data.y_train == 1)[:20]
    segment_map = {"mixed": np.arange(n) < 300, "one class": np.isin(np.arange(n), one_class),
                   "last": np.arange(n) >= 450}
    model = Model(LogisticRegression())
    store = run(pipeline_for(data, segment_map, FitSegmentStep(model, train_model_segment=True), project))
    assert store.failed_fit_segment_labels == ["one class"]
    for key in ENTRIES:
        if key != "failed_fit_segment_labels":
            assert list(getattr(store, key)) == ["mixed", "last"], key
    # The model holds the fit of the last segment.
    rows = np.flatnonzero(segment_map["last"])
    train, _, _ = split_dataset(rows, [0.7, 0.3, 0.0], 4)
    expected = LogisticRegression().fit(data.x_train[rows[list(train)]], data.y_train[rows[list(train)]])
    np.testing.assert_array_equal(model.model_fitted.coef_, expected.coef_)


def test_a_failing_bias_metric_keeps_the_fit_entries(data, project, caplog):
    def fragile(**kwargs):
        if len(kwargs["pred"]) > 100:
            raise ZeroDivisionError("too many rows")
        return {"fragile": 0.5}

    n = len(data.x_train)
    segment_map = {"big": np.ones(n, bool), "small": np.arange(n) < 40}
    with caplog.at_level(logging.INFO, logger="zorv_core.pipeline"):
        store = run(pipeline_for(data, segment_map, FitSegmentStep(DefaultLogisticRegression(), bias_metric=fragile),
                                 project))
    assert store.failed_fit_segment_labels == ["big"]
    assert list(store.segment_data) == list(store.segment_fit_metrics) == ["big", "small"]
    assert list(store.segment_bias_metrics_segment) == ["small"]
    assert store.segment_bias_metrics == {"small": 0.0}
    logged = [r for r in caplog.records if r.getMessage() == MEASURE_FAILED]
    assert len(logged) == 1 and logged[0].levelno == logging.ERROR and logged[0].exc_info[0] is ZeroDivisionError


def test_without_bias_params_every_segment_fails_after_its_prediction(data, project, caplog):
    segment_map = level_map(data)
    with caplog.at_level(logging.INFO, logger="zorv_core.pipeline"):
        store = run(pipeline_for(data, segment_map, FitSegmentStep(DefaultLogisticRegression()), project, bias=None))
    assert store.failed_fit_segment_labels == list(segment_map)
    assert list(store.segment_data) == list(segment_map)
    assert all(value == {} for value in store.segment_fit_metrics.values())
    assert store.segment_bias_metrics == store.segment_bias_metrics_segment == {}
    assert sum(r.getMessage() == MEASURE_FAILED for r in caplog.records) == len(segment_map)


def test_a_second_run_replaces_every_entry(data, project):
    pipeline = pipeline_for(data, level_map(data), FitSegmentStep(DefaultLogisticRegression()), project)
    first = run(pipeline)
    assert first.segment_bias_metrics
    pipeline.store.segment_labels = {"tiny": np.arange(len(data.x_train)) < 2}
    second = run(pipeline)
    assert second.failed_fit_segment_labels == ["tiny"]
    for key in ENTRIES:
        if key != "failed_fit_segment_labels":
            assert getattr(second, key) == {}, key


@pytest.mark.parametrize("segment_map, missing, error", [
    ({"short": np.ones(3, bool)}, None, IndexError),
    ({}, "dataset", AttributeError),
    (None, "segment_labels", AttributeError),
])
def test_unchecked_inputs_fail_the_run_and_store_nothing(data, project, segment_map, missing, error):
    pipeline = pipeline_for(data, segment_map, FitSegmentStep(DefaultLogisticRegression()), project)
    if segment_map is None:
        del pipeline.store.segment_labels
    if missing == "dataset":
        pipeline.store.dataset = None
        error = AttributeError
    with pytest.raises(error):
        pipeline.steps[0].execute(pipeline.log, pipeline)
    for key in ENTRIES:
        assert not hasattr(pipeline.store, key)


def test_masks_other_than_boolean_arrays_select_as_numpy_does(data, project):
    n = len(data.x_train)
    as_list = [bool(v) for v in np.arange(n) % 4 == 0]
    segment_map = {"list": as_list, "positions": np.arange(0, n, 3)}
    model = DefaultLogisticRegression()
    store = run(pipeline_for(data, segment_map, FitSegmentStep(model), project))
    expected = reference(data, {"list": np.array(as_list), "positions": np.arange(0, n, 3)}, model,
                         [metrics.accuracy], metrics.true_pos_rate)
    assert_results(store, expected)


def test_constructor(data):
    model = DefaultLogisticRegression()
    a, b, c = FitSegmentStep(model), FitSegmentStep(model), FitSegmentStep(model, fit_metrics=[])
    assert a.model is model and a.bias_metric is metrics.true_pos_rate and a.train_model_segment is False
    assert a.fit_metrics == b.fit_metrics == c.fit_metrics == [metrics.accuracy]
    assert a.fit_metrics is not b.fit_metrics
    given = [metrics.true_neg_rate]
    assert FitSegmentStep(model, given).fit_metrics is given
    with pytest.raises(ValueError, match="truth value"):
        FitSegmentStep(model, np.array([metrics.accuracy, metrics.accuracy]))
    with pytest.raises(TypeError):
        FitSegmentStep()
    with pytest.raises(TypeError):
        FitSegmentStep(model, extra=1)


def test_execute_takes_no_keyword_arguments(data, project):
    pipeline = pipeline_for(data, {}, FitSegmentStep(DefaultLogisticRegression()), project)
    with pytest.raises(TypeError):
        pipeline.steps[0].execute(pipeline.log, pipeline, extra=1)
