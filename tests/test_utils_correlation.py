import math

import numpy as np
import pandas as pd
import pytest

import zorv_core
from zorv_core.utils import abscorrcoef, flag_biased_groups, safecorrcoef

NAN = float("nan")


@pytest.mark.parametrize("x, y", [
    ([1, 1, 1], [1, 2, 3]),                  # constant x
    ([1, 2, 3], [1, 1, 1]),                  # constant y
    ([], []),
    ([5], [7]),
    ([1, NAN, 3], [1, 2, 3]),                # a missing value makes r undefined
    ([1, 2, 3], [4, NAN, 6]),
    ([NAN, NAN, NAN], [1, 2, 3]),            # all missing values count as one value
    ([0.0, -0.0, 0.0], [1, 2, 3]),           # -0.0 equals 0.0
    ([1, 1], ["a", "b"]),                    # x is tested first: y is never looked at
    ([1, 2, np.inf], [1, 2, 3]),
])
def test_guarded_cases_give_plain_zero(x, y):
    for function in (abscorrcoef, safecorrcoef):
        result = function(x, y)
        assert result == 0.0 and type(result) is float


def test_sign_and_absolute_value():
    assert safecorrcoef([1, 2, 3], [3, 2, 1]) == -1.0
    assert abscorrcoef([1, 2, 3], [3, 2, 1]) == 1.0
    assert safecorrcoef(x=[1, 2, 3], y=[2, 4, 7]) == np.corrcoef([1, 2, 3], [2, 4, 7])[0, 1]
    # NumPy's arithmetic reaches exactly -1 here; a textbook formula stops one bit short.
    assert safecorrcoef([0., 0., 2.], [1, 1, 0]) == -1.0


RNG = np.random.default_rng(7)
DTYPES = ["float64", "float32", "int64", "int32", "int16", "int8", "uint8", "uint16", "uint32", "uint64", "bool"]


def random_column(dtype, n):
    if dtype == "bool":
        return RNG.random(n) < 0.3
    if dtype.startswith("float"):
        return (RNG.normal(size=n) * 50 + 1e3).astype(dtype)
    info = np.iinfo(dtype)
    return RNG.integers(max(info.min, -1000), min(info.max, 1000), size=n, endpoint=True).astype(dtype)


@pytest.mark.parametrize("x_type", DTYPES)
@pytest.mark.parametrize("y_type", ["float64", "int64", "bool", "float32"])
def test_agrees_with_numpy_on_random_typed_columns(x_type, y_type):
    for n in (2, 3, 17, 1000, 50_001):
        x = random_column(x_type, n)
        y = random_column(y_type, n)
        if y_type == "float64":
            y = y + x.astype(float) * 0.7     # a real correlation, not just noise
        with np.errstate(invalid="ignore", divide="ignore"):
            expected = np.corrcoef(x, y)[0, 1]
        if len(np.unique(x)) < 2 or len(np.unique(y)) < 2 or np.isnan(expected):
            expected = 0.0
        assert safecorrcoef(x, y) == expected
        assert abscorrcoef(x, y) == abs(expected)


def test_agrees_with_numpy_on_badly_conditioned_data():
    # Large means and a small spread: a one-pass formula loses every digit here.
    x = 1e9 + RNG.normal(size=10_000)
    y = 1e9 + x * 1e-3 + RNG.normal(size=10_000)
    assert safecorrcoef(x, y) == np.corrcoef(x, y)[0, 1]


def random_small_pair(rng):
    n = int(rng.integers(2, 40)) if rng.random() < 0.8 else int(rng.integers(40, 2000))
    kind = rng.integers(0, 4)
    if kind == 0:       # few levels, as codes and flags are: exact +-1 and ties are common
        return rng.integers(0, 3, n).astype(float), rng.integers(0, 2, n)
    if kind == 1:
        x = rng.integers(0, 5, n)
        return x, (x > 2)
    if kind == 2:
        x = rng.random(n) * 1e4
        return x, x * 0.25 + rng.random(n)
    return rng.normal(size=n), rng.normal(size=n).astype(np.float32)


def test_bit_for_bit_numpys_coefficient_on_many_random_inputs():
    rng = np.random.default_rng(12)
    # Around 800 rows the co-moments are summed in two blocks, past 768 in blocks of 384.
    sizes = [2, 3, 5, 383, 384, 385, 767, 768, 769, 1153, 10_007]
    pairs = [random_small_pair(rng) for _ in range(3000)]
    pairs += [(rng.normal(size=n) + 3, rng.normal(size=n)) for n in sizes]
    mismatches = []
    for x, y in pairs:
        with np.errstate(invalid="ignore", divide="ignore"):
            expected = np.corrcoef(x, y)[0, 1]
        if len(np.unique(x)) < 2 or len(np.unique(y)) < 2 or np.isnan(expected):
            expected = 0.0
        if safecorrcoef(x, y) != expected:
            mismatches.append((len(x), safecorrcoef(x, y), expected))
    assert mismatches == []


@pytest.mark.parametrize("make", [
    pytest.param(lambda x, y: (x.tolist(), y.tolist()), id="lists"),
    pytest.param(lambda x, y: (pd.Series(x), pd.Series(y)), id="series"),
    pytest.param(lambda x, y: (np.column_stack([x, y])[:, 0], np.column_stack([x, y])[:, 1]), id="strided"),
    pytest.param(lambda x, y: (x[::-1], y[::-1]), id="reversed"),
    pytest.param(lambda x, y: (x.astype(object), y), id="object"),
    pytest.param(lambda x, y: (x.astype(object), y.astype(int).astype(object)), id="objects-of-mixed-numbers"),
    pytest.param(lambda x, y: (x.astype(np.float16), y), id="half"),
    pytest.param(lambda x, y: (x.astype(">f8"), y), id="big-endian"),
    pytest.param(lambda x, y: (np.ma.masked_array(x), y), id="masked"),
    pytest.param(lambda x, y: (pd.Series(x).astype("Float64"), y), id="nullable"),
    pytest.param(lambda x, y: (pd.DataFrame({"a": x, "b": y}).iloc[::2, 0], y[::2]), id="frame-rows"),
])
def test_every_input_form_gives_numpys_coefficient(make):
    base_x = RNG.normal(size=301)
    base_y = base_x + RNG.normal(size=301)
    x, y = make(base_x, base_y)
    expected = np.corrcoef(np.asarray(x, dtype=float), np.asarray(y, dtype=float))[0, 1]
    assert safecorrcoef(x, y) == expected


def test_texts_reach_numpys_own_error():
    assert safecorrcoef(np.array(["a", "a"], dtype=object), [1.0, 2.0]) == 0.0
    with pytest.raises(TypeError):
        safecorrcoef(np.array(["a", "b", "c"], dtype=object), [1.0, 2.0, 4.0])


def test_different_lengths_raise_numpys_error():
    with pytest.raises(ValueError):
        safecorrcoef(np.arange(5.0), np.arange(4.0))
    # ...unless a guard answers first.
    assert abscorrcoef(np.ones(5), np.arange(4.0)) == 0.0


def test_inputs_are_not_changed():
    x = np.array([3.0, 1.0, 2.0])
    y = np.array([1.0, 5.0, 2.0])
    safecorrcoef(x, y)
    assert x.tolist() == [3.0, 1.0, 2.0] and y.tolist() == [1.0, 5.0, 2.0]


def test_no_help_texts_and_reexported():
    assert abscorrcoef.__doc__ is None and safecorrcoef.__doc__ is None
    assert zorv_core.abscorrcoef is abscorrcoef and zorv_core.safecorrcoef is safecorrcoef


@pytest.mark.parametrize("groups, cutoff, expected", [
    ({"a": 5, "b": NAN, "c": 3, "d": -1, "e": 2}, 0.4, ["a"]),
    ({"a": 5, "b": NAN, "c": 3, "d": -1, "e": 2}, 1.0, ["a", "c", "e"]),
    ({"a": 5, "b": 4}, 0.4, []),                       # 0.4 of 2 groups is none
    ({"a": 5, "b": 4, "c": 3}, 0.4, ["a"]),
    ({"p": 2, "q": 2, "r": 1}, 0.5, ["p"]),            # ties keep the map's order
    ({"q": 2, "p": 2, "r": 1}, 0.5, ["q"]),
    ({"a": 0, "b": -1, "c": 0.0}, 1.0, []),
    ({}, 1.0, []),
    ({"a": NAN, "b": np.float64("nan")}, 1.0, []),
    ({"a": 1, "b": 3, "c": -2}, 5.0, ["b", "a"]),     # more than every group: every positive one
    ({"a": 1, "b": 3, "c": -2}, 1e30, ["b", "a"]),    # a count beyond any machine integer
    ({"a": 1, "b": 3}, -1.0, []),
    ({1: np.float32(0.5), 2: True, 3: 0.25}, 1.0, [2, 1, 3]),  # numbers of any kind
])
def test_flag_biased_groups(groups, cutoff, expected):
    before = dict(groups)
    assert flag_biased_groups(groups, cutoff) == expected
    assert flag_biased_groups(metric_group=groups, cutoff=cutoff) == expected
    assert list(groups) == list(before)


def test_flag_biased_groups_rejects_values_that_are_not_numbers():
    with pytest.raises(TypeError):
        flag_biased_groups({"a": 1, "b": None}, 1.0)
    with pytest.raises(TypeError):
        flag_biased_groups({"a": "high"}, 1.0)


def test_flag_biased_groups_reads_any_mapping():
    series = pd.Series({"x": 0.3, "y": 0.9, "z": math.nan})
    assert flag_biased_groups(series, 1.0) == ["y", "x"]
    assert "segment labels or group identifiers" in flag_biased_groups.__doc__
