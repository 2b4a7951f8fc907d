import logging
import math
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

from zorv_core.dataset import Dataset
from zorv_core.pipeline import Pipeline, PipelineState
from zorv_core.pipelines.steps import DemographicLeakageStep, TargetLeakageStep
from zorv_core.store import Store

STEPS = [(TargetLeakageStep, "y_train", "target_leakage_issue", "target_leakage"),
         (DemographicLeakageStep, "protected_train", "demograhic_leakage_issue", "demographic_leakage")]


def make_dataset(x, y=None, p=None, names=None):
    x = np.asarray(x)
    n = len(x)
    y = np.zeros(n, dtype=np.int64) if y is None else np.asarray(y)
    p = np.zeros(n, dtype=np.int64) if p is None else np.asarray(p)
    names = names if names is not None else [f"f{i}" for i in range(x.shape[1])]
    return Dataset(x_train=x, y_train=y, protected_train=p, x_valid=x[:1], y_valid=y[:1], protected_valid=p[:1],
                   col={"features_col": names, "cat_col": [], "cont_col": names})


class Running(SimpleNamespace):
    """The two pipeline members the leakage steps use."""

    def add_tag(self, tag):
        self.store.set_default("tags", [])
        self.store.tags.append(tag)


def run(step, store):
    step.execute(logging.getLogger("test"), Running(store=store))


def make_store(dataset=None, segments=None):
    store = Store()
    if dataset is not None:
        store.dataset = dataset
    if segments is not None:
        store.segment_labels = segments
    return store


def reference_records(store, metric, second, word, issue_threshold=0.9, group_threshold=1000):
    """The records as a literal loop over segments and features computes them."""
    dataset = store.dataset
    records = []
    for label, mask in store.segment_labels.items():
        rows = dataset.x_train[mask]
        for i, name in enumerate(dataset.get_dataset_column_names()):
            value = metric(rows[:, i], getattr(dataset, second)[mask])[0][1]
            records.append((label, name, value, word if abs(value) > issue_threshold else "no_issue", len(rows),
                            "no_issue" if len(rows) > group_threshold else "low_volume_group"))
    return records


def same_records(actual, expected):
    assert len(actual) == len(expected)
    for a, e in zip(actual, expected):
        assert a[:2] == e[:2] and a[3:] == e[3:] and type(a[4]) is int
        # The coefficient itself, bit for bit, as NumPy's scalar; not-a-number where NumPy's is.
        assert type(a[2]) is type(e[2])
        assert a[2] == e[2] or (math.isnan(a[2]) and math.isnan(e[2])), (a, e)


def random_case(rng, dtype):
    n = int(rng.integers(1, 900))
    x = rng.normal(size=(n, 5)) * 10
    x[:, 1] = rng.integers(0, 3, n)        # few levels: exact +-1 and ties
    x[:, 2] = 4.0                           # constant: not-a-number
    x[:, 3] = x[:, 0] * 0.5 + rng.normal(size=n) * 0.01   # leaks whatever x0 correlates with
    if dtype is bool:
        x = x > 0
    else:
        x = x.astype(dtype)
    y = (x[:, 0] > 0).astype(np.int64) if n > 3 else rng.integers(0, 2, n)
    p = rng.integers(0, 2, n).astype(np.float32)
    segments = {"all": np.ones(n, dtype=bool), 0: rng.random(n) < 0.3, "none": np.zeros(n, dtype=bool),
                "one": np.arange(n) == 0, "two": np.arange(n) < 2,
                # Not a boolean array: the rows that NumPy's indexing selects, repeats included.
                "positions": np.array([0, 0, n - 1])}
    return make_dataset(x, y, p), segments


@pytest.mark.parametrize("step_class, second, word, key", STEPS)
@pytest.mark.parametrize("dtype", [np.float64, np.int64, np.float32, np.uint8, bool, np.float16])
def test_records_equal_numpys_coefficients_bit_for_bit(step_class, second, word, key, dtype):
    rng = np.random.default_rng(len(key) + np.dtype(dtype).itemsize)
    for _ in range(6):
        dataset, segments = random_case(rng, dtype)
        store = make_store(dataset, segments)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            expected = reference_records(store, np.corrcoef, second, word)
            run(TargetLeakageStep(), store)
            run(step_class(), store)
        same_records(getattr(store, key + "_data"), expected)
        assert getattr(store, key + "_issues") == [r for r in getattr(store, key + "_data") if r[3] == word]


def test_constant_columns_and_tiny_segments_give_not_a_number_and_no_issue():
    dataset = make_dataset([[1.0, 0.0], [1.0, 1.0], [1.0, 2.0]], y=[0, 1, 1])
    store = make_store(dataset, {"a": np.array([True, True, True]), "b": np.array([True, False, False]),
                                 "c": np.zeros(3, dtype=bool)})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        run(TargetLeakageStep(), store)
    values = [r[2] for r in store.target_leakage_data]
    assert math.isnan(values[0]) and values[1] == np.corrcoef([0.0, 1.0, 2.0], [0, 1, 1])[0][1]
    assert all(math.isnan(v) for v in values[2:])
    assert [r[3] for r in store.target_leakage_data] == ["no_issue"] * 6
    assert [r[4] for r in store.target_leakage_data] == [3, 3, 1, 1, 0, 0]


def fixed_metric(values):
    """A metric that returns the given values in turn, as element [0][1] of a matrix."""
    values = iter(values)

    def metric(a, b):
        return [[None, next(values)]]
    return metric


def test_thresholds_are_strict_keep_the_sign_and_the_volume_word_filters_nothing():
    n = 1001
    dataset = make_dataset(np.zeros((n, 3)), names=["a", "b", "c"])
    segments = {7: np.ones(n, dtype=bool), "small": np.arange(n) < 1000}
    store = make_store(dataset, segments)
    metric = fixed_metric([0.9, -0.95, float("nan"), 0.91, 0.2, -0.9])
    run(TargetLeakageStep(issue_metric=metric), store)
    assert store.target_leakage_data == [
        (7, "a", 0.9, "no_issue", 1001, "no_issue"),
        (7, "b", -0.95, "target_leakage_issue", 1001, "no_issue"),
        (7, "c", store.target_leakage_data[2][2], "no_issue", 1001, "no_issue"),
        ("small", "a", 0.91, "target_leakage_issue", 1000, "low_volume_group"),
        ("small", "b", 0.2, "no_issue", 1000, "low_volume_group"),
        ("small", "c", -0.9, "no_issue", 1000, "low_volume_group"),
    ]
    assert math.isnan(store.target_leakage_data[2][2])
    assert store.target_leakage_issues == [store.target_leakage_data[1], store.target_leakage_data[3]]


def test_a_metric_is_called_with_the_segments_feature_and_second_series():
    x = np.array([[1, 10], [2, 20], [3, 30], [4, 40]])
    dataset = make_dataset(x, y=[5, 6, 7, 8], p=[0, 1, 0, 1])
    calls = []

    def metric(a, b):
        calls.append((a.tolist(), b.tolist()))
        return np.array([[1.0, 0.0], [0.0, 1.0]])
    store = make_store(dataset, {"s": np.array([True, False, True, True])})
    store.target_leakage_issues = []
    run(DemographicLeakageStep(metric, 0.5, 2), store)
    assert calls == [([1, 3, 4], [0, 0, 1]), ([10, 30, 40], [0, 0, 1])]
    assert store.demographic_leakage_data[0][4:] == (3, "no_issue")


def test_summary_lists_target_issues_then_demographic_issues():
    n = 50
    rng = np.random.default_rng(3)
    y = rng.integers(0, 2, n)
    p = rng.integers(0, 2, n)
    x = np.column_stack([y * 2.0, rng.normal(size=n), p + 0.0, -y + 0.0])
    store = make_store(make_dataset(x, y, p), {"a": np.ones(n, dtype=bool), "b": np.arange(n) < 30})
    run(TargetLeakageStep(), store)
    run(DemographicLeakageStep(), store)
    target = [(r[0], r[1]) for r in store.target_leakage_issues]
    demographic = [(r[0], r[1]) for r in store.demographic_leakage_issues]
    assert target == [("a", "f0"), ("a", "f3"), ("b", "f0"), ("b", "f3")]
    assert demographic == [("a", "f2"), ("b", "f2")]
    assert store.issues_summary == store.target_leakage_issues + store.demographic_leakage_issues
    assert store.issues_summary is not store.target_leakage_issues


def test_register_tags_and_a_second_run():
    store = make_store(make_dataset(np.arange(6.0).reshape(3, 2)), {"a": np.ones(3, dtype=bool)})
    metric = np.corrcoef
    for _ in range(2):
        run(TargetLeakageStep(metric, 0.8, 5), store)
        run(DemographicLeakageStep(metric, 0.7, 6), store)
    one_run = [("TargetLeakageStep", "group_threshold", 5), ("TargetLeakageStep", "issue_threshold", 0.8),
               ("TargetLeakageStep", "issue_metric", metric), ("DemographicLeakageStep", "group_threshold", 6),
               ("DemographicLeakageStep", "issue_threshold", 0.7), ("DemographicLeakageStep", "issue_metric", metric)]
    assert store.thresholds == one_run * 2
    assert store.tags == ["Identify Data Leakage - Target leakage", "Identify Data Leakage - Demographic leakage"] * 2
    assert len(store.target_leakage_data) == 2 and len(store.demographic_leakage_data) == 2


def test_empty_map_never_reads_the_data_set():
    store = make_store(None, {})
    store.target_leakage_issues = [("x",)]
    run(DemographicLeakageStep(), store)
    assert store.demographic_leakage_data == [] and store.demographic_leakage_issues == []
    assert store.issues_summary == [("x",)] and store.issues_summary is not store.target_leakage_issues


class Plan(Pipeline):
    TYPE = "plan"


def run_plan(steps, store, project):
    pipeline = Plan(steps=steps, store=store, project=project, record_to_db=False)
    pipeline.run()
    return pipeline


@pytest.mark.parametrize("setup, error", [
    ("no segments", "segment_labels"),
    ("no dataset", "dataset"),
    ("short mask", None),
])
def test_unchecked_inputs_end_the_run_after_the_register_and_tag(setup, error, project, caplog):
    dataset = make_dataset(np.zeros((4, 2)))
    segments = {"a": np.ones(3, dtype=bool)} if setup == "short mask" else {"a": np.ones(4, dtype=bool)}
    store = make_store(None if setup == "no dataset" else dataset, None if setup == "no segments" else segments)
    with caplog.at_level(logging.INFO):
        pipeline = run_plan([TargetLeakageStep()], store, project)
    assert pipeline.state == PipelineState.FAILED
    assert len(store.thresholds) == 3 and store.tags == ["Identify Data Leakage - Target leakage"]
    assert not hasattr(store, "target_leakage_data")
    failure = [r for r in caplog.records if r.exc_info][-1].exc_info[1]
    if error:
        assert isinstance(failure, AttributeError) and failure.args == (error,)
    else:
        assert isinstance(failure, IndexError)
    said = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    if setup == "no segments":
        # The run's log says why before the store's own error.
        assert said[0] == "No segment was made: there is no segment_labels in pipeline.store for TargetLeakageStep"
        assert said[1] == "Execution failed."
    else:
        assert said[0] == "Execution failed."


def test_demographic_step_without_target_issues_stores_its_lists_then_fails(project):
    store = make_store(make_dataset(np.zeros((3, 1))), {"a": np.ones(3, dtype=bool)})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        pipeline = run_plan([DemographicLeakageStep()], store, project)
    assert pipeline.state == PipelineState.FAILED
    assert len(store.demographic_leakage_data) == 1 and store.demographic_leakage_issues == []
    assert not hasattr(store, "issues_summary")


def test_construction_and_call_form():
    step = TargetLeakageStep()
    assert (step.issue_metric, step.issue_threshold, step.group_threshold) == (np.corrcoef, 0.9, 1000)
    assert type(step.group_threshold) is int
    assert vars(DemographicLeakageStep("m", 1, 2)) == {"issue_metric": "m", "issue_threshold": 1,
                                                       "group_threshold": 2}
    store = make_store(make_dataset(np.zeros((2, 1))), {})
    with pytest.raises(TypeError):
        step.execute(None, Running(store=store), extra=1)
    assert not hasattr(store, "thresholds")


def test_a_subclass_records_the_defining_class_name():
    class Mine(TargetLeakageStep):
        pass
    store = make_store(make_dataset(np.zeros((2, 1))), {})
    run(Mine(), store)
    assert [t[0] for t in store.thresholds] == ["TargetLeakageStep"] * 3
