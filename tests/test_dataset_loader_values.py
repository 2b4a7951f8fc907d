"""Users' tables as they come: bias values that are the column's values in another type, pandas'
nullable numbers, Decimal values, intervals and bytes, and gaps left or removed by the
transforms."""
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from zorv_core import (BiasParams, ConvertUnknownToNaN, DataPipeline, Dropna, EncodeLabels, IdentifyBiasSources,
                       IdentifyBiasSourcesAuto)
from zorv_core.dataset_loader import dataset_loader_from_csv, dataset_loader_from_pandas
from conftest import floats_holding_nan

ROWS = 40


def labelled(y, rows=ROWS):
    """A table with a numeric protected column, one feature and the label column `y`."""
    return pd.DataFrame({"sex": np.arange(rows) % 2, "x": np.arange(rows) * 1.5, "y": y})


def loaded(frame, params, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return dataset_loader_from_pandas(frame, label="y", bias_params=params, **kwargs)


def labels_of(loader):
    data = loader.initial_dataset
    return np.concatenate([data.y_train, data.y_valid, loader.test_data[1]])


ZERO_ONE = (np.arange(ROWS) // 3) % 2
COLUMNS = {
    "int": ZERO_ONE,
    "float": ZERO_ONE.astype(float),
    "bool": ZERO_ONE.astype(bool),
    "objects": ZERO_ONE.astype(object),
    "nullable-int": pd.array(ZERO_ONE, dtype="Int64"),
    "nullable-bool": pd.array(ZERO_ONE.astype(bool), dtype="boolean"),
}
ONES = {"int": 1, "float": 1.0, "bool": True, "numpy-int": np.int64(1), "numpy-float": np.float64(1.0),
        "numpy-bool": np.True_}
ZEROS = {"int": 0, "float": 0.0, "bool": False, "numpy-int": np.int64(0), "numpy-float": np.float64(0.0),
         "numpy-bool": np.False_}


@pytest.mark.parametrize("encoded", [False, True], ids=["plain", "encoded"])
@pytest.mark.parametrize("kind", list(ONES))
@pytest.mark.parametrize("column", list(COLUMNS))
def test_equal_numbers_are_the_same_value_encoded_or_not(column, kind, encoded):
    # 1, 1.0 and True are one value, as Python and NumPy compare them: a 0/1 column and a
    # column of booleans take each of them, whether the column is encoded or not.
    roles = {"cat_col": ["sex", "y"], "cont_col": ["x"]} if encoded else {"cat_col": ["sex"], "cont_col": ["x", "y"]}
    transforms = [EncodeLabels] if encoded else None
    loader = loaded(labelled(COLUMNS[column]), BiasParams("sex", 1, 0, ONES[kind], ZEROS[kind]),
                    transforms=transforms, **roles)
    params = loader.bias_params
    # The rows of each outcome are exactly the table's; an encoded record holds the code of
    # the column's own value, whatever text the encoder made of it.
    labels = labels_of(loader)
    assert (labels == params.positive_outcome_label).sum() == ZERO_ONE.sum()
    assert (labels == params.negative_outcome_label).sum() == ROWS - ZERO_ONE.sum()
    assert loader.natural_bias_params.positive_outcome_label is ONES[kind]
    if encoded:
        decoded = loader.encoder["y"].inverse_transform([params.positive_outcome_label, params.negative_outcome_label])
        assert decoded.tolist() == [str(np.asarray(COLUMNS[column], dtype=object)[3]), str(COLUMNS[column][0])]
    else:
        assert params is loader.natural_bias_params


def test_a_label_made_float_by_one_gap_takes_its_integer_labels():
    # A 0/1 label that one missing value made float, the gap dropped before the encoding.
    y = ZERO_ONE.astype(float)
    y[5] = np.nan
    frame = labelled(y)
    loader = loaded(frame, BiasParams("sex", 1, 0, 1, 0), transforms=[Dropna, EncodeLabels],
                    cat_col=["sex", "y"], cont_col=["x"])
    assert loader.encoder["y"].inverse_transform([loader.bias_params.positive_outcome_label]).tolist() == ["1.0"]
    assert len(labels_of(loader)) == ROWS - 1


@pytest.mark.parametrize("encoded", [False, True], ids=["plain", "encoded"])
@pytest.mark.parametrize("params, message", [
    pytest.param(BiasParams("sex", 1, 0, 2 ** 70, 0),
                 "The positive_outcome_label value 1180591620717411303424 of bias_params is not among the 2 values "
                 "of the column 'y': ", id="a-number-beyond-the-column-type"),
    pytest.param(BiasParams("sex", 1, 0, 1.5, 0),
                 "The positive_outcome_label value 1.5 of bias_params is not among the 2 values of the column 'y': ",
                 id="a-number-not-held"),
])
def test_numbers_the_column_does_not_hold_are_refused_naming_its_values(params, message, encoded):
    roles = {"cat_col": ["sex", "y"], "cont_col": ["x"]} if encoded else {"cat_col": ["sex"], "cont_col": ["x", "y"]}
    with pytest.raises(ValueError) as refused:
        loaded(labelled(ZERO_ONE.astype(bool)), params, transforms=[EncodeLabels] if encoded else None, **roles)
    assert str(refused.value) == message + "False, True"


SEX = pd.DataFrame({"race": ["Caucasian", "Asian", "Other"] * 20, "x": np.arange(60.0), "y": [0, 1] * 30})


@pytest.mark.parametrize("field", ["privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"])
@pytest.mark.parametrize("value, shown, what", [
    pytest.param(["Caucasian", "Asian"], "['Caucasian', 'Asian']", "not one value", id="list"),
    pytest.param(["Caucasian"], "['Caucasian']", "not one value", id="list-that-broadcasts"),
    pytest.param((0,), "(0,)", "not one value", id="tuple-that-broadcasts"),
    pytest.param(np.array(["Caucasian", "Asian"]), "array(['Caucasian', 'Asian'], dtype='<U9')", "not one value",
                 id="array"),
    pytest.param(np.array(1), "array(1)", "not one value", id="array-of-no-dimension"),
    pytest.param({"Caucasian"}, "{'Caucasian'}", "not one value", id="set"),
    pytest.param(pd.NA, "<NA>", "missing", id="pd-NA"),
    pytest.param(None, "None", "missing", id="None"),
    pytest.param(np.nan, "nan", "missing", id="NaN"),
])
@pytest.mark.parametrize("transforms", [None, [EncodeLabels]], ids=["plain", "encoded"])
def test_a_bias_value_is_one_value(field, value, shown, what, transforms):
    values = {"privileged": "Caucasian", "unprivileged": "Asian", "positive_outcome_label": 1,
              "negative_outcome_label": 0, field: value}
    params = BiasParams("race", **values)
    column = "the column 'race'" if field.endswith("privileged") else "the column 'y'"
    expected = (f"The {field} value {shown} of bias_params is {what}: a value of bias_params is a single value of "
                f"{column}, held by the rows of its group or outcome")
    with pytest.raises(ValueError) as refused:
        loaded(SEX, params, transforms=transforms)
    assert str(refused.value) == expected


def test_a_data_pipeline_given_a_data_set_refuses_a_value_that_is_not_one_value():
    loader = loaded(SEX, BiasParams("race", "Caucasian", "Asian", 1, 0), transforms=[EncodeLabels])
    params = loader.bias_params._replace(privileged=[0, 1])
    with pytest.raises(ValueError, match=r"^The privileged value \[0, 1\] of bias_params is not one value: "):
        DataPipeline(dataset=loader.initial_dataset, bias_params=params, record_to_db=False)._check_before_run()


BESIDE_ITS_LOADER = (". The loader's data set holds the codes of its encoded columns: pass the loader's bias_params, "
                     "which hold them, as bias_params=")
TEXT_OF_NUMBERS = (". The data set holds numbers where bias_params holds a text: a loader's data set "
                   "(loader.initial_dataset) holds the codes of its encoded columns; pass the loader's bias_params, "
                   "which hold them, as bias_params=")


def identify_run_on(cls, data_pipeline, caplog):
    """Raises the error that ended the run of an identification of the class `cls` built on `data_pipeline`."""
    from zorv_core.pipeline import PipelineState

    pipeline = cls(data_pipeline, record_to_db=False)
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    raise [record for record in caplog.records if record.exc_info][-1].exc_info[1]


@pytest.mark.parametrize("natural, hint_without_loader", [
    pytest.param(BiasParams("race", "Caucasian", "Asian", 1, 0), TEXT_OF_NUMBERS, id="texts-asked-of-codes"),
    # Numbers asked of codes: only the loader beside the data set tells that it holds codes.
    pytest.param(BiasParams("race", 5, 6, 1, 0), "", id="numbers-asked-of-codes"),
])
@pytest.mark.parametrize("arguments, beside_loader", [
    pytest.param(lambda loader, params: dict(dataset_loader=loader, dataset=loader.initial_dataset,
                                             bias_params=params), True, id="loader-and-its-data-set"),
    # The worker recipe given the table's own bias values.
    pytest.param(lambda loader, params: dict(dataset=loader.initial_dataset, bias_params=params), False,
                 id="data-set"),
])
@pytest.mark.parametrize("check", [
    pytest.param(lambda pipeline, caplog: pipeline._check_before_run(), id="data-pipeline"),
    pytest.param(lambda pipeline, caplog: identify_run_on(IdentifyBiasSources, pipeline, caplog),
                 id="identification-built-on-it"),
    pytest.param(lambda pipeline, caplog: identify_run_on(IdentifyBiasSourcesAuto, pipeline, caplog),
                 id="tree-identification-built-on-it"),
])
def test_every_way_into_a_data_pipeline_checks_the_bias_values(natural, hint_without_loader, arguments,
                                                               beside_loader, check, caplog):
    codes = {"Caucasian": 2, "Asian": 0, "Other": 1}
    table = SEX.assign(race=SEX["race"].map(codes) + 5) if isinstance(natural.privileged, int) else SEX
    loader = loaded(table, natural, transforms=[EncodeLabels], cat_col=["race", "y"], cont_col=["x"])
    with pytest.raises(ValueError) as refused:
        check(DataPipeline(**arguments(loader, natural), record_to_db=False), caplog)
    shown = repr(natural.privileged)
    assert str(refused.value) == (
        f"The privileged value {shown} of bias_params is not among the 3 values of the protected column 'race' of "
        "the data set: 0.0, 1.0, 2.0" + (BESIDE_ITS_LOADER if beside_loader else hint_without_loader))


def test_a_loader_beside_its_own_data_set_and_bias_values_runs():
    loader = loaded(SEX, BiasParams("race", "Caucasian", "Asian", 1, 0), transforms=[EncodeLabels])
    pipeline = DataPipeline(loader, dataset=loader.initial_dataset, bias_params=loader.bias_params,
                            record_to_db=False)
    pipeline._check_before_run()


# --- pandas' nullable numbers, Decimal values, intervals and bytes --------------------------------

def people(rows=3000, seed=4):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "sex": rng.choice(["Male", "Female"], rows),
        "priors_count": rng.integers(0, 30, rows),
        "age": rng.integers(18, 80, rows),
        "score": rng.normal(size=rows).round(3),
        "y": rng.integers(0, 2, rows),
    })


PEOPLE = BiasParams("sex", "Male", "Female", 1, 0)


@pytest.mark.parametrize("read", [
    pytest.param(lambda frame, path: frame.convert_dtypes(), id="convert_dtypes"),
    pytest.param(lambda frame, path: pd.read_csv(path, dtype_backend="numpy_nullable"), id="read_csv-nullable"),
    pytest.param(lambda frame, path: pd.read_csv(path, dtype_backend="pyarrow"), id="read_csv-arrow"),
])
def test_nullable_numbers_load_as_the_plain_table(tmp_path, read):
    plain = people()
    path = tmp_path / "people.csv"
    plain.to_csv(path, index=False)
    expected = loaded(pd.read_csv(path), PEOPLE, transforms=[EncodeLabels])
    nullable = read(plain, path)
    assert any(isinstance(dtype, pd.api.extensions.ExtensionDtype) for dtype in nullable.dtypes)
    loader = loaded(nullable, PEOPLE, transforms=[EncodeLabels])
    for key in ("cat_col", "cont_col", "features_col"):
        assert list(loader.initial_dataset.col[key]) == list(expected.initial_dataset.col[key])
    # priors_count keeps its numbers: no text-order codes (2 as 12, 10 as 2).
    np.testing.assert_array_equal(loader.initial_dataset.x_train, expected.initial_dataset.x_train)
    np.testing.assert_array_equal(loader.test_data[0], expected.test_data[0])
    assert loader.bias_params == expected.bias_params


def test_nullable_numbers_with_gaps_reach_the_models_as_floats():
    frame = people(rows=200)
    frame["priors_count"] = pd.array(np.where(np.arange(200) % 10 == 0, None, frame["priors_count"]), dtype="Int64")
    frame = frame.convert_dtypes()
    loader = loaded(frame, PEOPLE, transforms=[EncodeLabels])
    x = loader.initial_dataset.x_train
    assert x.dtype == np.float64
    assert np.isnan(x[:, list(loader.initial_dataset.col["features_col"]).index("priors_count")]).any()


def with_amounts(rows=300):
    """people() with a column of Decimal amounts (a SQL NUMERIC column), one of them missing."""
    frame = people(rows=rows)
    amounts = [Decimal(str(value)) for value in frame["score"]]
    amounts[7] = None
    return frame.assign(score=amounts)


def as_parquet(tmp_path, frame, **options):
    path = tmp_path / "people.parquet"
    frame.to_parquet(path)
    return pd.read_parquet(path, **options)


@pytest.mark.parametrize("read, dtype", [
    pytest.param(lambda frame, tmp_path: frame, "object", id="decimal-objects"),
    pytest.param(lambda frame, tmp_path: as_parquet(tmp_path, frame), "object", id="parquet"),
    pytest.param(lambda frame, tmp_path: as_parquet(tmp_path, frame, dtype_backend="pyarrow"),
                 "decimal128(4, 3)[pyarrow]", id="parquet-arrow"),
    pytest.param(lambda frame, tmp_path: frame.astype({"score": pd.ArrowDtype(pa.decimal256(40, 3))}),
                 "decimal256(40, 3)[pyarrow]", id="arrow-decimal256"),
])
@pytest.mark.parametrize("transforms", [[EncodeLabels], [Dropna, EncodeLabels]], ids=["encoded", "gaps-dropped"])
def test_decimal_values_load_as_numbers(tmp_path, read, dtype, transforms):
    amounts = with_amounts()
    frame = read(amounts, tmp_path)
    assert str(frame["score"].dtype) == dtype
    expected = loaded(amounts.astype({"score": float}), PEOPLE, transforms=transforms)
    loader = loaded(frame, PEOPLE, transforms=transforms)
    # Amounts, not codes in the order of their texts; the missing one NaN where no Dropna took it.
    assert loader.initial_dataset.x_train.dtype == np.float64
    np.testing.assert_array_equal(loader.initial_dataset.x_train, expected.initial_dataset.x_train)
    np.testing.assert_array_equal(loader.test_data[0], expected.test_data[0])
    assert list(loader.initial_dataset.col["cont_col"]) == list(expected.initial_dataset.col["cont_col"])


def test_arrow_texts_are_named_as_texts(tmp_path):
    frame = as_parquet(tmp_path, with_amounts(), dtype_backend="pyarrow")
    messages = load_warnings(frame, PEOPLE, transforms=None)
    assert messages[0] == ("Columns that hold texts, which the models and the bias statistics cannot use: the "
                           "protected column 'sex'. Add EncodeLabels to the transforms, or encode them before loading.")


class Refusing(int):
    """A number that refuses to be compared with a Plain one."""

    __hash__ = int.__hash__

    def __eq__(self, other):
        if isinstance(other, Plain):
            raise TypeError("not comparable")
        return int.__eq__(self, other)


class Plain(int):
    pass


SAME_GROUP = ("The privileged value 1 and the unprivileged value 1 of bias_params are the same value of the column "
              "'sex': the two groups must be different values")
MISSING = ("The unprivileged value {} of bias_params is missing: a value of bias_params is a single value of the "
           "column 'sex', held by the rows of its group or outcome")


@pytest.mark.parametrize("column", [
    pytest.param(lambda values: values, id="integers"),
    pytest.param(lambda values: np.array([Decimal(int(value)) for value in values], dtype=object),
                 id="decimal-objects"),
])
@pytest.mark.parametrize("encoded", [False, True], ids=["plain", "encoded"])
@pytest.mark.parametrize("privileged, unprivileged, refused", [
    # Values from two sources: a SQL result and df[col].unique().
    pytest.param(Decimal("1"), np.int64(0), None, id="decimal-and-numpy-integer"),
    pytest.param(np.int64(1), Decimal("0"), None, id="numpy-integer-and-decimal"),
    pytest.param(Decimal("1"), np.float64(0.0), None, id="decimal-and-numpy-float"),
    pytest.param(Decimal("1"), 0, None, id="decimal-and-int"),
    pytest.param(Decimal("1"), np.int64(1), SAME_GROUP, id="equal-as-numbers"),
    pytest.param(Decimal("1"), float("nan"), MISSING.format("nan"), id="float-nan"),
    pytest.param(Decimal("1"), Decimal("NaN"), MISSING.format("NaN"), id="decimal-nan"),
    # Encoded, they are the codes of the rows that hold them, which compare.
    pytest.param(Refusing(1), Plain(0), {False: "The privileged value 1 (Refusing) and the unprivileged value 0 (Plain) "
                                                "of bias_params cannot be compared with each other: give both as values "
                                                "of the column 'sex' of one kind", True: None},
                 id="values-that-cannot-be-compared"),
])
def test_group_values_of_two_kinds_of_number(column, encoded, privileged, unprivileged, refused):
    if isinstance(refused, dict):
        refused = refused[encoded]
    roles = {"cat_col": ["sex", "y"], "cont_col": ["x"]} if encoded else {"cat_col": ["y"], "cont_col": ["sex", "x"]}
    frame = labelled(ZERO_ONE).assign(sex=column(np.arange(ROWS) % 2))
    params = BiasParams("sex", privileged, unprivileged, 1, 0)
    if refused:
        with pytest.raises(ValueError) as error:
            loaded(frame, params, transforms=[EncodeLabels] if encoded else None, **roles)
        assert str(error.value) == refused
        return
    loader = loaded(frame, params, transforms=[EncodeLabels] if encoded else None, **roles)
    groups = np.concatenate([loader.initial_dataset.protected_train, loader.initial_dataset.protected_valid,
                             loader.test_data[2]])
    assert (groups == loader.bias_params.privileged).sum() == (groups == loader.bias_params.unprivileged).sum() == 20


def load_warnings(frame, params, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        dataset_loader_from_pandas(frame, label="y", bias_params=params, **kwargs)
    return [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


NUMERIC = BiasParams("sex", 1, 0, 1, 0)


@pytest.mark.parametrize("extra, expected", [
    pytest.param({"band": pd.cut(np.arange(ROWS) * 1.0, 4)},
                 "Columns that hold values that are not numbers (Interval), which the models cannot use: the feature "
                 "column 'band'. Add EncodeLabels to the transforms, or turn them into numbers before loading.",
                 id="intervals"),
    pytest.param({"band": pd.cut(np.arange(ROWS) * 1.0, 4).astype(object), "z": [1j] * ROWS},
                 "Columns that hold values that are not numbers (Interval, complex128), which the models cannot use: "
                 "the feature columns 'band', 'z'. Add EncodeLabels to the transforms, or turn them into numbers "
                 "before loading.", id="interval-objects-and-complex"),
    pytest.param({"code": [b"a", b"b"] * (ROWS // 2)},
                 "Columns that hold texts, which the models and the bias statistics cannot use: the feature column "
                 "'code'. Add EncodeLabels to the transforms, or encode them before loading.", id="bytes"),
])
def test_columns_the_models_cannot_take_are_named_at_load(extra, expected):
    assert load_warnings(labelled(ZERO_ONE).assign(**extra), NUMERIC, transforms=None) == [expected]


def test_encoded_intervals_and_bytes_load_quietly():
    frame = labelled(ZERO_ONE).assign(band=pd.cut(np.arange(ROWS) * 1.0, 4), code=[b"a", b"b"] * (ROWS // 2))
    assert load_warnings(frame, NUMERIC, transforms=[EncodeLabels], cat_col=["sex", "band", "code"],
                         cont_col=["x", "y"]) == []


# --- gaps: removed with a group, or left for the models ------------------------------------------

def with_gap_for(column, value, marker=np.nan, rows=40):
    """A table whose rows holding `value` in `column` miss 'pregnancies', and whose first row misses 'age',
    each gap written as `marker`."""
    frame = pd.DataFrame({"sex": ["m", "f"] * (rows // 2), "pregnancies": np.arange(rows) % 5 * 1.0,
                          "age": np.arange(rows) + 20.0, "y": ["yes", "yes", "no", "no"] * (rows // 4)})
    if isinstance(marker, str):
        frame = frame.astype({"pregnancies": object, "age": object})
    frame.loc[frame[column] == value, "pregnancies"] = marker
    frame.loc[0, "age"] = marker
    return frame


class MinusOneIsMissing:
    """A user's own transform: -1 stands for a missing value."""

    @staticmethod
    def encode(data, **_):
        return data.replace(-1.0, np.nan), None


# How a table writes its gaps, and the transforms that make them gaps before the others run.
GAPS = {"nan": (np.nan, []), "unknown-marker": ("?", [ConvertUnknownToNaN]),
        "users-marker": (-1.0, [MinusOneIsMissing])}
REMOVALS = {"drop-then-encode": [Dropna, EncodeLabels], "encode-then-drop": [EncodeLabels, Dropna],
            "drop-only": [Dropna]}


@pytest.mark.parametrize("column, value, refused", [
    pytest.param("sex", "m", "The privileged value 'm' of bias_params is not among the 1 values of the column 'sex': "
                 "'f'. The table holds the privileged value in 20 rows, each of which misses a value, so Dropna "
                 "removed them all; the columns with the most missing values in them: 'pregnancies' (100.0%), "
                 "'age' (5.0%). Fill or drop these columns before loading the table, or leave Dropna out.",
                 id="a-group"),
    pytest.param("y", "no", "The negative_outcome_label value 'no' of bias_params is not among the 1 values of the "
                 "column 'y': 'yes'. The table holds the negative_outcome_label value in 20 rows, each of which "
                 "misses a value, so Dropna removed them all; the columns with the most missing values in them: "
                 "'pregnancies' (100.0%). Fill or drop these columns before loading the table, or leave Dropna out.",
                 id="an-outcome"),
])
@pytest.mark.parametrize("gaps, removal", [
    pytest.param(gaps, removal, id=f"{gaps}-{removal}") for gaps in GAPS for removal in REMOVALS
    # "?" beside numbers makes a column of levels, whose gaps the encoding codes as the level "nan".
    if (gaps, removal) != ("unknown-marker", "encode-then-drop")
])
def test_dropna_that_takes_a_group_away_says_so(column, value, refused, gaps, removal):
    # The gaps counted are those Dropna was given, whatever the table wrote.
    marker, marking = GAPS[gaps]
    frame = with_gap_for(column, value, marker)
    with pytest.raises(ValueError) as error:
        loaded(frame, BiasParams("sex", "m", "f", "yes", "no"), transforms=marking + REMOVALS[removal])
    assert str(error.value) == refused


def test_the_unknown_marker_of_the_readme_explains_the_group_it_lost():
    frame = pd.DataFrame({"sex": ["m", "m", "f"] * 400, "income": [1.0, 2.0, "?"] * 400, "y": [0, 1, 1, 0] * 300})
    with pytest.raises(ValueError) as error:
        loaded(frame, BiasParams("sex", "m", "f", 1, 0), transforms=[ConvertUnknownToNaN, Dropna, EncodeLabels])
    assert str(error.value) == (
        "The unprivileged value 'f' of bias_params is not among the 1 values of the column 'sex': 'm'. The table "
        "holds the unprivileged value in 400 rows, each of which misses a value, so Dropna removed them all; the "
        "columns with the most missing values in them: 'income' (100.0%). Fill or drop these columns before loading "
        "the table, or leave Dropna out.")


@pytest.mark.parametrize("transforms", [
    pytest.param([ConvertUnknownToNaN, EncodeLabels], id="no-dropna"),
    pytest.param([Dropna, ConvertUnknownToNaN, EncodeLabels], id="dropna-before-the-marker-is-a-gap"),
    pytest.param([ConvertUnknownToNaN, EncodeLabels, Dropna], id="encoded-before-dropna"),
])
def test_unknown_markers_that_no_removal_sees_keep_the_group(transforms):
    loader = loaded(with_gap_for("sex", "m", "?"), BiasParams("sex", "m", "f", "yes", "no"), transforms=transforms)
    groups = np.concatenate([loader.initial_dataset.protected_train, loader.initial_dataset.protected_valid,
                             loader.test_data[2]])
    assert (groups == loader.bias_params.privileged).sum() == 20


class DropTheMen:
    """A user's filter that removes a group's rows, none of which misses a value."""

    @staticmethod
    def encode(data, **_):
        return data[data["sex"] != "m"], None


@pytest.mark.parametrize("params, transforms", [
    pytest.param(BiasParams("sex", "m", "x", "yes", "no"), [EncodeLabels, Dropna], id="a-value-no-row-held"),
    pytest.param(BiasParams("sex", "m", "f", "yes", "no"), [DropTheMen, Dropna], id="a-filter-of-complete-rows"),
])
def test_a_value_that_gaps_did_not_take_away_says_nothing_of_them(params, transforms):
    frame = with_gap_for("y", "no").fillna(1.0)
    with pytest.raises(ValueError) as error:
        loaded(frame, params, transforms=transforms)
    assert " of bias_params is not among the " in str(error.value) and "misses a value" not in str(error.value)


@pytest.mark.parametrize("frame, transforms, expected", [
    pytest.param(labelled(ZERO_ONE).assign(x=np.where(np.arange(ROWS) % 20 == 0, np.nan, 1.0)), [EncodeLabels],
                 ["Feature columns that still hold missing values, which the identify and debias pipelines "
                  "cannot take: 'x' (5.0%). Add Dropna to the transforms, or fill them before loading the "
                  "table."], id="a-continuous-column"),
    pytest.param(labelled(ZERO_ONE).assign(a=np.nan, b=pd.array([1, None] * (ROWS // 2), dtype="Int64"),
                                           c=[1.0, 2.0, np.nan, 3.0] * (ROWS // 4), d=[np.nan] + [1.0] * (ROWS - 1)),
                 None, ["Feature columns that still hold missing values, which the identify and debias pipelines "
                        "cannot take: 'a' (100.0%), 'b' (50.0%), 'c' (25.0%) and 1 more. Add Dropna to the "
                        "transforms, or fill them before loading the table."], id="many-columns"),
    pytest.param(labelled(ZERO_ONE).assign(x=np.where(np.arange(ROWS) % 20 == 0, np.nan, 1.0)), [Dropna], [],
                 id="dropped"),
    # NaN that pandas keeps apart from missing values, which isna does not count.
    *[pytest.param(labelled(ZERO_ONE).assign(x=floats_holding_nan(np.where(np.arange(ROWS) % 20 == 0, np.nan, 1.0),
                                                                  kind)),
                   [EncodeLabels], ["Feature columns that still hold missing values, which the identify and debias "
                                    "pipelines cannot take: 'x' (5.0%). Add Dropna to the transforms, or fill them "
                                    "before loading the table."], id=f"nan-in-{kind}-floats")
      for kind in ("arrow", "nullable")],
])
def test_gaps_left_for_the_models_are_named_at_load(frame, transforms, expected):
    assert load_warnings(frame, NUMERIC, transforms=transforms, cat_col=["sex"], cont_col=["x", "y"] + [
        name for name in frame.columns if name not in ("sex", "x", "y")]) == expected
