"""Numbers a table holds as texts (read with dtype=str, or with decimal commas read without the
file's decimal mark): the loader keeps them as levels and says so at load."""
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from zorv_core import BiasParams, ConvertUnknownToNaN, Dropna, EncodeLabels, load_sample
from zorv_core.dataset_loader import dataset_loader_from_csv, dataset_loader_from_pandas

README_TRANSFORMS = [ConvertUnknownToNaN, Dropna, EncodeLabels]
PARAMS = BiasParams("sex", "m", "f", "yes", "no")
LEVELS = ", which the loader takes as levels and EncodeLabels codes in the order of their texts ('10' before '9'): "
PLAIN = ("Columns that hold numbers written as texts" + LEVELS +
         "{}. Convert them to numbers before loading (pd.to_numeric), or read the table without dtype=str.")
COMMA = ("Columns that hold numbers written with a decimal comma ('1,5')" + LEVELS +
         "{}. Read the file with its decimal mark (decimal=',' in pd.read_csv or dataset_loader_from_csv), or "
         "convert them to numbers before loading.")


def table(**features):
    """Six rows of two groups and two outcomes, with the given feature columns."""
    return pd.DataFrame({"sex": ["m", "f"] * 3, "y": ["yes", "no", "no"] * 2, **features})


def load_warnings(frame, params=PARAMS, load=dataset_loader_from_pandas, label="y", **kwargs):
    kwargs.setdefault("transforms", README_TRANSFORMS)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        loader = load(frame, label=label, bias_params=params, **kwargs)
    return loader, [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


def numbers_warnings(frame, **kwargs):
    kwargs.setdefault("transforms", [EncodeLabels])
    return [message for message in load_warnings(frame, **kwargs)[1] if message.startswith("Columns that hold numbers")]


WORDS = ["clerk", "nurse", "cook"] * 2


@pytest.mark.parametrize("features, expected", [
    pytest.param({"age": ["25", "38", "28", "44", "18", "34"], "job": WORDS},
                 [PLAIN.format("the feature column 'age'")], id="integers"),
    pytest.param({"x": ["-1", "+2.5", ".5", "1e-3", " 7 ", "1."]}, [PLAIN.format("the feature column 'x'")],
                 id="signs-points-exponents-blanks"),
    pytest.param({"zip": ["02134", "10001", "94105"] * 2}, [PLAIN.format("the feature column 'zip'")],
                 id="codes-read-as-numbers-too"),
    pytest.param({"x": pd.Series([None, "1", "?", "", np.nan, "2"], dtype=object)},
                 [PLAIN.format("the feature column 'x'")], id="gaps-do-not-count"),
    pytest.param({"income": np.array([1.0, 2.0, "?"] * 2, dtype=object)},
                 [PLAIN.format("the feature column 'income'")], id="numbers-beside-unknown-markers"),
    pytest.param({"x": pd.array(["1", None, "3"] * 2, dtype="string")}, [PLAIN.format("the feature column 'x'")],
                 id="string-dtype"),
    pytest.param({"x": pd.array(["1", None, "3"] * 2, dtype=pd.ArrowDtype(pa.string()))},
                 [PLAIN.format("the feature column 'x'")], id="arrow-strings"),
    pytest.param({"rate": ["1,5", "-0,25", "1.234,5", "3", "0,1", "2,0"]},
                 [COMMA.format("the feature column 'rate'")], id="decimal-commas"),
    pytest.param({"a": ["1"] * 6, "b": ["2"] * 6, "c": ["3"] * 6, "d": ["4"] * 6, "e": ["1,5"] * 6},
                 [PLAIN.format("the feature columns 'a', 'b', 'c' and 1 more"),
                  COMMA.format("the feature column 'e'")], id="many-columns-of-both-kinds"),
    pytest.param({"job": WORDS}, [], id="words"),
    pytest.param({"x": ["1", "2", "3", "4", "5", "two"]}, [], id="one-word-among-numbers"),
    pytest.param({"x": ["nan", "inf", "1"] * 2}, [], id="words-that-float-takes"),
    pytest.param({"x": ["1,2,3", "4", "5"] * 2}, [], id="lists"),
    pytest.param({"x": ["1_000", "2", "3"] * 2}, [], id="underscores"),
    pytest.param({"x": np.array(["?", None, ""] * 2, dtype=object)}, [], id="gaps-alone"),
    pytest.param({"x": np.array([True, False, "?"] * 2, dtype=object)}, [], id="booleans"),
    pytest.param({"x": pd.Categorical(["1", "2", "3"] * 2)}, [], id="categories-are-the-users-choice"),
])
def test_feature_columns_of_numbers_written_as_texts_are_named(features, expected):
    assert numbers_warnings(table(**features)) == expected


def test_the_protected_column_and_the_label_are_not_named():
    frame = pd.DataFrame({"sex": ["1", "2"] * 3, "x": np.arange(6.0), "y": ["0", "1", "1"] * 2})
    assert numbers_warnings(frame, params=BiasParams("sex", "1", "2", "1", "0")) == []


def test_the_guess_stays_and_the_columns_are_named_once():
    # Without transforms the column stays text: the warning about texts leaves it to this one.
    frame = table(age=["25", "38", "28", "44", "18", "34"], job=WORDS)
    loader, messages = load_warnings(frame, transforms=None)
    assert messages == [
        PLAIN.format("the feature column 'age'"),
        "Columns that hold texts, which the models and the bias statistics cannot use: the protected column 'sex'; "
        "the label column 'y'; the feature column 'job'. Add EncodeLabels to the transforms, or encode them before "
        "loading."]
    assert "age" in list(loader.initial_dataset.col["cat_col"])


def census_csv(tmp_path, rows=None):
    frame = load_sample("adult")
    if rows:
        frame = frame.iloc[:rows]
    frame = frame.assign(fnlwgt=frame["fnlwgt"] / 7)
    path = tmp_path / "adult.csv"
    frame.to_csv(path, index=False, sep=";", decimal=",")
    return path


CENSUS = BiasParams("sex", "Male", "Female", ">50K", "<=50K")


@pytest.mark.parametrize("options, expected", [
    pytest.param({"sep": ";", "decimal": ","}, [], id="read-with-its-decimal-mark"),
    pytest.param({"sep": ";"}, [COMMA.format("the feature column 'fnlwgt'")], id="decimal-commas-read-as-texts"),
    pytest.param({"sep": ";", "decimal": ",", "dtype": str},
                 [PLAIN.format("the feature columns 'age', 'education-num', 'capital-gain' and 2 more"),
                  COMMA.format("the feature column 'fnlwgt'")], id="read-with-dtype-str"),
])
def test_the_census_file_as_users_read_it(tmp_path, options, expected):
    path = census_csv(tmp_path, rows=3000)
    loader, messages = load_warnings(str(path), params=CENSUS, load=dataset_loader_from_csv, label="income",
                                     **options)
    assert [message for message in messages if message.startswith("Columns that hold numbers")] == expected
    # The guess is the same whatever is said: columns of texts are levels.
    assert ("fnlwgt" in list(loader.initial_dataset.col["cat_col"])) == bool(expected)
