import math
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

import zorv_core
from zorv_core import metrics

RATE_METRICS = ["accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity",
                "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]
PUBLIC_FUNCTIONS = RATE_METRICS + ["metric_diff", "metric_protected", "predictions_changed",
                                   "individual_fairness", "individual_fairness_cf"]
CALLER_KEYWORDS = ["pred", "label", "protected", "data", "positive_outcome_label",
                   "negative_outcome_label", "privileged", "unprivileged"]


def same(a, b):
    """Equal values, not-a-number included."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b


def ratio(numerator, denominator):
    return numerator / denominator if denominator else math.nan


def reference_rates(pred, label, pos, neg):
    """The rate formulas written with NumPy, for one-dimensional arrays."""
    pred, label = np.asarray(pred), np.asarray(label)
    matches = pred == label
    tpr = ratio(int(np.sum(matches & (label == pos))), int(np.sum(label == pos)))
    tnr = ratio(int(np.sum(matches & (label == neg))), int(np.sum(label == neg)))
    return {
        "accuracy": float(np.round(np.mean(matches), 2)) if len(pred) else math.nan,
        "true_pos_rate": tpr,
        "true_neg_rate": tnr,
        "demographic_parity": ratio(int(np.sum(pred == pos)), len(pred)),
        "equal_odds_tpr": tpr,
        "equal_odds_tnr": tnr,
        "equal_opportunity": tpr,
    }


def all_keywords(pred, label, protected=None, data=None, pos=1, neg=0, priv=None, unpriv=None):
    return dict(pred=pred, label=label, protected=protected, data=data, positive_outcome_label=pos,
                negative_outcome_label=neg, privileged=priv, unprivileged=unpriv)


# Label and prediction values of several kinds: (name, values drawn from, favourable, unfavourable).
VALUE_KINDS = [
    ("int", np.array([0, 1, 2]), 1, 0),
    ("float", np.array([0.0, 1.0, np.nan]), 1.0, 0.0),
    ("int labels, float outcome values", np.array([0, 1, 2]), 1.0, 0.0),
    ("bool", np.array([False, True]), True, False),
    ("bool labels, int outcome values", np.array([False, True]), 1, 0),
    ("str", np.array(["<=50K", ">50K", "?"]), ">50K", "<=50K"),
    ("object", np.array(["no", "yes", 1], dtype=object), "yes", "no"),
    ("int8", np.array([0, 1, 2], dtype=np.int8), 1, 0),
    ("float32", np.array([0.0, 1.0, 0.5], dtype=np.float32), 1.0, 0.0),
]

WRAPPERS = {
    "array": lambda a: a,
    "series": lambda a: pd.Series(a, index=np.arange(len(a)) * 3 + 7),
    "strided": lambda a: np.repeat(a, 2)[::2],
}


def draw(values, size, rng):
    return values[rng.integers(0, len(values), size)]


@pytest.mark.parametrize("size", [0, 1, 57, 5000])
@pytest.mark.parametrize("wrap", WRAPPERS)
@pytest.mark.parametrize("kind, values, pos, neg", VALUE_KINDS, ids=[k[0] for k in VALUE_KINDS])
def test_rate_metrics_match_a_numpy_reference(kind, values, pos, neg, wrap, size):
    rng = np.random.default_rng(size)
    pred, label = draw(values, size, rng), draw(values, size, rng)
    expected = reference_rates(pred, label, pos, neg)
    for name in RATE_METRICS:
        got = getattr(zorv_core, name)(**all_keywords(WRAPPERS[wrap](pred), WRAPPERS[wrap](label), pos=pos, neg=neg))
        assert list(got) == [name]
        assert same(got[name], expected[name]), (name, got, expected[name])


@pytest.mark.parametrize("a, b", [
    (np.array([1], np.int8), np.array([1], np.uint64)),
    (np.array([-1], np.int8), np.array([2**64 - 1], np.uint64)),
    (np.array([2**53 + 1], np.int64), np.array([2**53], np.int64)),
    (np.array([2**53 + 1], np.int64), np.array([2.0**53])),
    (np.array([2**53 + 1], np.uint64), np.array([2**53], np.int64)),
    (np.array([2**63], np.uint64), np.array([-1], np.int64)),
    (np.array([0.1], np.float32), np.array([0.1])),
    (np.array([0.5], np.float32), np.array([0.5])),
    (np.array([3], np.int16), np.array([3.0], np.float32)),
    (np.array([np.nan]), np.array([np.nan])),
    (np.array([True]), np.array([1])),
    (np.array([True]), np.array([1.0])),
    (np.array([1], np.uint32), np.array([1], np.int64)),
    (np.array([5], np.uint8), np.array([5], np.uint64)),
    (np.array([-3], np.int8), np.array([-3], np.int64)),
    (np.array([1]), np.array(["1"])),
    (np.array([1]), np.array([1], dtype=object)),
    (np.array([1.0]), np.array([1], dtype=object)),
])
def test_pairs_compare_with_numpy_equality(a, b):
    # One row each: accuracy is 1.0 exactly when NumPy says the two values are equal.
    assert zorv_core.accuracy(pred=a, label=b)["accuracy"] == float((a == b)[0])


@pytest.mark.parametrize("column, value", [
    (np.array([1, 2, -1], np.int8), 300),
    (np.array([1, 2, -1], np.int8), -1.0),
    (np.array([1, 0], np.uint8), -1),
    (np.array([0.1, 0.2], np.float32), 0.1),
    (np.array([0.1, 0.2], np.float32), np.float64(0.1)),
    (np.array([2**53 + 1, 5], np.int64), float(2**53)),
    (np.array([2**53 + 1, 5], np.int64), 2**53),
    (np.array([2**53 + 1, 5], np.int64), np.uint64(2**53)),
    (np.array([1, 2], np.int64), 2**70),
    (np.array([1, 2, 3]), 1.5),
    (np.array([1.0, np.nan]), np.nan),
    (np.array([True, False, True]), 1),
    (np.array([True, False, True]), 2),
    (np.array([True, False]), np.True_),
    (np.array([1, 2]), "1"),
    (np.array([1, 2]), None),
    (np.array([1, 2], np.int8), np.float16(1.0)),
    (np.array(["a", "b", "a"]), "a"),
    (np.array(["a", 1, None], dtype=object), 1),
])
def test_values_compare_with_numpy_equality(column, value):
    got = zorv_core.demographic_parity(pred=column, positive_outcome_label=value)["demographic_parity"]
    assert got == np.count_nonzero(column == value) / len(column)


@pytest.mark.parametrize("matching, size, expected", [
    (2, 3, 0.67), (3, 3, 1.0), (0, 3, 0.0),
    (5, 8, 0.62), (3, 8, 0.38), (1, 8, 0.12),
    # NumPy's decimal rounding: 0.015 scaled is 1.5, which rounds to 2.
    (3, 200, 0.02),
])
def test_accuracy_rounds_as_numpy_rounds_a_float64(matching, size, expected):
    pred = np.ones(size, dtype=int)
    label = np.r_[np.ones(matching, dtype=int), np.zeros(size - matching, dtype=int)]
    assert zorv_core.accuracy(pred=pred, label=label) == {"accuracy": expected}
    assert expected == np.round(matching / size, 2)


def test_rates_are_not_rounded():
    pred, label = np.array([1, 0, 0]), np.array([1, 1, 1])
    assert zorv_core.true_pos_rate(pred=pred, label=label, positive_outcome_label=1) == {"true_pos_rate": 1 / 3}


def test_accuracy_takes_plain_sequences():
    assert zorv_core.accuracy([1, 0, 1], [1, 1, 1]) == {"accuracy": 0.67}


def test_the_true_rates_count_only_rows_with_that_label():
    pred, label = np.array([1, 0, 1, 0]), np.array([1, 1, 0, 0])
    assert zorv_core.true_pos_rate(pred, label, 1) == {"true_pos_rate": 0.5}
    assert zorv_core.true_neg_rate(pred, label, 0) == {"true_neg_rate": 0.5}
    assert zorv_core.equal_opportunity(pred, label, 1) == {"equal_opportunity": 0.5}
    assert zorv_core.equal_odds_tnr(pred, label, 0) == {"equal_odds_tnr": 0.5}


@pytest.mark.parametrize("call", [
    lambda: zorv_core.true_pos_rate(pred=np.array([1, 0]), label=np.array([0, 0]), positive_outcome_label=1),
    lambda: zorv_core.equal_odds_tpr(pred=np.array([1, 0]), label=np.array([0, 0]), positive_outcome_label=1),
    lambda: zorv_core.true_neg_rate(pred=np.array([1, 0]), label=np.array([1, 1]), negative_outcome_label=0),
    lambda: zorv_core.demographic_parity(pred=np.array([]), positive_outcome_label=1),
    lambda: zorv_core.accuracy(pred=[], label=[]),
])
def test_a_zero_denominator_gives_nan(call):
    (value,) = call().values()
    assert math.isnan(value)


def test_comparisons_that_do_not_give_one_boolean_per_row_behave_as_numpy_says():
    # Broadcasting a one-element label and a two-dimensional accuracy follow NumPy.
    pred = np.array([1, 0, 1, 1])
    assert zorv_core.true_pos_rate(pred=pred, label=np.array([1]), positive_outcome_label=1) == {"true_pos_rate": 3.0}
    assert zorv_core.accuracy(pred=[[1, 0], [1, 1]], label=[[1, 1], [1, 1]]) == {"accuracy": 0.75}
    # Plain lists compare as whole objects, which cannot be counted.
    with pytest.raises(TypeError):
        zorv_core.true_pos_rate(pred=[1, 0], label=[1, 1], positive_outcome_label=1)
    # pandas refuses Series on different indexes.
    with pytest.raises(ValueError):
        zorv_core.true_pos_rate(pred=pd.Series([1, 0]), label=pd.Series([1, 0], index=[5, 6]),
                                positive_outcome_label=1)
    with pytest.raises(ValueError):
        zorv_core.accuracy(pred=np.array([1, 0, 1]), label=np.array([1, 0]))


def test_nullable_and_categorical_pandas_columns():
    pred = pd.Series([1, 0, 0, 1], dtype="Int64")
    assert zorv_core.demographic_parity(pred=pred, positive_outcome_label=1) == {"demographic_parity": 0.5}
    # A missing value compares as missing, and pandas carries that into the count.
    with_missing = pd.Series([1, 0, None, 1], dtype="Int64")
    assert zorv_core.demographic_parity(pred=with_missing, positive_outcome_label=1)["demographic_parity"] is pd.NA
    label = pd.Series(["yes", "no", "yes", "yes"], dtype="category")
    assert zorv_core.true_pos_rate(pred=pd.Series(["yes", "no", "no", "yes"], dtype="category"), label=label,
                                   positive_outcome_label="yes") == {"true_pos_rate": 2 / 3}


# --- the calling convention ---------------------------------------------------------------

DECLARED = {
    "accuracy": ["pred", "label"],
    "true_pos_rate": ["pred", "label", "positive_outcome_label"],
    "true_neg_rate": ["pred", "label", "negative_outcome_label"],
    "demographic_parity": ["pred", "positive_outcome_label"],
    "equal_odds_tpr": ["pred", "label", "positive_outcome_label"],
    "equal_odds_tnr": ["pred", "label", "negative_outcome_label"],
    "equal_opportunity": ["pred", "label", "positive_outcome_label"],
}


@pytest.mark.parametrize("name", RATE_METRICS)
def test_rate_metrics_ignore_undeclared_keywords_and_refuse_extra_positions(name):
    fn = getattr(zorv_core, name)
    full = all_keywords(np.array([1, 0, 1, 1]), np.array([1, 1, 0, 1]), np.array([0, 0, 1, 1]), np.ones((4, 2)),
                        priv=1, unpriv=0)
    declared = {k: full[k] for k in DECLARED[name]}
    assert fn(**full, something_else=3) == fn(**declared)
    assert fn(*declared.values()) == fn(**declared)
    with pytest.raises(TypeError):
        fn(*declared.values(), 1)


def test_group_functions_accept_and_ignore_extra_arguments():
    pred, label, prot = np.array([1, 0, 1, 0]), np.array([1, 1, 0, 0]), np.array([1, 1, 0, 0])
    args = (zorv_core.accuracy, pred, label, prot, None, 1, 0, 1, 0)
    assert zorv_core.metric_diff(*args, "extra", other=1) == zorv_core.metric_diff(*args)
    assert zorv_core.metric_protected(*args, "extra", other=1) == zorv_core.metric_protected(*args)
    with pytest.raises(TypeError):
        zorv_core.metric_protected()
    with pytest.raises(AttributeError):
        zorv_core.metric_diff(pred=pred)
    with pytest.raises(TypeError):
        zorv_core.predictions_changed(pred, pred, 1, 0, extra=1)


HELP_TEXTS = {
    "accuracy": "Accuracy = nr of correct predictions/ nr of predictions",
    "true_pos_rate": "True Positive Rate = all correctly predicted Positive outcome labels /\n"
                     "all Positive outcome labels",
    "true_neg_rate": "True Negative Rate = all correctly predicted Negative outcome labels /\n"
                     "all Negative outcome labels",
    "demographic_parity": "Demographic parity = nr of predicted positive labels /\nnr of predictions",
    "equal_odds_tpr": "Equal odds metric asks that both the true_pos_rate and true_neg_rate\nare equal\n"
                      "This function computes the true_pos_rate",
    "equal_odds_tnr": "Equal odds metric asks that both the true_pos_rate and true_neg_rate\nare equal\n"
                      "This function computes the true_neg_rate",
    "equal_opportunity": "Equal opportunity metric is the same as true_pos_rate",
}


@pytest.mark.parametrize("name", PUBLIC_FUNCTIONS)
def test_functions_keep_their_name_and_pickle_by_reference(name):
    fn = getattr(zorv_core, name)
    assert fn is getattr(metrics, name)
    assert fn.__name__ == name and fn.__module__ == "zorv_core.metrics"
    assert pickle.loads(pickle.dumps(fn)) is fn
    if name in HELP_TEXTS:
        assert fn.__doc__ == HELP_TEXTS[name]


def test_a_list_of_metrics_pickles():
    held = [zorv_core.accuracy, zorv_core.true_pos_rate, zorv_core.metric_diff]
    assert pickle.loads(pickle.dumps(held)) == held


def test_metric_labels():
    assert list(metrics.METRIC_LABELS.items()) == [
        ("accuracy", "Accuracy"), ("true_pos_rate", "True Positive Rate"),
        ("true_neg_rate", "True Negative Rate"), ("demographic_parity", "Demographic Parity"),
        ("equal_odds_tpr", "Equal Odds TPR"), ("equal_odds_tnr", "Equal Odds TNR"),
        ("equal_opportunity", "Equal Opportunity"),
    ]
    assert "METRIC_LABELS" not in zorv_core.__all__


# --- group comparison -----------------------------------------------------------------------

# Protected values of several kinds: (values drawn from, privileged, unprivileged).
GROUP_KINDS = [
    (np.array([0, 1, 2]), 1, 0),
    (np.array([0.0, 1.0, np.nan]), 1.0, 0),
    (np.array(["Male", "Female", "?"]), "Male", "Female"),
    (np.array(["Male", "Female", None], dtype=object), "Male", "Female"),
    (np.array([True, False]), True, False),
    (np.array([0, 1]), 1, 5),  # an unprivileged value no row has: an empty group
]


def reference_groups(pred, label, protected, priv, unpriv, pos, neg):
    pred, label, protected = (np.asarray(v) for v in (pred, label, protected))
    groups = [reference_rates(pred[protected == g], label[protected == g], pos, neg) for g in (priv, unpriv)]
    return {name: (groups[0][name], groups[1][name]) for name in RATE_METRICS}


def reference_diff(privileged, unprivileged):
    return math.nan if unprivileged == 0 else privileged - unprivileged


# Size 6 leaves small groups, whose rates are often exactly 0.
@pytest.mark.parametrize("size", [0, 6, 40, 4500])
@pytest.mark.parametrize("series", [False, True])
@pytest.mark.parametrize("values, priv, unpriv", GROUP_KINDS, ids=lambda v: str(getattr(v, "dtype", v)))
def test_group_metrics_match_a_numpy_reference(values, priv, unpriv, series, size):
    rng = np.random.default_rng(size + 1)
    pred, label = rng.integers(0, 2, size), rng.integers(0, 2, size)
    protected = draw(values, size, rng)
    data = rng.normal(size=(size, 2))
    expected = reference_groups(pred, label, protected, priv, unpriv, 1, 0)
    if series:
        index = pd.RangeIndex(100, 100 + size)
        pred, label, protected = (pd.Series(v, index=index) for v in (pred, label, protected))
        data = pd.DataFrame(data, index=index)
    for name in RATE_METRICS:
        kwargs = all_keywords(pred, label, protected, data, 1, 0, priv, unpriv)
        p, u = expected[name]
        got = zorv_core.metric_protected(metric=getattr(zorv_core, name), **kwargs)
        assert list(got) == [name]
        assert got[name][0::2] == ("privileged", "unprivileged")
        assert same(got[name][1], p) and same(got[name][3], u), (name, got, (p, u))
        diff = zorv_core.metric_diff(metric=getattr(zorv_core, name), **kwargs)[name]
        assert same(diff, reference_diff(p, u)), (name, diff, (p, u))


def odd_bytes_as_bool(values, rng):
    """Booleans stored as bytes other than 0 and 1, as a view of other data gives them."""
    values = np.asarray(values, dtype=bool)
    return (values * rng.integers(1, 256, len(values))).astype(np.uint8).view(bool)


@pytest.mark.parametrize("wrap", WRAPPERS)
def test_booleans_of_any_non_zero_byte_count_as_true(wrap):
    wrap = WRAPPERS[wrap]
    rng = np.random.default_rng(3)
    size = 5000
    pred, label, protected = (rng.random(size) < 0.5 for _ in range(3))
    odd = [odd_bytes_as_bool(v, rng) for v in (pred, label, protected)]
    assert (odd[0] == pred).all() and odd[0].view(np.uint8).max() > 1
    expected = reference_rates(pred, label, True, False)
    for name in RATE_METRICS:
        got = getattr(zorv_core, name)(**all_keywords(wrap(odd[0]), wrap(odd[1]), pos=True, neg=False))
        assert same(got[name], expected[name]), name
    expected = reference_groups(pred, label, protected, True, False, True, False)
    for name in RATE_METRICS:
        got = zorv_core.metric_protected(getattr(zorv_core, name), *map(wrap, odd), None, True, False, True, False)
        assert same(got[name][1], expected[name][0]) and same(got[name][3], expected[name][1]), name


def recording_metric(calls, value=0.5):
    def custom(**kwargs):
        calls.append(kwargs)
        return {"custom": value}
    custom.__name__ = "custom"
    return custom


def test_the_metric_is_called_by_keyword_on_each_groups_rows():
    calls = []
    pred, label = np.array([1, 0, 1, 0]), np.array([1, 1, 0, 0])
    protected = np.array(["m", "f", "m", "x"])
    data = pd.DataFrame({"a": [10, 11, 12, 13]})
    zorv_core.metric_protected(recording_metric(calls), pred=pred, label=label, protected=protected, data=data,
                               privileged="m", unprivileged="f", positive_outcome_label=1,
                               negative_outcome_label=0, extra=2)
    privileged, unprivileged = calls
    assert set(privileged) == {"pred", "label", "data", "positive_outcome_label", "negative_outcome_label"}
    assert list(privileged["pred"]) == [1, 1] and list(privileged["label"]) == [1, 0]
    assert list(privileged["data"]["a"]) == [10, 12]
    assert list(unprivileged["pred"]) == [0] and list(unprivileged["data"]["a"]) == [11]

    calls.clear()
    zorv_core.metric_diff(recording_metric(calls), pred=pred, label=label, protected=protected,
                          privileged="m", unprivileged="f")
    assert all("data" not in call for call in calls)


@pytest.mark.parametrize("privileged, unprivileged, expected", [
    (0.5, 0.0, math.nan),  # an unprivileged result of 0 is no difference to report
    (0.5, 0, math.nan),
    (0.5, -0.0, math.nan),
    (0.5, np.float64(0.0), math.nan),
    (0.0, 0.0, math.nan),
    (0.0, 0.5, 0.0 - 0.5),  # a privileged result of 0 is an ordinary difference
    (0.2, 0.5, 0.2 - 0.5),
    (0.8, 0.5, 0.8 - 0.5),
    (math.nan, 0.5, math.nan),
    (0.5, math.nan, math.nan),
])
def test_metric_diff_of_the_two_group_results(privileged, unprivileged, expected):
    values = iter([privileged, unprivileged])

    def custom(**kwargs):
        return {"custom": next(values)}

    got = zorv_core.metric_diff(custom, pred=np.array([1, 0]), label=np.array([1, 0]), protected=np.array([1, 0]),
                                privileged=1, unprivileged=0)
    assert same(got["custom"], expected)


def through_python(metric):
    """The metric behind a function the group comparisons do not know, so each group's rows are
    handed to it instead of being counted."""
    def wrapper(**kwargs):
        return metric(**kwargs)
    wrapper.__name__ = metric.__name__
    return wrapper


# The unprivileged group: one row with the favourable label, predicted unfavourably; the
# privileged group: two favourable rows, one predicted right.
ZERO_RATE_INPUTS = {
    "int arrays": (np.array([1, 0, 0, 0]), np.array([1, 1, 0, 1]), np.array([1, 1, 1, 0]), 1, 0),
    "Series": tuple(pd.Series(v, index=[7, 5, 3, 1]) for v in ([1, 0, 0, 0], [1, 1, 0, 1], [1, 1, 1, 0])) + (1, 0),
    "texts": (np.array([1, 0, 0, 0]), np.array([1, 1, 0, 1]), np.array(["m", "m", "m", "f"]), "m", "f"),
    "objects": (np.array([1, 0, 0, 0], dtype=object), np.array([1, 1, 0, 1], dtype=object),
                np.array(["m", "m", "m", "f"], dtype=object), "m", "f"),
    "lists": ([1, 0, 0, 0], [1, 1, 0, 1], [1, 1, 1, 0], 1, 0),
}


@pytest.mark.parametrize("counted", [True, False], ids=["counted", "called per group"])
@pytest.mark.parametrize("inputs", ZERO_RATE_INPUTS)
@pytest.mark.parametrize("name, privileged", [("true_pos_rate", 0.5), ("equal_opportunity", 0.5),
                                              ("accuracy", 0.67), ("demographic_parity", 1 / 3)])
def test_metric_diff_with_an_unprivileged_rate_of_zero(name, privileged, inputs, counted):
    pred, label, protected, priv, unpriv = ZERO_RATE_INPUTS[inputs]
    metric = getattr(zorv_core, name) if counted else through_python(getattr(zorv_core, name))
    kwargs = dict(pred=pred, label=label, protected=protected, privileged=priv, unprivileged=unpriv,
                  positive_outcome_label=1, negative_outcome_label=0)
    (diff,) = zorv_core.metric_diff(metric, **kwargs).values()
    assert math.isnan(diff)
    assert zorv_core.metric_protected(metric, **kwargs) == {name: ("privileged", privileged, "unprivileged", 0.0)}


def test_accuracy_differences_are_not_rounded():
    pred = np.array([1] * 10 + [1] * 10)
    label = np.array([1] * 7 + [0] * 3 + [1] * 4 + [0] * 6)
    protected = np.array([1] * 10 + [0] * 10)
    got = zorv_core.metric_diff(zorv_core.accuracy, pred=pred, label=label, protected=protected,
                                privileged=1, unprivileged=0)
    assert got == {"accuracy": 0.7 - 0.4} and got["accuracy"] != 0.3


def test_counterfactual_fairness_is_never_evaluated_per_group():
    diff = zorv_core.metric_diff(zorv_core.individual_fairness_cf)["individual_fairness_cf"]
    assert math.isnan(diff)
    (pair,) = zorv_core.metric_protected(zorv_core.individual_fairness_cf).values()
    assert pair[0::2] == ("privileged", "unprivileged") and math.isnan(pair[1]) and math.isnan(pair[3])


def test_group_inputs_that_do_not_line_up_fail_as_pandas_and_numpy_say():
    pred, label = np.array([1, 0, 1]), np.array([1, 1, 0])
    with pytest.raises(IndexError):
        zorv_core.metric_diff(zorv_core.accuracy, pred=pred, label=label, protected=np.array([1, 0, 1, 0]),
                              privileged=1, unprivileged=0)
    with pytest.raises(TypeError):
        zorv_core.metric_diff(zorv_core.demographic_parity, pred=pred, protected=np.array([1, 0, 1]),
                              privileged=1, unprivileged=0, positive_outcome_label=1)
    # A Series mask selects by index label: rows of another index are not the same rows.
    series_protected = pd.Series([1, 0, 1], index=[10, 11, 12])
    with pytest.raises(Exception):
        zorv_core.metric_diff(zorv_core.accuracy, pred=pd.Series(pred), label=pd.Series(label),
                              protected=series_protected, privileged=1, unprivileged=0)


def test_group_rows_follow_the_protected_series_index():
    index = [30, 10, 20]
    pred = pd.Series([1, 0, 0], index=index)
    label = pd.Series([1, 0, 1], index=index)
    protected = pd.Series(["a", "b", "a"], index=index)
    got = zorv_core.metric_protected(zorv_core.accuracy, pred=pred, label=label, protected=protected,
                                     privileged="a", unprivileged="b")
    assert got == {"accuracy": ("privileged", 0.5, "unprivileged", 1.0)}


def test_accuracy_per_group_compares_its_rows_by_position():
    # Predictions as a new Series next to labels that kept their split's index: accuracy
    # compares arrays, so the two indexes never meet.
    pred = pd.Series([1, 0, 1, 1, 0, 0])
    label = pd.Series([1, 1, 0, 1, 0, 1], index=[5, 4, 3, 2, 1, 0])
    protected = np.array(["m", "f", "m", "f", "m", "f"])
    got = zorv_core.metric_protected(zorv_core.accuracy, pred=pred, label=label, protected=protected,
                                     privileged="m", unprivileged="f")
    assert got == {"accuracy": ("privileged", 0.67, "unprivileged", 0.33)}


# --- prediction change ------------------------------------------------------------------------

@pytest.mark.parametrize("predi, predf, pos, neg, expected", [
    ([1, 1, 1, 0, 0], [0, 0, 1, 1, 0], 1, 0, [2, 1, 3, -1, 1]),
    ([2, 1], [1, 1], 1, 0, [0, 0, 0, 1, 0]),
    ([1, 0, 1], [1, 0, 1], 1, 0, [0, 0, 0, 0, 0]),
    (["y", "y", "n"], ["n", "y", "y"], "y", "n", [1, 1, 2, 0, 0]),
    ([True, False], [1.0, 0.0], 1, 0, [0, 0, 0, 0, 0]),
])
@pytest.mark.parametrize("wrap", [np.array, pd.Series, tuple, list], ids=["array", "series", "tuple", "list"])
def test_predictions_changed(predi, predf, pos, neg, expected, wrap):
    got = zorv_core.predictions_changed(predi=wrap(predi), predf=wrap(predf), positive_outcome_label=pos,
                                        negative_outcome_label=neg)
    assert list(got) == ["pos_outcome_changed", "neg_outcome_changed", "all_outcome_changed",
                         "count_all_pos_changed", "count_all_neg_changed"]
    assert list(got.values()) == expected


def test_predictions_changed_pairs_series_rows_by_index_label():
    predi = pd.Series([1, 1, 0, 0], index=[0, 1, 2, 3])
    predf = pd.Series([0, 0, 1, 1], index=[3, 2, 1, 0])
    got = zorv_core.predictions_changed(predi, predf, 1, 0)
    assert list(got.values()) == [0, 0, 0, 0, 0]


def test_predictions_changed_matches_numpy_on_random_data():
    rng = np.random.default_rng(5)
    predi, predf = rng.integers(0, 3, 10_000), rng.integers(0, 3, 10_000).astype(float)
    got = zorv_core.predictions_changed(predi, predf, 1, 0)
    assert got["pos_outcome_changed"] == np.sum((predi == 1) & (predf == 0))
    assert got["neg_outcome_changed"] == np.sum((predi == 0) & (predf == 1))
    assert got["count_all_pos_changed"] == np.sum(predf == 1) - np.sum(predi == 1)
    assert got["count_all_neg_changed"] == np.sum(predf == 0) - np.sum(predi == 0)


# --- individual fairness ----------------------------------------------------------------------

def reference_neighbours(data):
    scaled = StandardScaler().fit(data).transform(data)
    return NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled).kneighbors(scaled)[1]


def reference_individual_fairness(data, pred):
    indices = reference_neighbours(data)
    gaps = np.zeros(len(data))
    for i in range(len(data)):
        gaps[i] = abs(pred[i] - np.mean(pred[indices[i][:5]]))
    return round(1 - np.mean(gaps), 2)


def reference_counterfactual(pred, data, protected, priv, unpriv, pos, neg):
    indices = reference_neighbours(data)
    selected = indices[(pred == neg) & (protected == unpriv)]
    with_counterpart = sum(sum((protected[row] == priv) & (pred[row] == pos)) > 0 for row in selected)
    return round(with_counterpart / len(selected), 2)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("pred_kind", [int, float, bool])
def test_individual_fairness_matches_the_reference(seed, pred_kind):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(60, 3))
    pred = (data[:, 0] + rng.normal(scale=0.7, size=60) > 0).astype(pred_kind)
    got = zorv_core.individual_fairness(data=data, pred=pred, label=pred, protected=None)
    assert got == {"individual_fairness": reference_individual_fairness(data, pred.astype(float))}


def test_individual_fairness_with_object_predictions_and_a_data_frame():
    rng = np.random.default_rng(9)
    data = pd.DataFrame(rng.normal(size=(30, 2)), columns=["a", "b"])
    pred = rng.integers(0, 2, 30)
    expected = {"individual_fairness": reference_individual_fairness(data.to_numpy(), pred)}
    assert zorv_core.individual_fairness(data=data, pred=pred.astype(object)) == expected


def test_individual_fairness_averages_only_the_five_nearest():
    # Row 0 at the origin, four rows near it predicted 0 and five far away predicted 1:
    # row 0's gap is |1 - 1/5| = 0.8 and the far rows do not reach its average.
    data = np.array([[0.0], [1], [1.1], [1.2], [1.3], [50], [50.1], [50.2], [50.3], [50.4]])
    pred = np.array([1, 0, 0, 0, 0, 1, 1, 1, 1, 1])
    assert zorv_core.individual_fairness(data=data, pred=pred) == {
        "individual_fairness": reference_individual_fairness(data, pred)}
    assert zorv_core.individual_fairness(data=data, pred=np.ones(10)) == {"individual_fairness": 1.0}


def test_individual_fairness_needs_ten_rows_and_one_prediction_a_row():
    with pytest.raises(ValueError):
        zorv_core.individual_fairness(data=np.arange(9.0).reshape(9, 1), pred=np.zeros(9))
    with pytest.raises(IndexError):
        zorv_core.individual_fairness(data=np.arange(12.0).reshape(12, 1), pred=np.zeros(11))


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("group_kind", ["int", "str"])
def test_counterfactual_fairness_matches_the_reference(seed, group_kind):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(80, 3))
    pred = rng.integers(0, 2, 80)
    protected = rng.integers(0, 2, 80)
    priv, unpriv = 1, 0
    if group_kind == "str":
        protected, priv, unpriv = np.where(protected == 1, "Male", "Female"), "Male", "Female"
    expected = reference_counterfactual(pred, data, protected, priv, unpriv, 1, 0)
    got = zorv_core.individual_fairness_cf(**all_keywords(pred, pred, protected, data, 1, 0, priv, unpriv))
    assert got == {"individual_fairness_cf": expected}


def line_of_rows(target_place):
    """Eleven rows on a line: row 0 is the only unprivileged row predicted unfavourably,
    the only privileged row predicted favourably stands `target_place` rows away."""
    data = np.arange(11.0).reshape(11, 1)
    pred = np.zeros(11, dtype=int)
    protected = np.ones(11, dtype=int)
    protected[0] = 0
    pred[target_place] = 1
    return dict(pred=pred, data=data, protected=protected, privileged=1, unprivileged=0,
                positive_outcome_label=1, negative_outcome_label=0)


@pytest.mark.parametrize("place, expected", [(1, 1.0), (9, 1.0), (10, 0.0)])
def test_a_counterpart_counts_among_the_ten_nearest_rows_only(place, expected):
    assert zorv_core.individual_fairness_cf(**line_of_rows(place)) == {"individual_fairness_cf": expected}


def test_counterfactual_fairness_rounds_the_share():
    # Eight selected rows on the left, each with its own counterpart candidates far apart.
    for with_counterpart, expected in [(1, 0.12), (3, 0.38)]:
        blocks, pred, protected = [], [], []
        for row in range(8):
            blocks.append(np.full((10, 1), row * 100.0) + np.arange(10).reshape(10, 1))
            has = row < with_counterpart
            pred += [0] + [1 if has else 0] * 9
            protected += [0] + [1] * 9
        got = zorv_core.individual_fairness_cf(pred=np.array(pred), data=np.vstack(blocks),
                                               protected=np.array(protected), privileged=1, unprivileged=0,
                                               positive_outcome_label=1, negative_outcome_label=0)
        assert got == {"individual_fairness_cf": expected}


def test_counterfactual_fairness_without_selected_rows_is_nan():
    # A fair model that never predicts the unfavourable outcome for the unprivileged group.
    kwargs = line_of_rows(3)
    kwargs["pred"] = np.ones(11, dtype=int)
    (value,) = zorv_core.individual_fairness_cf(**kwargs).values()
    assert math.isnan(value)


def test_counterfactual_fairness_needs_ten_rows_and_aligned_vectors():
    kwargs = line_of_rows(3)
    with pytest.raises(ValueError):
        zorv_core.individual_fairness_cf(**{**kwargs, "data": kwargs["data"][:9], "pred": kwargs["pred"][:9],
                                            "protected": kwargs["protected"][:9]})
    with pytest.raises(IndexError):
        zorv_core.individual_fairness_cf(**{**kwargs, "pred": kwargs["pred"][:10]})


def test_individual_fairness_per_group():
    rng = np.random.default_rng(3)
    data = rng.normal(size=(40, 2))
    pred = rng.integers(0, 2, 40)
    protected = np.r_[np.ones(20, dtype=int), np.zeros(20, dtype=int)]
    got = zorv_core.metric_protected(zorv_core.individual_fairness, pred=pred, label=pred, protected=protected,
                                     data=data, privileged=1, unprivileged=0)
    assert got == {"individual_fairness": (
        "privileged", reference_individual_fairness(data[:20], pred[:20]),
        "unprivileged", reference_individual_fairness(data[20:], pred[20:]))}


@pytest.mark.parametrize("name", RATE_METRICS)
@pytest.mark.parametrize("function", ["metric_diff", "metric_protected"])
def test_group_functions_take_plain_lists_as_arrays(function, name):
    pred, label, protected = [1, 0, 1, 1, 0, 1], [1, 0, 0, 1, 1, 1], [1, 1, 0, 0, 1, 0]
    data = [[i, -i] for i in range(6)]
    metric = getattr(zorv_core, name)
    as_lists = getattr(zorv_core, function)(metric, pred, label, protected, data, 1, 0, 1, 0)
    as_arrays = getattr(zorv_core, function)(metric, *map(np.array, (pred, label, protected, data)), 1, 0, 1, 0)
    assert repr(as_lists) == repr(as_arrays)
    assert repr(getattr(zorv_core, function)(metric, pred, label, tuple(protected), None, 1, 0, 1, 0)) == repr(as_arrays)


NULLABLE_WITH_NA = pd.array([1, None, 0, 1], dtype="Int64")
ROWS_2D = np.array([[1, 0, 1, 1], [1, 0, 1, 1]])


@pytest.mark.parametrize("name, label, error, text", [
    ("true_pos_rate", NULLABLE_WITH_NA, TypeError, "boolean value of NA is ambiguous"),
    ("true_neg_rate", pd.Series(NULLABLE_WITH_NA), TypeError, "boolean value of NA is ambiguous"),
    ("equal_opportunity", ROWS_2D, ValueError, "The truth value of an array with more than one element is ambiguous"),
])
def test_inputs_the_formulas_cannot_count_raise_pythons_own_errors(name, label, error, text):
    pred = np.array([1, 0, 1, 1])
    with pytest.raises(error, match=text):
        getattr(zorv_core, name)(pred=pred, label=label, positive_outcome_label=1, negative_outcome_label=0)
