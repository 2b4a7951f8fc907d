import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

import zorv_core
from zorv_core.transforms import ConvertUnknownToNaN, Dropna, EncodeLabels
from conftest import floats_holding_nan

CAT_MESSAGE = ("'cat_col' must not be empty. Please pass in the" + " " * 30 +
               "list of columns with categorical data ")
CONT_MESSAGE = ("'cont_col' must not be empty. Please pass in the" + " " * 29 +
                "list of columns with continuous data ")


@pytest.fixture
def people():
    return pd.DataFrame({
        "age": [30, 41, 52, 23, 35],
        "job": ["clerk", "?", "nurse", "clerk", "a?b"],
        "city": ["Oslo", "Rome", "?", "Oslo", "Rome"],
        "score": [1.5, np.nan, 2.5, 3.5, 4.5],
    }, index=[10, 11, 12, 13, 14])


def test_classes_hold_static_operations_only():
    for cls in (ConvertUnknownToNaN, Dropna, EncodeLabels):
        assert cls.__bases__ == (object,) and cls.__module__ == "zorv_core.transforms"
        assert vars(cls()) == {}
    assert zorv_core.Dropna is Dropna and zorv_core.EncodeLabels is EncodeLabels
    assert zorv_core.ConvertUnknownToNaN is ConvertUnknownToNaN


def test_unknown_marker_becomes_nan_in_whole_cells_only(people):
    before = people.copy()
    table, encoder = ConvertUnknownToNaN().encode(data=people, cat_col=["job"], ignored=1)
    assert encoder is None
    assert table.isna().to_numpy().tolist() == [
        [False, False, False, False], [False, True, False, True], [False, False, True, False],
        [False, False, False, False], [False, False, False, False]]
    assert table.loc[14, "job"] == "a?b"
    pd.testing.assert_frame_equal(people, before)
    star, _ = ConvertUnknownToNaN.encode(people, "clerk")
    assert star["job"].isna().sum() == 2


def test_frame_without_marker_comes_back_as_an_equal_new_frame():
    frame = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    table, _ = ConvertUnknownToNaN.encode(data=frame)
    assert table is not frame
    pd.testing.assert_frame_equal(table, frame)


def test_arrays_are_returned_untouched():
    array = np.array([["?", "a"], ["b", "?"]], dtype=object)
    table, encoder = ConvertUnknownToNaN.encode(data=array)
    assert table is array and encoder is None and array[0, 0] == "?"


@pytest.mark.parametrize("transform", [ConvertUnknownToNaN, Dropna])
@pytest.mark.parametrize("data", [None, [[1, 2], [3, 4]], "text"])
def test_other_inputs_give_none(transform, data):
    assert transform.encode(data=data) is None
    assert transform.encode() is None


def test_dropna_on_frames(people):
    table, encoder = Dropna.encode(data=people, cont_col=["age"])
    assert encoder is None
    assert table.index.tolist() == [10, 12, 13, 14] and table.columns.tolist() == people.columns.tolist()
    empty, _ = Dropna.encode(data=pd.DataFrame({"a": [np.nan, 1.0], "b": ["x", None]}))
    assert empty.shape == (0, 2)
    full, _ = Dropna.encode(data=people.drop(columns="score"))
    assert full.index.tolist() == people.index.tolist()


@pytest.mark.parametrize("column, kept", [
    pytest.param(np.array([1.0, np.nan, 3.0, np.nan]), [0, 2], id="numpy-nan"),
    pytest.param(floats_holding_nan([1.0, 2.0, 3.0, None], "arrow"), [0, 1, 2], id="arrow-null"),
    # pandas keeps these NaN apart from the missing values, and its dropna keeps their rows.
    pytest.param(floats_holding_nan([1.0, np.nan, 3.0, None], "arrow"), [0, 2], id="arrow-nan"),
    pytest.param(floats_holding_nan([np.nan, 2.0, 3.0, None], "nullable"), [1, 2], id="nullable-nan"),
    # Arrow arrays as pandas may hold them: in chunks, one of them a slice of a longer array (its
    # values and validity bits start at an offset), or of 32-bit floats.
    pytest.param(lambda pa: pd.arrays.ArrowExtensionArray(pa.chunked_array([
        pa.array([np.nan, 1.0, np.nan, None], from_pandas=False).slice(1, 3), pa.array([4.0], from_pandas=False)])),
        [0, 3], id="arrow-chunks-at-an-offset"),
    pytest.param(lambda pa: pd.arrays.ArrowExtensionArray(pa.array([1.0, None, 3.0, np.nan], type=pa.float32(),
                                                                    from_pandas=False)),
                 [0, 2], id="arrow-float32-nan"),
])
def test_dropna_drops_nan_however_the_column_holds_it(column, kept):
    if callable(column):
        import pyarrow

        column = column(pyarrow)
    frame = pd.DataFrame({"x": column, "t": ["a", "b", "c", "d"], "n": [1, 2, 3, 4]}, index=[10, 11, 12, 13])
    table, encoder = Dropna.encode(data=frame)
    assert encoder is None
    pd.testing.assert_frame_equal(table, frame.iloc[kept])


def test_dropna_on_arrays():
    array = np.array([[1.0, 2.0], [np.nan, 3.0], [4.0, 5.0], [6.0, np.nan]])
    table, encoder = Dropna.encode(data=array)
    assert encoder is None and table.tolist() == [[1.0, 2.0], [4.0, 5.0]]
    ints = np.arange(6).reshape(3, 2)
    assert Dropna.encode(data=ints)[0].tolist() == ints.tolist()


@pytest.mark.parametrize("array, error", [
    (np.array([1.0, np.nan]), np.exceptions.AxisError),          # one dimension has no axis 1
    (np.array([["a", "b"]]), TypeError),                          # isnan is not defined for texts
])
def test_dropna_leaves_unusable_arrays_to_numpy(array, error):
    with pytest.raises(error):
        Dropna.encode(data=array)


def test_codes_follow_the_sorted_texts():
    frame = pd.DataFrame({"n": [1, 2, 10, 2], "v": [0.1, 0.2, 0.3, 0.4]})
    table, encoders = EncodeLabels.encode(data=frame, cont_col=["v"], cat_col=["n"])
    assert table["n"].tolist() == [0, 2, 1, 2]
    assert list(encoders) == ["n"] and isinstance(encoders["n"], LabelEncoder)
    assert encoders["n"].classes_.tolist() == ["1", "10", "2"]
    assert table["v"].tolist() == [0.1, 0.2, 0.3, 0.4]


def test_missing_values_are_coded_as_their_text():
    # A text column's missing value is NaN (pandas 3 stores None as NaN there); an object
    # column keeps None and NaN apart.
    frame = pd.DataFrame({"c": ["b", np.nan, "a", "nb"], "o": pd.Series(["x", None, np.nan, "y"], dtype=object)})
    table, encoders = EncodeLabels.encode(frame, [], ["c", "o"])
    assert encoders["c"].classes_.tolist() == ["a", "b", "nan", "nb"]
    assert table["c"].tolist() == [1, 2, 0, 3]
    assert encoders["o"].classes_.tolist() == ["None", "nan", "x", "y"]


@pytest.mark.parametrize("values", [
    pd.Series(["b", "nan", None, "a", "b"]),                                 # text: missing value and the text "nan"
    pd.Series([3, -1, 20, 3, 100]),
    pd.Series(np.array([7, 0, 7], dtype="uint8")),
    pd.Series([True, False, True]),
    pd.Series([0.0, -0.0, 1.5, np.nan, 1.5]),                               # equal numbers, different texts
    pd.Series([1, 1.0, True, "1", None], dtype=object),
    pd.Series(pd.Categorical(["x", "y", "x"])),
    pd.Series(pd.array([1, None, 3], dtype="Int64")),
])
def test_codes_are_those_of_an_encoder_fitted_on_each_values_text(values):
    texts = [str(v) for v in values.astype(object)]
    if values.dtype == "str":
        texts = ["nan" if v is None else v for v in texts]
    expected = LabelEncoder().fit(texts)
    table, encoders = EncodeLabels.encode(data=pd.DataFrame({"v": values}), cont_col=[], cat_col=["v"])
    assert encoders["v"].classes_.tolist() == expected.classes_.tolist()
    assert table["v"].tolist() == expected.transform(texts).tolist()


def test_encoding_after_dropna_keeps_codes_on_their_rows(people):
    cleaned, _ = Dropna.encode(data=ConvertUnknownToNaN.encode(data=people)[0])
    table, encoders = EncodeLabels.encode(data=cleaned, cont_col=["age", "score"], cat_col=["job", "city"])
    assert table.index.tolist() == [10, 13, 14]
    assert table.columns.tolist() == ["age", "job", "city", "score"]
    assert encoders["job"].inverse_transform(table["job"]).tolist() == ["clerk", "clerk", "a?b"]
    assert encoders["city"].inverse_transform(table["city"]).tolist() == ["Oslo", "Oslo", "Rome"]
    assert table["age"].tolist() == [30, 23, 35]


def test_encode_and_its_result_are_independent_of_the_input(people):
    before = people.copy()
    table, _ = EncodeLabels.encode(data=people, cont_col=["age", "score"], cat_col=["job", "city"])
    pd.testing.assert_frame_equal(people, before)
    table.loc[10, "age"] = -1
    table["score"] = 0.0
    people.loc[11, "age"] = 99
    assert before["score"].equals(people["score"]) and table.loc[11, "age"] == 41


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, TypeError, "'data' must be a Pandas DataFrame object"),
    ({"data": np.zeros((2, 2)), "cat_col": None}, TypeError, "'data' must be a Pandas DataFrame object"),
    ({"data": pd.DataFrame({"a": [1]})}, ValueError, CAT_MESSAGE),
    ({"data": pd.DataFrame({"a": [1]}), "cont_col": ["a"]}, ValueError, CAT_MESSAGE),
    ({"data": pd.DataFrame({"a": [1]}), "cat_col": ["a"]}, ValueError, CONT_MESSAGE),
])
def test_encode_errors(kwargs, error, message):
    with pytest.raises(error) as raised:
        EncodeLabels.encode(**kwargs)
    assert str(raised.value) == message


def test_every_column_categorical():
    frame = pd.DataFrame({"a": ["x", "y"], "b": [3, 3]})
    table, encoders = EncodeLabels.encode(data=frame, cont_col=[], cat_col=["a", "b"])
    assert table.to_numpy().tolist() == [[0, 0], [1, 0]] and list(encoders) == ["a", "b"]


def test_no_categorical_column_keeps_every_row_and_label():
    # Row labels with gaps, as Dropna leaves them.
    frame = pd.DataFrame({"b": [1.5, 2.5, 3.5], "a": [4, 5, 6]}, index=[2, 5, 9])
    table, encoders = EncodeLabels.encode(data=frame, cont_col=["a", "b"], cat_col=[])
    pd.testing.assert_frame_equal(table, frame)
    assert encoders == {}
    decoded = EncodeLabels.decode(encoders, table, ["a", "b"], [])
    pd.testing.assert_frame_equal(decoded, frame[["a", "b"]])


@pytest.mark.parametrize("cont_col, cat_col, error", [
    (["a"], [], KeyError),                 # "b" is in neither list
    (["a"], ["missing"], KeyError),
    ([], ["a"], KeyError),                 # "b" is in neither list
])
def test_encode_failures_of_the_table_library(cont_col, cat_col, error):
    frame = pd.DataFrame({"a": ["x", "y"], "b": [1.0, 2.0]})
    with pytest.raises(error):
        EncodeLabels.encode(data=frame, cont_col=cont_col, cat_col=cat_col)


def test_decode_puts_continuous_columns_first_and_gives_texts():
    frame = pd.DataFrame({"n": [1, 2, 10], "v": [0.1, 0.2, 0.3], "s": ["b", "a", "b"]}, index=[5, 7, 9])
    table, encoders = EncodeLabels.encode(data=frame, cont_col=["v"], cat_col=["n", "s"])
    decoded = EncodeLabels.decode(encoders, table, ["v"], ["n", "s"], extra=True)
    assert isinstance(decoded, pd.DataFrame)
    assert decoded.columns.tolist() == ["v", "n", "s"] and decoded.index.tolist() == [5, 7, 9]
    assert decoded["n"].tolist() == ["1", "2", "10"] and decoded["s"].tolist() == ["b", "a", "b"]


def test_decode_errors():
    with pytest.raises(ValueError) as raised:
        EncodeLabels.decode()
    assert str(raised.value) == CAT_MESSAGE
    with pytest.raises(ValueError) as raised:
        EncodeLabels.decode(encoder={}, data=pd.DataFrame(), cat_col=[])
    assert str(raised.value) == CONT_MESSAGE
    frame = pd.DataFrame({"s": ["a", "b"]})
    table, encoders = EncodeLabels.encode(data=frame, cont_col=[], cat_col=["s"])
    with pytest.raises(ValueError):
        EncodeLabels.decode(encoder=encoders, data=table.assign(s=[0, 2]), cont_col=[], cat_col=["s"])
    with pytest.raises(KeyError):
        EncodeLabels.decode(encoder={}, data=table, cont_col=[], cat_col=["s"])
    with pytest.raises(TypeError):
        EncodeLabels.decode(encoder=None, data=table, cont_col=[], cat_col=["s"])
