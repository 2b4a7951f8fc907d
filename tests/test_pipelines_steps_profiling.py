"""ProfilerStep and ProtectedStatsStep against the literal reference and the worked examples."""

import json
import warnings
from contextlib import contextmanager
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import profiling_reference as reference
from conftest import in_a_new_thread
from zorv_core.dataset import Dataset
from zorv_core.pipelines.steps import ProfilerStep, ProtectedStatsStep
from zorv_core.store import Store
from zorv_core.utils import safecorrcoef

NUMPY_EXACT_COEFFICIENTS = safecorrcoef([0.0, 0.0, 2.0], [1, 1, 0]) == -1.0

PARAMS = SimpleNamespace(privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


def make_dataset(x, y=None, p=None, names=None):
    n = len(x)
    y = np.zeros(n, dtype=int) if y is None else np.asarray(y)
    p = np.zeros(n, dtype=int) if p is None else np.asarray(p)
    names = [f"f{i}" for i in range(x.shape[1])] if names is None else names
    return Dataset(x_train=x, y_train=y, protected_train=p, x_valid=x[:1], y_valid=y[:1], protected_valid=p[:1],
                   col={"features_col": names, "cat_col": [], "cont_col": []})


def make_store(dataset, segments, bias, params=PARAMS):
    store = Store()
    store.dataset = dataset
    store.bias_params = params
    store.segment_labels = segments
    store.segment_bias_metrics = bias
    return store


def run(step, store):
    step.execute(None, SimpleNamespace(store=store))
    return store


def random_store(seed):
    """Mixed labels, missing values, tiny and empty segments, bias entries of every kind."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(150, 700))
    x = rng.normal(2.0, 3.0, size=(n, 6))
    x[:, 1] = rng.integers(0, 4, n)                # a level column
    x[:, 2] = rng.integers(0, 2, n)                # two values
    x[:, 3] = np.abs(x[:, 3])
    if seed % 3 == 0:
        x[rng.integers(0, n), 4] = np.nan          # one missing value
    y = rng.integers(0, 2, n)
    p = rng.choice([0, 1, 2], n, p=[0.45, 0.45, 0.1])  # 2 is neither group
    segments = {}
    for k in range(int(rng.integers(3, 7))):
        segments[int(k)] = rng.random(n) < rng.uniform(0.05, 0.6)
    for level in range(4):
        segments[f"{level}__f1"] = x[:, 1] == level
    segments["tiny"] = np.zeros(n, dtype=bool)
    segments["tiny"][rng.integers(0, n, 3)] = True
    segments[99] = np.zeros(n, dtype=bool)         # empty
    segments["x <= 0.5"] = (x[:, 0] <= 0.5) & (p == 1)  # no unprivileged rows
    labels = list(segments)
    bias = {label: float(rng.uniform(-0.3, 0.6)) for label in labels if rng.random() < 0.7}
    bias[labels[0]] = np.nan
    bias["only_bias"] = 0.45
    bias[1000] = 0.1
    return make_dataset(x, y, p), segments, bias


def assert_same_store(a, b, frames, texts, split_texts=(), ignore_index=()):
    for key in frames:
        left, right = getattr(a, key), getattr(b, key)
        if key in ignore_index:
            left, right = left.reset_index(drop=True), right.reset_index(drop=True)
        pd.testing.assert_frame_equal(left, right, check_exact=True, obj=key)
    for key in texts:
        assert getattr(a, key) == getattr(b, key), key
    for key in split_texts:
        left, right = json.loads(getattr(a, key)), json.loads(getattr(b, key))
        assert (left["columns"], left["data"]) == (right["columns"], right["data"]), key


PROFILE_FRAMES = ["profiler_dataframe_clean", "profiler_dataframe_top5"]
PROFILE_TEXTS = ["profiler_json", "profiler_json_top5"]


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("group_threshold", [0, 25, 1000])
def test_profiler_equals_the_literal_reference(seed, group_threshold):
    dataset, segments, bias = random_store(seed)
    ours = run(ProfilerStep(group_threshold=group_threshold), make_store(dataset, segments, bias))
    theirs = make_store(dataset, segments, bias)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        reference.profile(theirs, group_threshold=group_threshold)
    assert_same_store(ours, theirs, PROFILE_FRAMES, PROFILE_TEXTS + ["thresholds"])


@pytest.mark.parametrize("metric", [np.median, lambda v: float(np.max(v, initial=-1.0))])
def test_profiler_with_other_statistics_equals_the_reference(metric):
    dataset, segments, bias = random_store(4)
    ours = run(ProfilerStep(metric, 10, 0.1, 0), make_store(dataset, segments, bias))
    theirs = make_store(dataset, segments, bias)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        reference.profile(theirs, metric, 10, 0.1, 0)
    assert_same_store(ours, theirs, PROFILE_FRAMES, PROFILE_TEXTS)


def library_coefficient(a, b):
    """The library's shared coefficient, not-a-number where numpy.corrcoef gives it."""
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    if len(a) < 2 or np.isnan(a).any() or np.isnan(b).any() or len(np.unique(a)) < 2 or len(np.unique(b)) < 2:
        return np.nan
    return safecorrcoef(a, b)


ISSUE_FRAMES = ["sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean", "issues_summary"]
ISSUE_TEXTS = ["sampling_json", "proxy_json", "corr_json", "issues__summary_json", "nr_issues_tested", "thresholds"]


@pytest.mark.parametrize("coefficient", [
    pytest.param(reference.corrcoef, id="numpy", marks=pytest.mark.xfail(
        not NUMPY_EXACT_COEFFICIENTS, reason="the shared coefficient is not yet NumPy's to the bit", strict=True)),
    pytest.param(library_coefficient, id="library"),
])
@pytest.mark.parametrize("seed", range(12))
def test_protected_stats_equal_the_literal_reference(seed, coefficient, monkeypatch):
    dataset, segments, bias = random_store(seed)
    settings = dict(sampling_threshold=90, skew_threshold=0.1, correlation_threshold=0.15, proxy_threshold=0.1,
                    group_threshold=40)
    ours = run(ProtectedStatsStep(**settings), make_store(dataset, segments, bias))
    theirs = make_store(dataset, segments, bias)
    monkeypatch.setattr(reference, "corrcoef", coefficient)
    reference.protected_stats(theirs, **settings)
    assert_same_store(ours, theirs, ISSUE_FRAMES + ["issues_dataframe_final"], ISSUE_TEXTS, ["issues_json"],
                      ignore_index=["issues_dataframe_final"])


def test_protected_stats_on_object_tables_fail_as_numpy_does():
    dataset, segments, bias = random_store(5)
    as_objects = make_dataset(dataset.x_train.astype(object), dataset.y_train, dataset.protected_train)
    with pytest.raises(Exception) as ours:
        run(ProtectedStatsStep(group_threshold=10), make_store(as_objects, segments, bias))
    with pytest.raises(Exception) as theirs:
        reference.protected_stats(make_store(as_objects, segments, bias), group_threshold=10)
    assert (type(ours.value), str(ours.value)) == (type(theirs.value), str(theirs.value))


# --- ProfilerStep: worked examples ---------------------------------------------------------

def lookup_metric(by_length):
    """A statistic that answers by the number of values: exact S and A for the index tests."""
    return lambda values: by_length[len(values)]


@pytest.mark.parametrize("a, s, index, comparison", [
    (1.0, 1.2, 120, "within_avg_interval"),
    (1.0, 1.21, 121, "above_average"),
    (1.0, 0.8, 80, "within_avg_interval"),
    (1.0, 0.795, 79, "below_average"),
    (1.0, 0.995, 99, "within_avg_interval"),
    (1.0, -0.507, -50, "below_average"),
    (0.0, 0.0, 100, "within_avg_interval"),
    (0.0, 0.05, 150, "above_average"),
    (0.0, 0.3, 399, "above_average"),
    (0.0, -0.3, -199, "below_average"),
    (-2.0, -4.0, 200, "above_average"),
])
def test_profile_index_truncates_toward_zero_and_divides_by_a_tenth_for_zero(a, s, index, comparison):
    dataset = make_dataset(np.zeros((5, 1)))
    store = make_store(dataset, {"seg": np.array([True, True, False, False, False])}, {"seg": 0.0})
    run(ProfilerStep(lookup_metric({2: s, 5: a}), group_threshold=1), store)
    row = store.profiler_dataframe_clean.iloc[0]
    assert (row["feature_segment_index"], row["comparison_with_average"]) == (index, comparison)
    assert row["feature_index_ranking"] == abs(index - 100)


def profile_store(columns, segments, bias=None):
    x = np.column_stack(columns).astype(float)
    return make_store(make_dataset(x), segments, {} if bias is None else bias)


def test_profile_ranks_ties_by_their_mean_rank_and_top_five_takes_the_largest_distances():
    # Seven features, two of them equal, at different distances from the average.
    n = 10
    seg = np.arange(n) < 5
    columns = []
    for distance in [10, 30, 30, 50, 0, 70, 5]:
        column = np.ones(n)
        column[:5] = 1 + distance / 100
        column[5:] = 1 - distance / 100
        columns.append(column)
    store = profile_store(columns, {"s": seg}, {"s": 0.1})
    run(ProfilerStep(index_threshold=20, group_threshold=1), store)
    clean = store.profiler_dataframe_clean
    distances = clean.set_index("feature_name")["feature_index_ranking"]
    assert list(clean["feature_name"]) == ["f4", "f6", "f0", "f1", "f2", "f3", "f5"]
    assert list(clean["rank_index"]) == [7.0, 6.0, 5.0, 3.5, 3.5, 2.0, 1.0]
    assert distances["f1"] == distances["f2"]
    top5 = store.profiler_dataframe_top5
    assert list(top5.columns) == reference.TOP5_COLUMNS
    assert list(top5["feature_name"]) == ["f5", "f3", "f1", "f2", "f0"]
    records = json.loads(store.profiler_json_top5)
    assert len(records) == 5 and all(len(record) == 11 for record in records)
    # Three features: all three.
    store = run(ProfilerStep(group_threshold=1), profile_store(columns[:3], {"s": seg}, {"s": 0.1}))
    assert len(store.profiler_dataframe_top5) == 3


def test_profile_volume_threshold_limited_features_and_mixed_label_order():
    n = 40
    rng = np.random.default_rng(3)
    x = rng.normal(size=(n, 3))
    segments = {2: np.arange(n) < 10, "b__f0": np.arange(n) >= 30, 10: np.arange(n) % 2 == 0, "a__f0": np.arange(n) < 9}
    bias = {2: 0.2, "b__f0": -0.5, 10: 0.21}
    store = run(ProfilerStep(group_threshold=10), make_store(make_dataset(x), segments, bias))
    clean = store.profiler_dataframe_clean
    # 10 rows keep a segment, 9 drop it; texts first (descending), then numbers (descending).
    assert list(dict.fromkeys(clean["segment"])) == ["b__f0", 10, 2]
    assert list(dict.fromkeys(store.profiler_dataframe_top5["segment"])) == [2, 10, "b__f0"]
    issues = clean.groupby("segment", sort=False)["limited_features_issue"].first().to_dict()
    assert issues == {"b__f0": "no_issue", 10: "limited_features_issue", 2: "no_issue"}
    assert clean.loc[clean["segment"] == "b__f0", "equal_opp_diff"].iloc[0] == -0.5


def test_profile_with_no_large_segment_stores_empty_tables_and_texts():
    store = run(ProfilerStep(group_threshold=100), profile_store([np.arange(10.0)], {0: np.ones(10, bool)}, {0: 0.5}))
    assert list(store.profiler_dataframe_clean.columns) == reference.PROFILE_COLUMNS + [
        "rank_index", "equal_opp_diff", "limited_features_issue"]
    assert len(store.profiler_dataframe_clean) == 0 and len(store.profiler_dataframe_top5.columns) == 6
    assert json.loads(store.profiler_json) == {"columns": list(store.profiler_dataframe_clean.columns), "index": [],
                                               "data": []}
    assert store.profiler_json_top5 == "[]"
    assert not hasattr(store, "entropy_segment_failed")


def test_profile_skips_empty_segments_and_a_missing_statistic_leaves_its_pair_without_index():
    x = np.column_stack([np.arange(20.0), np.arange(20.0)])
    x[3, 1] = np.nan
    store = make_store(make_dataset(x), {"empty": np.zeros(20, bool), "half": np.arange(20) < 10}, {})
    run(ProfilerStep(group_threshold=1), store)
    clean = store.profiler_dataframe_clean
    assert list(clean["segment"].unique()) == ["half"]
    by_feature = clean.set_index("feature_name")
    assert by_feature.loc["f0", "feature_segment_index"] == 47
    assert np.isnan(by_feature.loc["f1", "feature_segment_index"])
    assert np.isnan(by_feature.loc["f1", "rank_index"]) and pd.isna(by_feature.loc["f1", "comparison_with_average"])
    # An empty bias map: the difference is missing and no segment has the issue.
    assert clean["equal_opp_diff"].isna().all() and set(clean["limited_features_issue"]) == {"no_issue"}


def test_profile_records_entropy_failures_and_goes_on():
    x = np.array([[1.0, "a"], [2.0, "b"], [3.0, "c"], [4.0, "d"]], dtype=object)
    store = make_store(make_dataset(x), {"s": np.array([True, True, False, True])}, {"s": 0.0})
    run(ProfilerStep(lambda values: float(len(values)), group_threshold=1), store)
    # SciPy's entropy takes no object columns, numbers or not.
    assert store.entropy_segment_failed == [("s", "f0"), ("s", "f1")]
    assert store.relative_entropy_segment_failed == [("s", "f0"), ("s", "f1")]
    assert len(store.profiler_dataframe_clean) == 2


def test_profile_failures_store_only_the_register():
    store = profile_store([np.arange(4.0)], {"s": np.ones(4, bool)})
    del store.segment_bias_metrics
    step = ProfilerStep(group_threshold=1)
    for _ in range(2):
        with pytest.raises(AttributeError):
            run(step, store)
    assert [entry[:2] for entry in store.thresholds] == [
        ("ProfilerStep", "descriptive_metric"), ("ProfilerStep", "index_threshold"),
        ("ProfilerStep", "limited_features_threshold"), ("ProfilerStep", "group_threshold")] * 2
    assert not hasattr(store, "profiler_dataframe_clean")
    store.segment_labels = {"s": np.ones(3, bool)}
    with pytest.raises(IndexError, match="boolean index did not match"):
        run(step, store)


# --- ProtectedStatsStep: worked examples ---------------------------------------------------

def groups_store(counts, segments_extra=None, x=None, group_threshold=1):
    """Rows for (privileged, positive) counts: counts = (pp, pn, up, un)."""
    pp, pn, up, un = counts
    p = np.array([1] * (pp + pn) + [0] * (up + un))
    y = np.array([1] * pp + [0] * pn + [1] * up + [0] * un)
    n = len(p)
    x = np.arange(n, dtype=float)[:, None] if x is None else x
    segments = {"s": np.ones(n, dtype=bool)}
    store = make_store(make_dataset(x, y, p), segments, {"s": 0.0})
    return run(ProtectedStatsStep(group_threshold=group_threshold), store)


@pytest.mark.parametrize("counts, issue2, issue3", [
    ((30, 30, 20, 20), "no_issue", "no_issue"),                      # U = 40, P = 60: index exactly 80
    ((31, 30, 20, 19), "low_unpriv_sample", "no_issue"),            # U = 39, P = 61
    ((20, 19, 31, 30), "low_priv_sample", "no_issue"),
    ((20, 0, 0, 20), "missing_sample", "missing_sample"),
    ((5, 15, 9, 11), "no_issue", "no_issue"),                        # rates 0.45 and 0.25
    ((5, 15, 10, 10), "no_issue", "skewed_priv_sample"),             # rates 0.5 and 0.25
    ((10, 10, 5, 15), "no_issue", "skewed_unpriv_sample"),
])
def test_sampling_issues(counts, issue2, issue3):
    store = groups_store(counts)
    row = store.sampling_dataframe_clean.iloc[0]
    assert (row["sample_issue2"], row["sample_issue3"]) == (issue2, issue3)
    assert row["sample_issue1"] == ("missing_sample" if 0 in counts else "no_issue")


def test_proxy_and_correlation_ranks_signs_and_constant_features():
    rng = np.random.default_rng(0)
    n = 200
    p = rng.integers(0, 2, n)
    y = rng.integers(0, 2, n)
    proxy = p + rng.normal(0, 0.2, n)
    x = np.column_stack([-proxy, proxy, proxy, np.ones(n), rng.normal(size=n)])
    store = make_store(make_dataset(x, y, p), {"s": np.ones(n, bool)}, {"s": 0.0})
    run(ProtectedStatsStep(correlation_threshold=2, group_threshold=1), store)
    proxy_table = store.proxy_dataframe_clean
    assert list(proxy_table["feature_name"]) == ["f1", "f2", "f4", "f0", "f3"]
    assert list(proxy_table["rank_proxy"].iloc[:2]) == [1.5, 1.5]
    assert proxy_table["correlation"].iloc[3] < -0.5 and proxy_table["proxy_issue"].iloc[3] == "proxy_issue"
    assert np.isnan(proxy_table["rank_proxy"].iloc[4]) and proxy_table["proxy_issue"].iloc[4] == "no_issue"
    corr = store.corr_dataframe_clean
    constant = corr[corr["feature_name"] == "f3"].iloc[0]
    # A constant feature: no difference, no rank, no issue, last in its segment.
    assert np.isnan(constant["correlation_difference"]) and np.isnan(constant["rank_corr_diff"])
    assert constant["correlation_issue"] == "no_issue" and corr.index[-1] == constant.name
    assert list(store.issues_dataframe_final["issue"].dropna()) == ["no_volume_issue", "proxy_issue"]
    assert store.issues_dataframe_final["features"].dropna().iloc[0] == ["f1", "f2", "f0"]


def test_issue_list_and_summary_of_a_segment_with_low_unprivileged_sample_and_proxies():
    rng = np.random.default_rng(1)
    p = np.array([1] * 70 + [0] * 30)
    y = rng.integers(0, 2, 100)
    y[:2], y[2:4], y[70:72], y[72:74] = 1, 0, 1, 0
    f1 = p + rng.normal(0, 0.1, 100)
    f2 = p + rng.normal(0, 0.4, 100)
    x = np.column_stack([f1, f2])
    store = make_store(make_dataset(x, y, p, names=["f1", "f2"]), {"s": np.ones(100, bool)}, {"s": 0.0})
    run(ProtectedStatsStep(correlation_threshold=2, group_threshold=100), store)
    final = store.issues_dataframe_final
    assert final["issue"].tolist() == ["low_unpriv_sample", "no_volume_issue", "proxy_issue"]
    assert final["features"].iloc[2] == ["f1", "f2"] and final["features"].iloc[:2].isna().all()
    assert json.loads(store.issues__summary_json) == [
        {"issue": "low_unpriv_sample", "features": "N/A", "segments": ["s"]},
        {"issue": "proxy_issue", "features": "f1", "segments": ["s"]},
        {"issue": "proxy_issue", "features": "f2", "segments": ["s"]},
    ]
    assert store.nr_issues_tested == 6


def test_small_segments_are_named_only_in_the_summary_rows_for_them():
    rng = np.random.default_rng(2)
    n = 60
    p, y = rng.integers(0, 2, n), rng.integers(0, 2, n)
    segments = {1: np.arange(n) < 30, 0: np.arange(n) >= 30, "lacking": (p == 1) & (np.arange(n) < 20)}
    store = make_store(make_dataset(rng.normal(size=(n, 2)), y, p), segments, {0: 0.5, "lacking": 0.1})
    run(ProtectedStatsStep(group_threshold=1000), store)
    assert len(store.sampling_dataframe_clean) == 0 and len(store.sampling_dataframe_clean.columns) == 9
    assert json.loads(store.corr_json)["index"] == []
    assert set(store.issues_dataframe_final["segment"]) == {0, 1, "lacking"}
    summary = json.loads(store.issues__summary_json)
    assert summary == [{"issue": "low_volume_group", "features": None, "segments": [0, 1, "lacking"]},
                       {"issue": "missing_sample", "features": None, "segments": ["lacking"]}]
    assert list(store.issues_summary.index) == [0, 1]


def test_an_empty_bias_map_and_repeated_runs():
    store = groups_store((30, 30, 30, 30))
    store.segment_bias_metrics = {}
    run(ProtectedStatsStep(group_threshold=1), store)
    assert "limited_features_issue" not in set(store.issues_dataframe_final["issue"].dropna())
    assert sum(entry[0] == "ProtectedStatsStep" for entry in store.thresholds) == 12
    assert [entry[1] for entry in store.thresholds[:6]] == [
        "group_threshold", "sampling_threshold", "skew_threshold", "correlation_threshold",
        "limited_features_threshold", "proxy_threshold"]


def test_only_the_named_features_are_read():
    dataset, segments, bias = random_store(7)
    fewer = make_dataset(dataset.x_train, dataset.y_train, dataset.protected_train, names=["a", "b", "c"])
    for step, literal in [(ProfilerStep(group_threshold=5), reference.profile),
                          (ProtectedStatsStep(group_threshold=5), reference.protected_stats)]:
        ours = run(step, make_store(fewer, segments, bias))
        theirs = make_store(fewer, segments, bias)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            literal(theirs, group_threshold=5)
        texts = ["profiler_json"] if literal is reference.profile else ["sampling_json", "issues__summary_json"]
        assert_same_store(ours, theirs, [], texts)
    more = make_dataset(dataset.x_train, dataset.y_train, dataset.protected_train, names=list("abcdefg"))
    for step in (ProfilerStep(group_threshold=5), ProtectedStatsStep(group_threshold=5)):
        with pytest.raises(IndexError):
            run(step, make_store(more, segments, bias))


def test_entropy_failures_where_floating_point_errors_raise():
    dataset, segments, bias = random_store(2)
    x = dataset.x_train.copy()
    x[:, 5] = 0.0
    x[:30:2, 5], x[1:30:2, 5] = 1.0, -1.0          # sums to zero in "pm" and over all rows
    dataset = make_dataset(x, dataset.y_train, dataset.protected_train)
    segments = dict(segments, pm=np.arange(len(x)) < 30)
    with np.errstate(divide="raise"):
        ours = run(ProfilerStep(group_threshold=25), make_store(dataset, segments, bias))
        theirs = make_store(dataset, segments, bias)
        reference.profile(theirs, group_threshold=25)
    assert ("pm", "f5") in ours.entropy_segment_failed
    assert ("0__f1", "f5") in ours.relative_entropy_segment_failed
    assert_same_store(ours, theirs, PROFILE_FRAMES, PROFILE_TEXTS + ["entropy_segment_failed",
                                                                    "relative_entropy_segment_failed"])
    # Under NumPy's default error state no numeric column fails.
    quiet = run(ProfilerStep(group_threshold=25), make_store(dataset, segments, bias))
    assert not hasattr(quiet, "entropy_segment_failed") and not hasattr(quiet, "relative_entropy_segment_failed")


# A column whose values sum to zero in the segment "pm": its entropy divides by zero, which is a
# RuntimeWarning, and an error only where the warning filters in use say so.
ZERO_SUM = np.array([[1.0, 1.0], [1.0, -1.0], [1.0, 1.0], [1.0, -1.0], [1.0, 2.0], [1.0, 2.0]])
FAILED = ([("pm", "f1")], [("pm", "f1")])
NONE = (None, None)


def entropy_failures():
    segments = {"pm": np.arange(6) < 4, "rest": np.arange(6) >= 4}
    store = run(ProfilerStep(group_threshold=1), make_store(make_dataset(ZERO_SUM), segments, {}))
    return (getattr(store, "entropy_segment_failed", None), getattr(store, "relative_entropy_segment_failed", None))


@contextmanager
def raising(category=RuntimeWarning):
    with warnings.catch_warnings():
        warnings.simplefilter("error", category)
        yield


def in_block(category=RuntimeWarning):
    with raising(category):
        return entropy_failures()


def after_a_block():
    with warnings.catch_warnings():                     # keeps the filter set below to this layout
        with warnings.catch_warnings():
            entropy_failures()
        warnings.simplefilter("error", RuntimeWarning)  # on the list the inner block put back
        return entropy_failures()


def inside_then_after():
    inside = in_block()
    return inside, entropy_failures()


def thread_while_raising():
    with raising():
        return in_a_new_thread(entropy_failures)


def ignored_before_error():
    with raising():
        warnings.simplefilter("ignore", RuntimeWarning)
        return entropy_failures()


# Every layout first profiles once outside, so a lookup kept from an earlier call would be stale.
@pytest.mark.parametrize("layout, expected", [
    (in_block, FAILED),
    (lambda: in_block(Warning), FAILED),           # a parent class of the warning
    (after_a_block, FAILED),
    (inside_then_after, (FAILED, NONE)),
    (thread_while_raising, FAILED),
    (lambda: in_a_new_thread(in_block), FAILED),
    (ignored_before_error, NONE),                  # the first filter that matches decides
], ids=["block", "parent-class", "after-block", "inside-then-after", "thread", "thread-own-block", "ignored"])
def test_entropy_failures_follow_the_warning_filters_in_use(layout, expected):
    assert entropy_failures() == NONE
    assert layout() == expected
