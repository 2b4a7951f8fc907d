"""The loader with the kinds of tables users bring: columns without values, all-numeric tables,
texts without encoding, bias values longer than a column's values."""
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer

from zorv_core.biasparams import BiasParams
from zorv_core.dataset_loader import DatasetLoader, dataset_loader_from_pandas
from zorv_core.transforms import ConvertUnknownToNaN, Dropna, EncodeLabels
from conftest import floats_holding_nan

README_TRANSFORMS = [ConvertUnknownToNaN, Dropna, EncodeLabels]
PARAMS = BiasParams("sex", "male single", "female", "yes", "no")


def people(rows=12, **extra):
    frame = pd.DataFrame({
        "sex": ["male single", "female", "female"] * (rows // 3),
        "age": np.arange(rows, dtype=float) + 20,
        "y": ["yes", "no"] * (rows // 2),
    })
    return frame.assign(**extra)


def load(frame, params=PARAMS, **kwargs):
    kwargs.setdefault("transforms", README_TRANSFORMS)
    return dataset_loader_from_pandas(frame, label="y", bias_params=params, **kwargs)


@pytest.mark.parametrize("frame, message", [
    pytest.param(people(violent_recid=np.nan),
                 "^Dropna left none of the table's 12 rows. The column 'violent_recid' holds no value at all, "
                 "so every row misses a value: drop it or fill its missing values before loading the table.$",
                 id="one-empty-column"),
    pytest.param(people(a=None, b="?"),
                 "^Dropna left none of the table's 12 rows. The columns 'a', 'b' hold no value at all, "
                 "so every row misses a value: drop them or fill their missing values",
                 id="two-empty-columns-one-of-unknown-markers"),
    pytest.param(people(a=[np.nan, 1.0] * 6, b=[2.0, np.nan] * 6, c=[np.nan, 1.0, 1.0] * 4),
                 "^Dropna left none of the table's 12 rows. No column of the table is entirely missing; the columns "
                 "with the most missing values are 'a' \\(50.0%\\), 'b' \\(50.0%\\), 'c' \\(33.3%\\): drop or fill "
                 "them before loading the table.$",
                 id="every-row-misses-some-value"),
    pytest.param(people(ratio=floats_holding_nan([np.nan] * 12, "arrow")),
                 "^Dropna left none of the table's 12 rows. The column 'ratio' holds no value at all, "
                 "so every row misses a value: drop it or fill its missing values before loading the table.$",
                 id="an-arrow-column-of-nan"),
])
def test_a_transform_that_leaves_no_rows_says_why(frame, message):
    with pytest.raises(ValueError, match=message):
        load(frame)


def test_an_array_that_loses_every_row_names_the_columns_by_names_col():
    matrix = np.column_stack([np.arange(6.0) % 2, np.full(6, np.nan), np.arange(6.0) % 2])
    with pytest.raises(ValueError, match="^Dropna left none of the table's 6 rows. The column 'gap' holds"):
        DatasetLoader(matrix, "y", ["p", "gap", "y"], None, None, BiasParams("p", 0, 1, 1, 0), transforms=[Dropna])


def test_an_empty_column_dropped_first_loads():
    frame = people(violent_recid=np.nan)
    loader = load(frame.drop(columns="violent_recid"))
    assert len(loader.initial_dataset.x_train) + len(loader.initial_dataset.x_valid) + len(loader.test_data[0]) == 12


@pytest.mark.parametrize("values, privileged, unprivileged, listed", [
    (["m", "f"], "male", "f", "'f', 'm'"),          # "male" was cut to "m" and coded as "m"
    (["ab", "cd"], "abc", "cd", "'ab', 'cd'"),      # "abc" was cut to "ab"
    (["1", "2"], 12, 2, "'1', '2'"),                # the text "12" was cut to "1"
])
def test_a_bias_value_is_encoded_whole_or_refused(values, privileged, unprivileged, listed):
    frame = pd.DataFrame({"g": values * 5, "x": np.arange(10.0), "y": ["yes", "no"] * 5})
    params = BiasParams("g", privileged, unprivileged, "yes", "no")
    with pytest.raises(ValueError, match=f"^The privileged value {privileged!r} of bias_params is not among "
                                         f"the 2 values of the column 'g': {listed}$"):
        load(frame, params, cat_col=["g", "y"], cont_col=["x"])


def test_a_bias_value_longer_than_the_other_values_is_encoded():
    frame = pd.DataFrame({"g": ["m", "f", "male single"] * 4, "x": np.arange(12.0), "y": ["yes", "no"] * 6})
    loader = load(frame, BiasParams("g", "male single", "f", "yes", "no"), cat_col=["g", "y"], cont_col=["x"])
    encoder = loader.encoder["g"]
    assert encoder.inverse_transform([loader.bias_params.privileged]).tolist() == ["male single"]
    assert encoder.inverse_transform([loader.bias_params.unprivileged]).tolist() == ["f"]
    assert type(loader.bias_params.privileged) is np.int64


def breast_cancer():
    frame = load_breast_cancer(as_frame=True).frame
    return frame.assign(group=(frame["mean radius"] > 14).astype(int))


def test_a_numeric_table_loads_through_the_readme_transforms():
    frame = breast_cancer()
    params = BiasParams("group", 1, 0, 1, 0)
    loader = dataset_loader_from_pandas(frame, label="target", bias_params=params, transforms=README_TRANSFORMS)
    plain = dataset_loader_from_pandas(frame, label="target", bias_params=params)
    assert loader.encoder == {} and loader.bias_params == params
    for name in ["x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"]:
        assert np.array_equal(getattr(loader.initial_dataset, name), getattr(plain.initial_dataset, name))
    for ours, theirs in zip(loader.test_data, plain.test_data):
        assert np.array_equal(ours, theirs)


def text_warnings(frame, params=PARAMS, **kwargs):
    kwargs.setdefault("transforms", None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        load(frame, params, **kwargs)
    return [str(w.message) for w in caught if issubclass(w.category, UserWarning) and not gaps_warning(w)]


def gaps_warning(caught):
    return str(caught.message).startswith("Feature columns that still hold missing values")


HINT = "Add EncodeLabels to the transforms, or encode them before loading."
NUMERIC = BiasParams("sex", 1, 0, 1, 0)


def numeric_people(**extra):
    return pd.DataFrame({"sex": [1, 0, 0] * 4, "age": np.arange(12.0), "y": [1, 0] * 6}).assign(**extra)


@pytest.mark.parametrize("frame, params, kwargs, named", [
    pytest.param(people(), PARAMS, {}, "the protected column 'sex'; the label column 'y'", id="text-groups-and-labels"),
    pytest.param(numeric_people(job=["a", "b", "c"] * 4, town=pd.Categorical(["x", "y"] * 6)), NUMERIC, {},
                 "the feature columns 'job', 'town'", id="text-and-categorical-features"),
    pytest.param(numeric_people(job=pd.array(["a", None, "c"] * 4, dtype="string")), NUMERIC, {},
                 "the feature column 'job'", id="string-dtype-with-missing"),
    pytest.param(numeric_people(mixed=np.array([None, 1, "a"] * 4, dtype=object)), NUMERIC, {},
                 "the feature column 'mixed'", id="objects-with-one-text"),
    pytest.param(people(), PARAMS, {"transforms": [EncodeLabels], "cat_col": ["sex"], "cont_col": ["age", "y"]},
                 "the label column 'y'", id="label-left-out-of-cat_col"),
])
def test_texts_without_encoding_are_named_at_load(frame, params, kwargs, named):
    messages = text_warnings(frame, params, **kwargs)
    assert messages == ["Columns that hold texts, which the models and the bias statistics cannot use: "
                        f"{named}. {HINT}"]


@pytest.mark.parametrize("frame, params, kwargs", [
    pytest.param(people(), PARAMS, {"transforms": README_TRANSFORMS}, id="encoded"),
    pytest.param(numeric_people(flag=[True, False] * 6, count=np.array([1, 2, None] * 4, dtype=object),
                                n=pd.array([1, None] * 6, dtype="Int64")),
                 NUMERIC, {}, id="numbers-bools-objects-nullable"),
])
def test_tables_without_texts_load_quietly(frame, params, kwargs):
    assert text_warnings(frame, params, **kwargs) == []


def test_a_matrix_of_texts_is_named():
    matrix = np.array([["m", "1.5", "yes"], ["f", "2.5", "no"]] * 5)
    with pytest.warns(UserWarning, match="the protected column 'p'; the label column 'y'; the feature column 'x'\\."):
        DatasetLoader(matrix, "y", ["p", "x", "y"], None, None, BiasParams("p", "m", "f", "yes", "no"))


# --- bias values against the values of their columns ------------------------------------------

def groups_table(rows):
    """An all-numeric table: an integer protected column and label, both with values 0 and 1."""
    rng = np.random.default_rng(3)
    return pd.DataFrame({"sex": np.arange(rows) % 2, "age": rng.normal(40, 9, rows), "y": (np.arange(rows) // 2) % 2})


REFUSED = [
    # Below 3,000 rows the numeric columns are guessed continuous and keep their values.
    pytest.param(2000, BiasParams("sex", "1", "0", 1, 0),
                 "The privileged value '1' of bias_params is not among the 2 values of the column 'sex': 0, 1",
                 id="texts-against-numbers"),
    pytest.param(2000, BiasParams("sex", 1, 2, 1, 0),
                 "The unprivileged value 2 of bias_params is not among the 2 values of the column 'sex': 0, 1",
                 id="a-value-not-present"),
    pytest.param(2000, BiasParams("sex", 1, 0, "1", "0"),
                 "The positive_outcome_label value '1' of bias_params is not among the 2 values of the column 'y': "
                 "0, 1", id="text-labels-against-numbers"),
    pytest.param(2000, BiasParams("sex", 1, 0, 1, -1),
                 "The negative_outcome_label value -1 of bias_params is not among the 2 values of the column 'y': "
                 "0, 1", id="a-label-not-present"),
    # From 3,000 rows on they are guessed categorical and encoded: the same refusal.
    pytest.param(3000, BiasParams("sex", 1, 2, 1, 0),
                 "The unprivileged value 2 of bias_params is not among the 2 values of the column 'sex': 0, 1",
                 id="encoded-value-not-present"),
    pytest.param(2000, BiasParams("sex", 1, 1, 1, 0),
                 "The privileged value 1 and the unprivileged value 1 of bias_params are the same value of the column "
                 "'sex': the two groups must be different values", id="equal-groups"),
    pytest.param(2000, BiasParams("sex", 1, 0, 0, 0.0),
                 "The positive_outcome_label value 0 and the negative_outcome_label value 0.0 of bias_params are the "
                 "same value of the column 'y': the two outcomes must be different values", id="equal-labels"),
    pytest.param(3000, BiasParams("sex", "1", 1, 1, 0),
                 "The privileged value '1' and the unprivileged value 1 of bias_params are the same value of the "
                 "column 'sex': the two groups must be different values", id="equal-once-encoded"),
]


@pytest.mark.parametrize("rows, params, message, transforms", [
    pytest.param(*case.values, transforms, id=f"{case.id}-{name}")
    for case in REFUSED for name, transforms in [("plain", None), ("readme-transforms", README_TRANSFORMS)]
    if transforms is not None or case.values[0] < 3000
])
def test_bias_values_that_match_no_row_or_each_other_are_refused(rows, params, message, transforms):
    with pytest.raises(ValueError) as refused:
        load(groups_table(rows), params, transforms=transforms)
    assert str(refused.value) == message


@pytest.mark.parametrize("frame, params, transforms, found", [
    pytest.param(people().assign(y=["yes", "no", "maybe"] * 4), PARAMS, README_TRANSFORMS, "'maybe'",
                 id="a-third-text-label-encoded"),
    pytest.param(people().assign(y=["yes", "no", "yes.", "no."] * 3), PARAMS, None, "'no.', 'yes.'",
                 id="labels-with-a-full-stop-not-encoded"),
    pytest.param(numeric_people(y=[1, 0, 2, 3] * 3), NUMERIC, None, "2, 3", id="numbers"),
    pytest.param(numeric_people(y=np.arange(12) % 12), NUMERIC, None,
                 "2, 3, 4, 5, 6, 7, 8, 9, 10, 11", id="ten-others"),
    pytest.param(pd.DataFrame({"sex": [1, 0] * 7, "y": np.arange(14.0)}), NUMERIC, None,
                 "2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0, ...", id="more-than-ten-others"),
    pytest.param(numeric_people(y=[1.0, 0.0, np.nan] * 4), NUMERIC, None, "missing values", id="missing-labels"),
    pytest.param(numeric_people(y=[1.0, 0.0, np.nan, 5.0] * 3), NUMERIC, None, "5.0 and missing values",
                 id="another-label-and-missing-ones"),
])
def test_a_label_column_with_values_besides_the_two_labels_is_refused(frame, params, transforms, found):
    with pytest.raises(ValueError) as refused:
        load(frame, params, transforms=transforms)
    positive, negative = (repr(params.positive_outcome_label), repr(params.negative_outcome_label))
    assert str(refused.value) == (
        f"The column 'y' holds values besides the positive_outcome_label {positive} and the negative_outcome_label "
        f"{negative} of bias_params: {found}. A model of two outcomes needs exactly these two labels: map the other "
        "values onto them or drop their rows")


def test_the_census_file_with_its_second_spelling_of_the_labels_is_refused():
    from zorv_core import load_sample

    frame = load_sample("adult").iloc[:3000].copy()
    frame.loc[frame.index[::4], "income"] = frame["income"] + "."
    params = BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    with pytest.raises(ValueError, match="^The column 'income' holds values besides the positive_outcome_label "
                                         "'>50K' and the negative_outcome_label '<=50K' of bias_params: '<=50K.', "
                                         "'>50K.'. A model"):
        dataset_loader_from_pandas(frame, label="income", bias_params=params, transforms=README_TRANSFORMS)


@pytest.mark.parametrize("frame, params, kwargs", [
    pytest.param(people(), PARAMS, {}, id="texts-encoded"),
    pytest.param(groups_table(2000), NUMERIC, {}, id="numbers-kept"),
    pytest.param(groups_table(3000), NUMERIC, {}, id="numbers-encoded"),
    pytest.param(groups_table(2000), BiasParams("sex", 1.0, 0.0, True, False), {"transforms": None},
                 id="numbers-given-as-floats-and-booleans"),
    pytest.param(people().assign(sex=["male single", "female", "other"] * 4), PARAMS, {},
                 id="a-third-group-value-is-allowed"),
])
def test_bias_values_among_their_columns_load(frame, params, kwargs):
    loader = load(frame, params, **kwargs)
    assert len(loader.initial_dataset.y_train) > 0


# --- transforms that drop most rows -------------------------------------------------------------

def caught_warnings(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    return [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


def with_gaps(kept):
    """people() whose column 'sparse' has a value only in the first `kept` rows, 'other' misses one."""
    sparse = np.where(np.arange(12) < kept, 1.0, np.nan)
    return people(sparse=sparse, other=[2.0] * 11 + [np.nan])


class KeepFirstRows:
    """A user's filter: keeps the first five rows of a complete table."""

    @staticmethod
    def encode(data, **_):
        return data.iloc[:5], None


@pytest.mark.parametrize("frame, transforms, expected", [
    pytest.param(with_gaps(5), [Dropna, EncodeLabels], [
        "Dropna left 5 of the table's 12 rows. The columns with the most missing values: 'sparse' (58.3%), "
        "'other' (8.3%). Drop or fill them before loading the table to keep more rows."], id="most-rows-dropped"),
    pytest.param(with_gaps(5).astype({"sparse": "double[pyarrow]"}).assign(
        sparse=lambda frame: frame["sparse"].fillna(0.0) / frame["sparse"].fillna(0.0).where(
            np.arange(12) < 5, 0.0)), [Dropna, EncodeLabels], [
        "Dropna left 5 of the table's 12 rows. The columns with the most missing values: 'sparse' (58.3%), "
        "'other' (8.3%). Drop or fill them before loading the table to keep more rows."],
        id="most-rows-dropped-for-nan-of-arithmetic-on-arrow-floats"),
    pytest.param(with_gaps(7), [Dropna, EncodeLabels], [], id="half-the-rows-kept"),
    pytest.param(people(), [KeepFirstRows, EncodeLabels], [], id="a-filter-of-a-complete-table"),
])
def test_a_transform_that_drops_most_rows_says_which_columns_miss_values(frame, transforms, expected):
    assert caught_warnings(lambda: load(frame, transforms=transforms)) == expected


def compas_like_gaps():
    """Every row misses a value, no column misses all: the shares of the ones to drop decide."""
    rows = 20
    return people(rows=24).iloc[:rows].assign(
        violent_recid=np.where(np.arange(rows) < 2, 1.0, np.nan),        # 90.0% missing
        c_arrest_date=np.where(np.arange(rows) >= 17, 2.0, np.nan),      # 85.0%
        r_offense=np.where(np.arange(rows) % 2 == 0, 3.0, np.nan),       # 50.0%
        days=np.where(np.arange(rows) == 5, np.nan, 4.0))                 # 5.0%


def test_a_transform_that_leaves_no_rows_names_the_mostly_missing_columns():
    with pytest.raises(ValueError) as refused:
        load(compas_like_gaps(), transforms=[Dropna])
    assert str(refused.value) == (
        "Dropna left none of the table's 20 rows. No column of the table is entirely missing; the columns with the "
        "most missing values are 'violent_recid' (90.0%), 'c_arrest_date' (85.0%), 'r_offense' (50.0%): drop or fill "
        "them before loading the table.")


# --- columns of booleans, nullable numbers and dates without transforms -----------------------

@pytest.mark.parametrize("extra, params, dtype", [
    pytest.param({"flag": [True, False, False] * 4}, NUMERIC, np.float64, id="bool-feature"),
    pytest.param({"y": [True, False] * 6}, BiasParams("sex", 1, 0, True, False), np.float64, id="bool-label"),
    pytest.param({"sex": [True, False, False] * 4}, BiasParams("sex", True, False, 1, 0), np.float64,
                 id="bool-protected"),
    pytest.param({"n": pd.array([1, None, 3] * 4, dtype="Int64")}, NUMERIC, np.float64, id="nullable-integer-gaps"),
    pytest.param({"y": pd.array([1, 0] * 6, dtype="Int64")}, NUMERIC, np.float64, id="nullable-integer-label"),
    pytest.param({"b": pd.array([True, None, False] * 4, dtype="boolean")}, NUMERIC, np.float64,
                 id="nullable-boolean"),
    pytest.param({"count": np.array([1, 2, None] * 4, dtype=object)}, NUMERIC, np.float64, id="objects-numbers"),
])
def test_a_table_of_plain_numbers_loads_as_numbers(extra, params, dtype):
    frame = numeric_people(**extra)
    rows = [list(range(8)), [8, 9], [10, 11]]
    loaded = []
    assert [message for message in caught_warnings(lambda: loaded.append(
        load(frame, params, transforms=None, train_valid_test_splits=rows)))
        if not message.startswith("Feature columns that still hold missing values")] == []
    loader = loaded[0]
    data = loader.initial_dataset
    # Each value is the column's own as a number, a missing one NaN.
    numbers = frame.astype("float64")
    features = numbers.drop(columns=["sex", "y"]).to_numpy()
    for part, chosen in [((data.x_train, data.y_train, data.protected_train), rows[0]),
                         ((data.x_valid, data.y_valid, data.protected_valid), rows[1]), (loader.test_data, rows[2])]:
        assert all(values.dtype == dtype for values in part)
        np.testing.assert_array_equal(part[0], features[chosen])
        np.testing.assert_array_equal(part[1], numbers["y"].to_numpy()[chosen])
        np.testing.assert_array_equal(part[2], numbers["sex"].to_numpy()[chosen])


def test_integers_and_booleans_load_as_integers():
    frame = pd.DataFrame({"sex": [1, 0, 0] * 4, "n": np.arange(12), "flag": [True, False] * 6, "y": [1, 0] * 6})
    data = load(frame, NUMERIC, transforms=None).initial_dataset
    assert data.x_train.dtype == np.int64 and data.y_train.dtype == np.int64
    assert set(data.x_train[:, 1].tolist()) <= {0, 1}


DATES = "Columns that hold dates or times, which the models cannot use: {}. Turn them into numbers (days since a " \
        "date, for example) or drop them before loading."


@pytest.mark.parametrize("extra, named", [
    pytest.param({"when": pd.date_range("2024-01-01", periods=12)}, "the feature column 'when'", id="datetime64"),
    pytest.param({"when": pd.date_range("2024-01-01", periods=12, tz="UTC")}, "the feature column 'when'",
                 id="with-a-time-zone"),
    pytest.param({"took": pd.to_timedelta(np.arange(12), unit="D")}, "the feature column 'took'", id="durations"),
    pytest.param({"when": np.array(list(pd.date_range("2024-01-01", periods=12)), dtype=object)},
                 "the feature column 'when'", id="timestamps-as-objects"),
    pytest.param({f"d{i}": pd.date_range("2024-01-01", periods=12) for i in range(7)},
                 "the feature columns 'd0', 'd1', 'd2' and 4 more", id="seven-columns"),
])
def test_dates_are_named_at_load(extra, named):
    assert caught_warnings(lambda: load(numeric_people(**extra), NUMERIC, transforms=None)) == [DATES.format(named)]


def test_an_array_is_checked_on_its_own_values():
    matrix = np.column_stack([np.arange(10.0) % 2, np.arange(10.0), (np.arange(10.0) // 2) % 2])
    with pytest.raises(ValueError, match=r"^The privileged value 2 of bias_params is not among the 2 values of the "
                                         r"column 'p': 0\.0, 1\.0$"):
        DatasetLoader(matrix, "y", ["p", "x", "y"], None, None, BiasParams("p", 2, 0, 1, 0))
    loader = DatasetLoader(matrix, "y", ["p", "x", "y"], None, None, BiasParams("p", 1, 0, 1, 0))
    assert loader.initial_dataset.x_train.dtype == np.float64
