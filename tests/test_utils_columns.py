from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from sklearn.model_selection import train_test_split

import zorv_core
from zorv_core.utils import guess_cont_cat_col, split_dataset


def roles(data, names):
    categorical, continuous = guess_cont_cat_col(data, names)
    for array in (categorical, continuous):
        assert isinstance(array, np.ndarray) and array.dtype.kind == "U"
    return sorted(categorical.tolist()), sorted(continuous.tolist())


@pytest.mark.parametrize("rows, categorical", [(2000, []), (2001, ["two"])])
def test_cardinality_threshold_is_strict(rows, categorical):
    frame = pd.DataFrame({"two": np.arange(rows, dtype="int64") % 2, "many": np.arange(rows, dtype="float64")})
    assert roles(frame, frame.columns) == (categorical, sorted({"two", "many"} - set(categorical)))


def test_distinct_values_are_counted_as_unique_counts_them():
    # Missing values count once and -0.0 equals 0.0: two values in 2500 rows, below the
    # threshold; counting three would not be.
    values = np.full(2500, np.nan)
    values[:3] = [0.0, -0.0, 0.0]
    frame = pd.DataFrame({"sparse": values, "ints": np.arange(2500) % 3, "big": np.arange(2500.0)})
    assert roles(frame, frame.columns) == (["sparse"], ["big", "ints"])
    assert roles(frame.to_numpy(), ["sparse", "ints", "big"]) == (["sparse"], ["big", "ints"])
    strided = np.column_stack([values, values])[:, 0]
    assert roles(np.column_stack([strided, np.arange(2500.0)]), ["s", "b"]) == (["s"], ["b"])


def test_element_types_decide_small_tables():
    n = 500
    frame = pd.DataFrame({
        "f64": np.tile([0.5, 1.5, 2.5], n)[:n],
        "i16": np.arange(n, dtype="int16"), "i32": np.arange(n, dtype="int32"), "f32": np.arange(n, dtype="float32"),
        "i8": np.arange(n, dtype="int8"), "u8": np.arange(n, dtype="uint8"), "u64": np.arange(n, dtype="uint64"),
        "flag": np.arange(n) % 2 == 0, "text": [f"t{i}" for i in range(n)],
        "cat": pd.Categorical(np.arange(n) % 3), "when": pd.date_range("2020-01-01", periods=n),
        # pandas' nullable numbers and columns of Python numbers count as the NumPy type they
        # stand for: Int64 as int64, UInt8 as uint8 (not on the list), Decimal values as floats.
        "nullable": pd.array(np.arange(n), dtype="Int64"), "nullable_gaps": pd.array(np.where(np.arange(n) % 7 == 0, None, np.arange(n)), dtype="Int64"),
        "nullable_float": pd.array(np.arange(n) / 2, dtype="Float64"), "nullable_u8": pd.array(np.arange(n) % 250, dtype="UInt8"),
        "nullable_bool": pd.array(np.arange(n) % 2 == 0, dtype="boolean"),
        "objects": np.arange(n).astype(object), "decimals": [Decimal(i) / 4 for i in range(n)],
        "object_mixed": np.array([i if i % 2 else f"t{i}" for i in range(n)], dtype=object),
        # Arrow's columns (parquet, read_sql with dtype_backend="pyarrow"): decimals as Decimal values.
        "arrow_int": pd.array(np.arange(n), dtype="int64[pyarrow]"),
        "arrow_decimal": pd.array([Decimal(i) / 4 for i in range(n)], dtype=pd.ArrowDtype(pa.decimal128(12, 2))),
        "arrow_decimal256": pd.array([Decimal(i) / 4 for i in range(n)], dtype=pd.ArrowDtype(pa.decimal256(40, 2))),
        "arrow_text": pd.array([f"t{i}" for i in range(n)], dtype=pd.ArrowDtype(pa.string())),
        "arrow_bool": pd.array(np.arange(n) % 2 == 0, dtype="bool[pyarrow]"),
    })
    categorical, continuous = roles(frame, frame.columns)
    assert continuous == ["arrow_decimal", "arrow_decimal256", "arrow_int", "decimals", "f32", "f64", "i16", "i32",
                          "nullable", "nullable_float", "nullable_gaps", "objects"]
    assert categorical == sorted(set(frame.columns) - set(continuous))


def test_arrays_use_names_by_position_and_their_element_type():
    data = np.column_stack([np.full(5000, 3.0), np.arange(5000.0), np.arange(5000.0) * 2])
    names = ["constant", "a", "b"]
    assert roles(data, names) == (["constant"], ["a", "b"])
    assert roles(data.astype(object), names) == (["a", "b", "constant"], [])


def test_other_tables_are_not_examined():
    assert roles([[1, "x"], [2, "y"]], ["n", "s"]) == ([], ["n", "s"])


def test_a_constant_text_column_is_listed_once_and_names_become_text():
    frame = pd.DataFrame({3: ["same"] * 1500, 4: np.arange(1500.0)})
    categorical, continuous = guess_cont_cat_col(data=frame, names_col=[3, 4])
    assert categorical.tolist() == ["3"] and continuous.tolist() == ["4"]


def test_roles_follow_the_order_of_the_columns():
    frame = pd.DataFrame({c: ["t"] * 3 if c in "zb" else [1.0, 2.0, 3.0] for c in "zyxba"})
    categorical, continuous = guess_cont_cat_col(frame, frame.columns)
    assert categorical.tolist() == ["z", "b"] and continuous.tolist() == ["y", "x", "a"]


@pytest.mark.parametrize("data, names, error", [
    (pd.DataFrame({"a": [1.0, 2.0]}), None, TypeError),           # names are required after all
    (pd.DataFrame({"a": pd.Series([], dtype=float)}), ["a"], ZeroDivisionError),
    (np.empty((0, 2)), ["a", "b"], ZeroDivisionError),
    (np.arange(3.0), ["a"], IndexError),                          # one dimension: no column count
    (np.zeros((1500, 2)), ["a"], IndexError),                     # a constant column without a name
])
def test_guessing_errors(data, names, error):
    with pytest.raises(error):
        guess_cont_cat_col(data, names)


def as_sets(parts):
    return [set(part) for part in parts]


@pytest.mark.parametrize("rows, splits, seed", [
    (10, [0.6, 0.2, 0.2], 2), (10, (0.0, 0.25, 0.3), 7), (1000, [0.6, 0.2, 0.2], 2), (37, [0.5, 0.1, 0.4], 0),
])
def test_split_is_the_two_step_train_test_split(rows, splits, seed):
    parts = split_dataset(np.zeros((rows, 2)), splits, seed)
    rest, test = train_test_split(range(rows), test_size=splits[2], random_state=seed)
    train, valid = train_test_split(rest, test_size=splits[1] / (1 - splits[2]), random_state=seed)
    assert parts == (tuple(train), tuple(valid), tuple(test))
    assert all(type(p) is int for part in parts for p in part)
    assert sorted(p for part in parts for p in part) == list(range(rows))
    assert split_dataset(df=list(range(rows)), splits=splits, random_seed=seed) == parts


def test_training_share_is_never_read():
    assert split_dataset(range(10), [0.0, 0.2, 0.2], 2) == split_dataset(range(10), [0.6, 0.2, 0.2], 2)
    # Further keywords are accepted and ignored.
    assert split_dataset(range(10), [0.6, 0.2, 0.2], 2, stratify=[0, 1] * 5) == split_dataset(range(10), [0.6, 0.2, 0.2], 2)


@pytest.mark.parametrize("zero", [0, 0.0])
def test_zero_test_share_holds_out_the_last_row(zero):
    train, valid, test = split_dataset(range(10), [0.7, 0.3, zero], 4)
    assert test == (9,)
    expected_train, expected_valid = train_test_split(range(9), test_size=0.3, random_state=4)
    assert (train, valid) == (tuple(expected_train), tuple(expected_valid))
    assert sorted(train + valid) == list(range(9))


@pytest.mark.parametrize("rows, splits", [
    (1, [0.7, 0.3, 0.0]),      # no row left for training and validation
    (10, [0.6, 0.0, 0.2]),     # an empty validation part
    (10, [0.0, 0.2, 1.0]),     # no row left for training
])
def test_unsplittable_tables_raise_value_errors(rows, splits):
    with pytest.raises(ValueError):
        split_dataset(range(rows), splits, 4)


def test_too_few_shares_is_an_index_error():
    with pytest.raises(IndexError):
        split_dataset(range(10), [0.6, 0.2], 2)


def test_reexported():
    assert zorv_core.guess_cont_cat_col is guess_cont_cat_col and zorv_core.split_dataset is split_dataset
