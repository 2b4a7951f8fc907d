"""Numbers a table holds as texts (read with dtype=str, decimal commas or thousands separators
read without the file's marks, "?" for missing values in a file read as it is): the loader says
which columns, and how to read or convert them; the advice, followed, gives the numbers."""
import ast
import io
import json
import re
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import zorv_core.dataset_loader
from zorv_core import BiasParams, ConvertUnknownToNaN, Dropna, EncodeLabels, load_sample
from zorv_core.dataset_loader import dataset_loader_from_csv, dataset_loader_from_pandas

README_TRANSFORMS = [ConvertUnknownToNaN, Dropna, EncodeLabels]
PARAMS = BiasParams("sex", "m", "f", "yes", "no")
LEVELS = (", which the loader takes as levels and EncodeLabels codes in the order of their texts ('10' before '9'): "
          "{}. ")
READER = " (in pd.read_csv or dataset_loader_from_csv)"
WITHOUT_STR = ", and without dtype=str if it was read with it"
CONVERT = ", or convert them to numbers before loading."
PLAIN = ("Columns that hold numbers written as texts" + LEVELS +
         "Convert them to numbers before loading (pd.to_numeric), or read the file without dtype=str if it was read "
         "with it.")
THOUSANDS = ("Columns that hold numbers written as texts with commas grouping thousands ('17,865')" + LEVELS +
             "Read the file with thousands=','" + READER + WITHOUT_STR + CONVERT)
DECIMAL = ("Columns that hold numbers written as texts with a decimal comma ('1,5')" + LEVELS +
           "Read the file with decimal=','" + READER + WITHOUT_STR + CONVERT)
POINTS = ("Columns that hold numbers written as texts with a decimal comma and points grouping thousands ('1.234,5')"
          + LEVELS + "Read the file with decimal=',' and thousands='.'" + READER + WITHOUT_STR + CONVERT)
EITHER = ("Columns that hold numbers written as texts with commas that group thousands or mark decimals ('1,234')"
          + LEVELS + "Read the file with thousands=',' if the commas group thousands ('1,234' is then 1234) or with "
          "decimal=',' if they mark decimals ('1,234' is then 1.234), in pd.read_csv or dataset_loader_from_csv"
          + WITHOUT_STR + CONVERT)
MARKED = ("Columns that hold numbers written as texts and '?' for missing values" + LEVELS +
          "Read the file with na_values='?'" + READER + "{}, or convert them before loading with "
          "pd.to_numeric(..., errors='coerce'), which turns '?' into missing values.")
UNUSABLE = "Columns that hold texts, which the models and the bias statistics cannot use: {}. "
UNUSABLE_PLAIN = (UNUSABLE + "Their texts are numbers: convert them to numbers before loading (pd.to_numeric), or "
                  "read the file without dtype=str if it was read with it.")
UNUSABLE_WORDS = UNUSABLE + "EncodeLabels codes only the columns of cat_col: list them there, or encode them before loading."
TEXTS = UNUSABLE + "Add EncodeLabels to the transforms, or encode them before loading."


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
    pytest.param({"x": ["-1", "2.5", ".5", "1e-3", " 7 ", "1."]}, [PLAIN.format("the feature column 'x'")],
                 id="signs-points-exponents-blanks"),
    pytest.param({"x": pd.Series([None, "1", "", np.nan, "2", "0.5"], dtype=object)},
                 [PLAIN.format("the feature column 'x'")], id="gaps-do-not-count"),
    pytest.param({"x": pd.array(["1", None, "3"] * 2, dtype="string")}, [PLAIN.format("the feature column 'x'")],
                 id="string-dtype"),
    pytest.param({"x": pd.array(["1", None, "3"] * 2, dtype=pd.ArrowDtype(pa.string()))},
                 [PLAIN.format("the feature column 'x'")], id="arrow-strings"),
    pytest.param({"x": pd.array(["1", None, "3"] * 2, dtype=pd.ArrowDtype(pa.large_string()))},
                 [PLAIN.format("the feature column 'x'")], id="arrow-large-strings"),
    pytest.param({"amount": ["17,865", "1,234,567", "250", "3,100.50", "-12,000", "7"]},
                 [THOUSANDS.format("the feature column 'amount'")], id="thousands"),
    pytest.param({"amount": ["17,865", "1,234", "250", "12", "5", "1"]},
                 [EITHER.format("the feature column 'amount'")], id="thousands-or-decimal-commas"),
    pytest.param({"rate": ["1,5", "-0,25", "3", "0,1", "2,0", "1,234"]},
                 [DECIMAL.format("the feature column 'rate'")], id="decimal-commas"),
    pytest.param({"rate": ["1.234,5", "-0,25", "3", "0,1", "2.000", "1.234.567,8"]},
                 [POINTS.format("the feature column 'rate'")], id="decimal-commas-points-grouping-thousands"),
    pytest.param({"a": ["1"] * 6, "b": ["2"] * 6, "c": ["3"] * 6, "d": ["4"] * 6, "e": ["1,5"] * 6,
                  "f": ["17,865", "1,234,567"] * 3, "g": ["5"] * 6},
                 [PLAIN.format("the feature columns 'a', 'b', 'c', 'd', 'g'"),
                  THOUSANDS.format("the feature column 'f'"), DECIMAL.format("the feature column 'e'")],
                 id="many-columns-each-named"),
    pytest.param({"zip": ["02134", "10001", "94105"] * 2}, [], id="zip-codes"),
    pytest.param({"department": ["001", "002", "010"] * 2}, [], id="department-codes"),
    pytest.param({"phone": ["01761234567", "+49 30 1234", "+4930123"] * 2}, [], id="phone-numbers"),
    pytest.param({"phone": ["+4930123456", "+4940123456", "+4989123456"] * 2}, [], id="phone-numbers-with-plus"),
    pytest.param({"x": ["+1", "2", "3"] * 2}, [], id="leading-plus"),
    # A "+" marks codes only before whole numbers: beside decimals or negative values it is a sign.
    pytest.param({"change": ["+3.2", "-1.5", "+12.75"] * 2}, [PLAIN.format("the feature column 'change'")],
                 id="signed-decimals"),
    pytest.param({"change": ["+5", "0", "-3"] * 2}, [PLAIN.format("the feature column 'change'")],
                 id="signed-whole-numbers-with-a-negative-one"),
    pytest.param({"change": ["+5", "+3", "0.5"] * 2}, [PLAIN.format("the feature column 'change'")],
                 id="a-plus-beside-decimals"),
    pytest.param({"x": ["0", "0.5", "-0.25"] * 2}, [PLAIN.format("the feature column 'x'")], id="zeros-are-numbers"),
    pytest.param({"x": ["2.5", "1,5", "3"] * 2}, [], id="decimal-points-beside-decimal-commas"),
    pytest.param({"x": ["1,234,567", "1,5", "3"] * 2}, [], id="thousands-beside-decimal-commas"),
    pytest.param({"job": WORDS}, [], id="words"),
    pytest.param({"x": ["1", "2", "3", "4", "5", "two"]}, [], id="one-word-among-numbers"),
    pytest.param({"x": ["nan", "inf", "1"] * 2}, [], id="words-that-float-takes"),
    pytest.param({"x": ["1,2,3", "4", "5"] * 2}, [], id="lists"),
    pytest.param({"x": ["1_000", "2", "3"] * 2}, [], id="underscores"),
    pytest.param({"x": pd.Series(["1", "2\udc80", "3"] * 2, dtype=object)}, [], id="a-text-utf8-cannot-hold"),
    pytest.param({"x": np.array(["?", None, ""] * 2, dtype=object)}, [], id="gaps-alone"),
    pytest.param({"x": np.array([True, False, "?"] * 2, dtype=object)}, [], id="booleans"),
    # Numbers of two Python types, without a text: not numbers written as texts.
    pytest.param({"x": np.array([1.5, Decimal("2"), 3.0] * 2, dtype=object)}, [], id="numbers-without-a-text"),
    pytest.param({"x": pd.Categorical(["1", "2", "3"] * 2)}, [], id="categories-are-the-users-choice"),
])
def test_feature_columns_of_numbers_written_as_texts_are_named(features, expected):
    assert numbers_warnings(table(**features)) == expected


@pytest.mark.parametrize("features, expected", [
    pytest.param({"x": pd.Series([None, "1", "?", "", np.nan, "2"], dtype=object)},
                 MARKED.format("the feature column 'x'", WITHOUT_STR), id="texts-read-as-texts"),
    pytest.param({"income": np.array([1.0, 2.0, "?"] * 2, dtype=object), "n": np.arange(6)},
                 MARKED.format("the feature column 'income'", ""), id="numbers-beside-markers-in-a-table-of-numbers"),
    pytest.param({"amount": ["17,865", "?", "1,234,567", "1", "2", "3"], "n": np.arange(6)},
                 "Columns that hold numbers written as texts with commas grouping thousands ('17,865') and '?' for "
                 "missing values" + LEVELS.format("the feature column 'amount'") + "Read the file with thousands=',' "
                 "and na_values='?'" + READER + CONVERT, id="thousands-and-markers"),
    # Whole numbers beside "?" (pandas' "mixed-integer"), whichever comes first.
    pytest.param({"age": np.array([25, 30, "?", 41, 38, 52], dtype=object), "n": np.arange(6)},
                 MARKED.format("the feature column 'age'", ""), id="integers-then-a-marker"),
    pytest.param({"age": np.array(["?", 25, 30, 41, 38, 52], dtype=object), "n": np.arange(6)},
                 MARKED.format("the feature column 'age'", ""), id="a-marker-then-integers"),
    pytest.param({"age": pd.read_json(io.StringIO(json.dumps([{"age": a} for a in [25, 30, "?", 41, 38, 52]])))["age"],
                  "n": np.arange(6)},
                 MARKED.format("the feature column 'age'", ""), id="integers-and-a-marker-from-json"),
    pytest.param({"a": ["1", "?", " ?"] * 2, "n": np.arange(6)},
                 "Columns that hold numbers written as texts and ' ?' and '?' for missing values"
                 + LEVELS.format("the feature column 'a'") + "Read the file with na_values=[' ?', '?']" + READER +
                 ", or convert them before loading with pd.to_numeric(..., errors='coerce'), which turns ' ?' and '?' "
                 "into missing values.", id="markers-as-written"),
])


def test_gap_markers_are_named_in_the_advice(features, expected):
    assert numbers_warnings(table(**features)) == [expected]


def test_the_protected_column_and_the_label_are_not_named():
    frame = pd.DataFrame({"sex": ["1", "2"] * 3, "x": np.arange(6.0), "y": ["0", "1", "1"] * 2})
    assert numbers_warnings(frame, params=BiasParams("sex", "1", "2", "1", "0")) == []


def test_the_guess_stays_and_the_columns_are_named_once():
    # Without transforms the column stays text: the warning about texts leaves it to this one.
    frame = table(age=["25", "38", "28", "44", "18", "34"], job=WORDS)
    loader, messages = load_warnings(frame, transforms=None)
    assert messages == [
        PLAIN.format("the feature column 'age'"),
        TEXTS.format("the protected column 'sex'; the label column 'y'; the feature column 'job'")]
    assert "age" in list(loader.initial_dataset.col["cat_col"])


def test_a_guess_of_the_users_own_reads_the_columns_itself(monkeypatch):
    # The package's guess hands the loader the distinct values it took; another guess does not.
    guess = zorv_core.dataset_loader.guess_cont_cat_col
    monkeypatch.setattr(zorv_core.dataset_loader, "guess_cont_cat_col", lambda **kwargs: guess(**kwargs))
    frame = table(amount=["17,865", "1,234,567", "250", "3,100.50", "-12,000", "7"],
                  age=pd.array(["25", "38", None, "44", "18", "34"], dtype=pd.ArrowDtype(pa.string())))
    assert numbers_warnings(frame) == [PLAIN.format("the feature column 'age'"),
                                       THOUSANDS.format("the feature column 'amount'")]


AGES = ["25", "38", "28", "44", "18", "34"]


@pytest.mark.parametrize("roles, transforms, expected", [
    pytest.param({"cat_col": ["sex", "y", "age", "job"], "cont_col": []}, [EncodeLabels], [],
                 id="declared-categorical"),
    pytest.param({"cat_col": ["sex", "y", "age", "job"], "cont_col": []}, None,
                 [TEXTS.format("the protected column 'sex'; the label column 'y'; the feature columns 'age', 'job'")],
                 id="declared-categorical-not-encoded"),
    pytest.param({"cat_col": ["sex", "y", "job"], "cont_col": ["age"]}, [EncodeLabels],
                 [UNUSABLE_PLAIN.format("the feature column 'age'")], id="declared-continuous"),
    pytest.param({"cat_col": ["sex", "y", "job"], "cont_col": ["age"]}, None,
                 [TEXTS.format("the protected column 'sex'; the label column 'y'; the feature column 'job'"),
                  UNUSABLE_PLAIN.format("the feature column 'age'")], id="declared-continuous-not-encoded"),
    pytest.param({"cat_col": ["sex", "y"], "cont_col": ["age", "job"]}, [EncodeLabels],
                 [UNUSABLE_PLAIN.format("the feature column 'age'"), UNUSABLE_WORDS.format("the feature column 'job'")],
                 id="declared-continuous-words"),
    # Listed in cat_col without EncodeLabels, the words would still be texts: both are said.
    pytest.param({"cat_col": ["sex", "y"], "cont_col": ["age", "job"]}, None,
                 [TEXTS.format("the protected column 'sex'; the label column 'y'"),
                  UNUSABLE_PLAIN.format("the feature column 'age'"),
                  UNUSABLE_WORDS.replace("list them there", "list them there and add EncodeLabels to the transforms")
                  .format("the feature column 'job'")], id="declared-continuous-words-not-encoded"),
    pytest.param({"cat_col": ["sex", "y", "job"], "cont_col": ["age"]}, README_TRANSFORMS,
                 [UNUSABLE.format("the feature column 'age'") + "Their texts are numbers and '?' for missing values: "
                  "read the file with na_values='?'" + READER + WITHOUT_STR + ", or convert them before loading with "
                  "pd.to_numeric(..., errors='coerce'), which turns '?' into missing values."],
                 id="declared-continuous-markers-made-gaps"),
    pytest.param({"cat_col": ["sex", "y", "job"], "cont_col": None}, [EncodeLabels],
                 [PLAIN.format("the feature column 'age'")], id="one-list-missing-is-a-guess"),
])
def test_declared_roles_are_taken_as_declared(roles, transforms, expected):
    ages = AGES[:1] + ["?"] + AGES[2:] if transforms == README_TRANSFORMS else AGES
    _, messages = load_warnings(table(age=ages, job=WORDS), transforms=transforms, **roles)
    assert messages == expected


def test_numbers_of_a_categorical_type_declared_continuous_are_named_as_numbers():
    # Before, as words to list in cat_col, where EncodeLabels codes '10' before '9'.
    _, messages = load_warnings(table(age=pd.Categorical(AGES), job=WORDS), transforms=[EncodeLabels],
                                cat_col=["sex", "y", "job"], cont_col=["age"])
    assert messages == [UNUSABLE.format("the feature column 'age'") +
                        "Their texts are numbers: convert them to numbers before loading (pd.to_numeric)."]


def test_what_the_loader_found_goes_with_its_data_set():
    # A run's refusal on the loader's data set says what the loader found of its columns, which
    # is kept no longer than the data set.
    import gc
    import weakref

    loader, _ = load_warnings(table(age=AGES, job=WORDS), transforms=None)
    dataset = weakref.ref(loader.initial_dataset)
    del loader
    gc.collect()
    assert dataset() is None


def test_a_declared_continuous_column_that_a_transform_converts_is_not_named():
    class ToNumbers:
        @staticmethod
        def encode(data, **kwargs):
            return data.assign(age=pd.to_numeric(data["age"])), None

    _, messages = load_warnings(table(age=AGES, job=WORDS), transforms=[ToNumbers], cat_col=["sex", "y", "job"],
                                cont_col=["age"])
    assert messages == [TEXTS.format("the protected column 'sex'; the label column 'y'; the feature column 'job'")]


# Files as users meet them, the options they read them with, and the numbers the column holds.
AMOUNTS = [17865.0, 1234567.0, 250.0, 3100.5, np.nan, -12000.0]
EITHER_AMOUNTS = [17865.0, 1234.0, 250.0, 12.0, np.nan, 5.0]


def people(column, values):
    rows = len(values)
    return pd.DataFrame({"sex": (["m", "f"] * rows)[:rows], "n": np.arange(rows), column: values,
                         "y": (["yes", "no", "no"] * rows)[:rows]})


def written(values, style):
    """The numbers as a spreadsheet writes them: "17,865.5" (us), "17.865,5" (de)."""
    def one(value):
        if np.isnan(value):
            return None
        text = f"{value:,.2f}".rstrip("0").rstrip(".")
        return text if style == "us" else text.translate(str.maketrans(",.", ".,"))
    return [one(value) for value in values]


def csv_file(tmp_path, frame, **options):
    path = tmp_path / "table.csv"
    frame.to_csv(path, index=False, **options)
    return str(path)


def advised_readings(message):
    """The reading options each "read the file with" of the advice names, as read_csv takes them."""
    option = r"(thousands|decimal|na_values)=('[^']*'|\[[^\]]*\])"
    readings = re.split(r" or with ", message.split("ead the file with ", 1)[1].split(", in pd.read_csv")[0]
                        .split(" (in pd.read_csv")[0])
    return [{key: ast.literal_eval(value) for key, value in re.findall(option, reading)} for reading in readings]


def follow(path, options, message, advised):
    """Reads the file as the advice says: its options, and without dtype=str where it says so."""
    options = {key: value for key, value in options.items() if key != "dtype" or "without dtype=str" not in message}
    return pd.read_csv(path, **{**options, **advised})


def named(message):
    """The columns a warning names."""
    return re.findall(r"'([^']*)'", message.split("'9'): ", 1)[1].split(". ", 1)[0])


@pytest.mark.parametrize("layout, options, column, truth", [
    pytest.param("us", {}, "amount", [AMOUNTS], id="thousands-read-as-it-is"),
    pytest.param("us", {"dtype": str}, "amount", [AMOUNTS], id="thousands-read-with-dtype-str"),
    pytest.param("us-either", {}, "amount", [EITHER_AMOUNTS, [17.865, 1.234, 250.0, 12.0, np.nan, 5.0]],
                 id="thousands-or-decimal-commas"),
    pytest.param("de", {"sep": ";"}, "amount", [AMOUNTS], id="decimal-commas-points-grouping-thousands"),
    pytest.param("de", {"sep": ";", "decimal": ","}, "amount", [AMOUNTS], id="points-grouping-thousands-left-out"),
    pytest.param("marked", {}, "age", [[39.0, np.nan, 50.0, 38.0, 53.0, 28.0]], id="uci-markers-read-as-it-is"),
    pytest.param("marked-blanks", {}, "age", [[39.0, np.nan, 50.0, 38.0, 53.0, 28.0]], id="uci-markers-with-blanks"),
    pytest.param("marked-us", {"dtype": str}, "amount", [AMOUNTS], id="thousands-and-markers-with-dtype-str"),
])
def test_the_advice_followed_gives_the_numbers(tmp_path, layout, options, column, truth):
    if layout.startswith("us"):
        path = csv_file(tmp_path, people(column, written(EITHER_AMOUNTS if layout == "us-either" else AMOUNTS, "us")))
    elif layout == "de":
        path = csv_file(tmp_path, people(column, written(AMOUNTS, "de")), sep=";")
    elif layout == "marked-us":
        path = csv_file(tmp_path, people(column, [value or "?" for value in written(AMOUNTS, "us")]))
    else:
        frame = people(column, ["39", "?", "50", "38", "53", "28"])
        if layout == "marked-blanks":
            # adult.data writes ", " between fields: every value starts with a blank.
            frame = frame.map(lambda value: f" {value}")
        path = csv_file(tmp_path, frame)
    frame = pd.read_csv(path, **options)
    params = BiasParams("sex", frame["sex"].iloc[0], frame["sex"].iloc[1], frame["y"].iloc[0], frame["y"].iloc[1])
    (message,) = [message for message in numbers_warnings(frame, params=params) if column in named(message)]
    assert named(message) == [column]
    readings = advised_readings(message)
    assert len(readings) == len(truth)
    for advised, numbers in zip(readings, truth):
        followed = follow(path, options, message, advised)
        np.testing.assert_array_equal(followed[column].to_numpy(dtype=float), np.array(numbers))
        assert numbers_warnings(followed, params=params) == []


AGES_READ = [39.0, np.nan, 50.0, 38.0, 53.0, 28.0]


@pytest.mark.parametrize("column, values, options, truth", [
    pytest.param("age", ["39", "?", "50", "38", "53", "28"], {}, AGES_READ, id="markers-read-as-it-is"),
    pytest.param("age", ["39", "?", "50", "38", "53", "28"], {"dtype": str}, AGES_READ,
                 id="markers-read-with-dtype-str"),
    pytest.param("age", ["39", None, "50", "38", "53", "28"], {"dtype": str}, AGES_READ, id="read-with-dtype-str"),
    pytest.param("change", ["+3.2", "-1.5", "+12.75", "0", "+7", "-0.25"], {"dtype": str},
                 [3.2, -1.5, 12.75, 0.0, 7.0, -0.25], id="signed-decimals-read-with-dtype-str"),
])
def test_the_conversion_advised_gives_the_numbers(tmp_path, column, values, options, truth):
    path = csv_file(tmp_path, people(column, values))
    frame = pd.read_csv(path, **options)
    (message,) = [message for message in numbers_warnings(frame) if column in named(message)]
    conversion = re.search(r"pd\.to_numeric(\(\.\.\., errors='coerce'\))?", message)
    converted = pd.to_numeric(frame[column], errors="coerce") if conversion[1] else pd.to_numeric(frame[column])
    np.testing.assert_array_equal(converted.to_numpy(dtype=float), truth)
    if "read the file without dtype=str" in message:
        np.testing.assert_array_equal(pd.read_csv(path)[column].to_numpy(dtype=float), truth)


def census_csv(folder, rows=None, **options):
    frame = load_sample("adult")
    if rows:
        frame = frame.iloc[:rows]
    frame = frame.assign(fnlwgt=frame["fnlwgt"] / 7)
    folder.mkdir(exist_ok=True)
    path = folder / "adult.csv"
    frame.to_csv(path, index=False, **options)
    return path


CENSUS = BiasParams("sex", "Male", "Female", ">50K", "<=50K")
CENSUS_NUMBERS = "the feature columns 'age', 'fnlwgt', 'education-num', 'capital-gain', 'capital-loss', 'hours-per-week'"


@pytest.mark.parametrize("written_with, options, expected", [
    pytest.param({"sep": ";", "decimal": ","}, {"sep": ";", "decimal": ","}, [], id="read-with-its-decimal-mark"),
    pytest.param({"sep": ";", "decimal": ","}, {"sep": ";"},
                 [DECIMAL.replace(WITHOUT_STR, "").format("the feature column 'fnlwgt'")],
                 id="decimal-commas-read-as-texts"),
    pytest.param({"sep": ";", "decimal": ","}, {"sep": ";", "decimal": ",", "dtype": str},
                 [PLAIN.format(CENSUS_NUMBERS.replace("'fnlwgt', ", "")), DECIMAL.format("the feature column 'fnlwgt'")],
                 id="decimal-commas-read-with-dtype-str"),
    pytest.param({}, {"dtype": str}, [PLAIN.format(CENSUS_NUMBERS)], id="read-with-dtype-str"),
])
def test_the_census_file_as_users_read_it(tmp_path, written_with, options, expected):
    path = census_csv(tmp_path, rows=3000, **written_with)
    loader, messages = load_warnings(str(path), params=CENSUS, load=dataset_loader_from_csv, label="income",
                                     **options)
    assert [message for message in messages if message.startswith("Columns that hold numbers")] == expected
    # The guess is the same whatever is said: columns of texts are levels.
    assert ("fnlwgt" in list(loader.initial_dataset.col["cat_col"])) == bool(expected)
    # Read as each warning says, the file gives the numbers of the same file written with a
    # decimal point and read as it is.
    reference = pd.read_csv(census_csv(tmp_path / "reference", rows=3000))
    for message in expected:
        (advised,) = advised_readings(message) if "ead the file with " in message else [{}]
        followed = follow(path, options, message, advised)
        for name in named(message):
            np.testing.assert_array_equal(followed[name].to_numpy(), reference[name].to_numpy())
