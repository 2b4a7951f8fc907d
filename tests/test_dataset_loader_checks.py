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
    pytest.param(people(a=[np.nan, 1.0] * 6, b=[2.0, np.nan] * 6),
                 "^Dropna left none of the table's 12 rows. No column of the table is entirely missing.$",
                 id="every-row-misses-some-value"),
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


@pytest.mark.parametrize("values, privileged, unprivileged", [
    (["m", "f"], "male", "f"),                 # "male" was cut to "m" and coded as "m"
    (["ab", "cd"], "abc", "cd"),               # "abc" was cut to "ab"
    (["1", "2"], 12, 2),                       # the text "12" was cut to "1"
])
def test_a_bias_value_is_encoded_whole_or_refused(values, privileged, unprivileged):
    frame = pd.DataFrame({"g": values * 5, "x": np.arange(10.0), "y": ["yes", "no"] * 5})
    params = BiasParams("g", privileged, unprivileged, "yes", "no")
    with pytest.raises(ValueError, match=f"^The privileged value '{privileged}' of bias_params is not among "
                                         f"the 2 values of the column 'g'$"):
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
    return [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


HINT = ("EncodeLabels encodes the columns of cat_col (text columns are guessed categorical) into integer codes, "
        "and the bias parameters with them: add it to the transforms, or encode these columns before loading.")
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
    pytest.param(numeric_people(flag=[True, False] * 6, when=pd.date_range("2024-01-01", periods=12),
                                count=np.array([1, 2, None] * 4, dtype=object), n=pd.array([1, None] * 6, dtype="Int64")),
                 NUMERIC, {}, id="numbers-bools-dates-objects-nullable"),
])
def test_tables_without_texts_load_quietly(frame, params, kwargs):
    assert text_warnings(frame, params, **kwargs) == []


def test_a_matrix_of_texts_is_named():
    matrix = np.array([["m", "1.5", "yes"], ["f", "2.5", "no"]] * 5)
    with pytest.warns(UserWarning, match="the protected column 'p'; the label column 'y'; the feature column 'x'\\."):
        DatasetLoader(matrix, "y", ["p", "x", "y"], None, None, BiasParams("p", "m", "f", "yes", "no"))
