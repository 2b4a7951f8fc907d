import copy
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier

import zorv_core
from zorv_core import dataset_loader as loader_module
from zorv_core.biasparams import BiasParams
from zorv_core.dataset import Dataset
from zorv_core.dataset_loader import DatasetLoader, dataset_loader_from_csv, dataset_loader_from_pandas
from zorv_core.transforms import ConvertUnknownToNaN, Dropna, EncodeLabels
from zorv_core.utils import split_dataset

BLANKS = " " * 30
ATTRIBUTES = ["label", "random_seed", "encoder", "natural_bias_params", "bias_params", "splits",
              "initial_dataset", "history", "test_data", "repaired_datasets"]
DATA_ATTRIBUTES = ["initial_dataset", "history", "test_data", "repaired_datasets"]


@pytest.fixture
def table():
    """Ten people: `a` the protected column, `b` a row id, `c` the label."""
    return pd.DataFrame({
        "a": ["m", "f", "m", "f", "m", "f", "m", "f", "m", "f"],
        "b": np.arange(10, dtype=float) * 10,
        "c": ["yes", "no", "no", "yes", "no", "yes", "yes", "no", "no", "yes"],
    })


PARAMS = BiasParams("a", "m", "f", "yes", "no")


def load(table, **kwargs):
    kwargs.setdefault("bias_params", PARAMS)
    return DatasetLoader(data=table, label="c", names_col=table.columns.values, **kwargs)


def ids(rows):
    return [int(v) // 10 for v in rows]


def test_columns_protected_and_label_are_taken_apart(table):
    loader = load(table)
    data = loader.initial_dataset
    assert list(vars(loader)) == ATTRIBUTES
    assert isinstance(data, Dataset) and data.x_train.shape == (6, 1)
    assert data.col["features_col"].tolist() == ["b"] and list(data.col) == ["features_col", "cat_col", "cont_col"]
    rows = ids(data.x_train[:, 0])
    assert data.protected_train.tolist() == table["a"].iloc[rows].tolist()
    assert data.y_train.tolist() == table["c"].iloc[rows].tolist()
    assert (loader.label, loader.random_seed, loader.encoder) == ("c", 2, None)
    assert loader.natural_bias_params is PARAMS and loader.bias_params is PARAMS


def test_default_split_is_the_seeded_split_of_the_rows(table):
    loader = load(table)
    assert loader.splits == [0.6, 0.2, 0.2]
    train, valid, test = split_dataset(table, [0.6, 0.2, 0.2], 2)
    rest, expected_test = train_test_split(range(10), test_size=0.2, random_state=2)
    assert test == tuple(expected_test)
    assert ids(loader.initial_dataset.x_train[:, 0]) == list(train)
    assert ids(loader.initial_dataset.x_valid[:, 0]) == list(valid)
    assert ids(loader.test_data[0][:, 0]) == list(test)
    again = load(table)
    assert np.array_equal(again.initial_dataset.x_train, loader.initial_dataset.x_train)
    other_seed = load(table, random_seed=5)
    assert other_seed.random_seed == 5
    assert ids(other_seed.initial_dataset.x_train[:, 0]) == list(split_dataset(table, [0.6, 0.2, 0.2], 5)[0])


def test_given_shares_are_kept_as_a_slice(table):
    shares = (0.5, 0.3, 0.2)
    loader = load(table, train_valid_test_splits=shares)
    assert loader.splits == shares and type(loader.splits) is tuple
    listed = [0.5, 0.3, 0.2]
    assert load(table, train_valid_test_splits=listed).splits is not listed


def test_zero_test_share_holds_out_the_last_row(table):
    loader = load(table, train_valid_test_splits=[0.7, 0.3, 0])
    x_test, y_test, protected_test = loader.get_test_data()
    assert x_test.shape == (1, 1) and ids(x_test[:, 0]) == [9]
    assert y_test.tolist() == ["yes"] and protected_test.tolist() == ["f"]


def test_row_lists_are_taken_as_given(table):
    loader = load(table, train_valid_test_splits=[[5, 4, 3, 2, 1, 0], [6, 0], [8, 9]])
    assert loader.splits == [0.6, 0.2, 0.2]
    assert ids(loader.initial_dataset.x_train[:, 0]) == [5, 4, 3, 2, 1, 0]
    assert ids(loader.initial_dataset.x_valid[:, 0]) == [6, 0]      # row 0 lands in both parts
    assert ids(loader.test_data[0][:, 0]) == [8, 9]
    negative = load(table, train_valid_test_splits=[[-1], [0], []])
    assert ids(negative.initial_dataset.x_train[:, 0]) == [9] and negative.test_data[0].shape == (0, 1)


def test_a_first_element_that_is_not_a_list_means_shares(table, monkeypatch):
    calls = []

    def fake_split(df, splits, seed):
        calls.append((len(df), splits, seed))
        return (0, 1), (2,), (3,)

    monkeypatch.setattr(loader_module, "split_dataset", fake_split)
    shares = ((0, 1), (2,), (3,))
    loader = load(table, train_valid_test_splits=shares, random_seed=9)
    assert calls == [(10, shares, 9)] and loader.splits == shares


@pytest.mark.parametrize("cat_col, cont_col", [(["a", "b", "c"], None), (None, ["b"])])
def test_either_list_missing_means_both_are_guessed(table, cat_col, cont_col):
    data = load(table, cat_col=cat_col, cont_col=cont_col).initial_dataset
    assert data.col["cat_col"].tolist() == []             # a and c are gone, b is numeric
    assert data.col["cont_col"].tolist() == ["b"]


def test_given_lists_lose_the_protected_and_label_columns(table):
    data = load(table, cat_col=["c", "a", "x", "a"], cont_col=["b", "c"]).initial_dataset
    assert data.col["cat_col"].tolist() == ["x", "a"]     # only the first occurrence goes
    assert data.col["cont_col"].tolist() == ["b"]
    empty = load(table, cat_col=[], cont_col=[]).initial_dataset
    assert empty.col["cat_col"].dtype.kind == "U" and empty.col["cat_col"].size == 0
    assert empty.col["cont_col"].size == 0


@pytest.mark.parametrize("roles, message", [
    ({"cat_col": "a", "cont_col": ["b"]}, "'cat_col' must be a list of column names, not one name: pass cat_col=['a']"),
    ({"cat_col": ["a", "c"], "cont_col": "b"},
     "'cont_col' must be a list of column names, not one name: pass cont_col=['b']"),
    ({"cat_col": np.str_("a"), "cont_col": ["b"]},
     "'cat_col' must be a list of column names, not one name: pass cat_col=['a']"),
    ({"cat_col": np.asarray("a"), "cont_col": ["b"]},
     "'cat_col' must be a list of column names, not one name: pass cat_col=['a']"),
    ({"cat_col": ["a", "c"], "cont_col": 7}, "'cont_col' must be a list of column names, not one name: pass cont_col=[7]"),
])
def test_one_name_for_a_role_is_refused(table, roles, message):
    # A text is a sequence of its letters, and NumPy made it an array of no dimension that
    # nothing could read ("iteration over a 0-d array").
    import ast

    with pytest.raises(TypeError) as refused:
        load(table, **roles)
    assert str(refused.value) == message
    # Passed as it says, it loads.
    parameter, listed = message.rsplit("pass ", 1)[1].split("=", 1)
    load(table, **{**roles, parameter: ast.literal_eval(listed)})


def test_role_collections_that_are_no_sequences_give_their_names():
    # A set in the table's column order, the names the table lacks after them in the order of
    # their texts (nothing depends on the order of hashing); other collections in their own order.
    frame = pd.DataFrame({"sex": [1, 0] * 5, "k": range(10), "w": list("abcdeabcde"), "b": list("xyxyxyxyxy"),
                          "n": np.linspace(0, 1, 10), "y": [1, 1, 0, 0, 1] * 2})

    def roles(**given):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            data = dataset_loader_from_pandas(frame, label="y", bias_params=BiasParams("sex", 1, 0, 1, 0),
                                              **given).initial_dataset
        return data.col["cat_col"].tolist(), data.col["cont_col"].tolist()

    assert roles(cat_col={"y", "ghost", "b", "sex", "w", "absent"}, cont_col=frozenset({"n", "k"})) == (
        ["w", "b", "absent", "ghost"], ["k", "n"])
    assert roles(cat_col=(name for name in ["b", "y", "w"]), cont_col=dict.fromkeys(["n", "k"]).keys()) == (
        ["b", "w"], ["k", "n"])
    assert roles(cat_col=set(), cont_col=iter(["n", "k"])) == ([], ["n", "k"])


def test_roles_given_as_sets_built_from_the_tables_columns(project):
    # The user's road: the sets as a user builds them, through a data pipeline, as the lists
    # of the same names in the table's order.
    import warnings

    table = zorv_core.load_sample("adult").iloc[:1500]
    texts = {name for name in table.columns if not pd.api.types.is_numeric_dtype(table[name])}
    numbers = set(table.columns) - texts
    params = BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    transforms = [ConvertUnknownToNaN, Dropna, EncodeLabels]
    runs = []
    for cat_col, cont_col in ((texts, numbers), ([n for n in table.columns if n in texts],
                                                 [n for n in table.columns if n in numbers])):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            loader = dataset_loader_from_pandas(table, label="income", bias_params=params, transforms=transforms,
                                                cat_col=cat_col, cont_col=cont_col)
        pipeline = zorv_core.DataPipeline(loader, project=project, record_to_db=False,
                                          model=zorv_core.Model(DecisionTreeClassifier(max_depth=5, random_state=0)))
        pipeline.run()
        assert pipeline.state is zorv_core.PipelineState.COMPLETE and caught == []
        runs.append(({key: names.tolist() for key, names in loader.initial_dataset.col.items()},
                     list(loader.encoder), pipeline.store.kpis))
    assert runs[0] == runs[1]


def test_a_name_listed_twice_is_removed_once():
    frame = pd.DataFrame(np.arange(12).reshape(3, 4), columns=["p", "f", "p", "y"]).assign(y=[3, 7, 3])
    loader = DatasetLoader(data=frame, label="y", names_col=["p", "f", "p", "y"], cat_col=[], cont_col=[],
                           bias_params=BiasParams("p", 0, 4, 3, 7), train_valid_test_splits=[[0, 1, 2], [0], []])
    assert loader.initial_dataset.col["features_col"].tolist() == ["f", "p"]
    assert loader.initial_dataset.x_train.tolist() == [[1, 2], [5, 6], [9, 10]]
    assert loader.initial_dataset.protected_train.tolist() == [0, 4, 8]


ENCODE_THEN_DROP = pytest.param([EncodeLabels, Dropna], id="encode-then-drop")
DROP_THEN_ENCODE = pytest.param([Dropna, EncodeLabels], id="drop-then-encode")


@pytest.mark.parametrize("transforms", [ENCODE_THEN_DROP, DROP_THEN_ENCODE])
def test_the_latest_encoder_encodes_the_bias_parameters(table, transforms):
    loader = load(table, transforms=transforms, cat_col=["a", "c"], cont_col=["b"])
    assert list(loader.encoder) == ["a", "c"] and all(type(key) is str for key in loader.encoder)
    assert loader.natural_bias_params is PARAMS
    assert loader.bias_params == BiasParams("a", 1, 0, 1, 0) and type(loader.bias_params) is BiasParams
    data = loader.initial_dataset
    assert set(data.y_train.tolist()) <= {0, 1} and data.x_train.dtype.kind == "f"


@pytest.mark.parametrize("transforms", [None, [], [Dropna, ConvertUnknownToNaN]])
def test_without_encoder_the_callers_record_is_kept(table, transforms):
    loader = load(table, transforms=transforms)
    assert loader.encoder is None and loader.bias_params is loader.natural_bias_params


def test_numeric_group_values_and_labels_are_encoded_through_their_text():
    frame = pd.DataFrame({"group": [1, 2, 10, 2, 1, 10] * 2, "x": np.arange(12.0), "y": [0, 1] * 6})
    params = BiasParams("group", 10, 2, 1, 0)
    loader = dataset_loader_from_pandas(frame, label="y", cat_col=["group", "y"], cont_col=["x"],
                                        bias_params=params, transforms=[EncodeLabels])
    assert loader.bias_params == BiasParams("group", 1, 2, 1, 0)    # texts "1" < "10" < "2"


def test_a_column_without_encoder_keeps_its_bias_values():
    # The numeric protected column and label are guessed continuous: nothing encodes them.
    rng = np.random.default_rng(4)
    frame = pd.DataFrame({"group": rng.integers(0, 40, 300), "kind": rng.choice(["u", "v"], 300),
                          "score": rng.normal(size=300), "y": rng.integers(0, 2, 300)})
    params = BiasParams("group", 10, 2, 1, 0)
    loader = dataset_loader_from_pandas(frame, label="y", bias_params=params, transforms=[EncodeLabels])
    assert "group" not in loader.encoder and "y" not in loader.encoder and "kind" in loader.encoder
    assert loader.bias_params == params


@pytest.mark.parametrize("names", [["a", "c"], ["a", "b", "c", "d"]])
def test_names_col_must_name_every_column_once(table, names):
    with pytest.raises(ValueError, match=f"^'names_col' has {len(names)} names for the 3 columns of 'data'$"):
        DatasetLoader(data=table, label="c", names_col=names, bias_params=PARAMS)
    with pytest.raises(ValueError, match="names for the 3 columns"):
        DatasetLoader(data=table.to_numpy(), label="c", names_col=names, bias_params=PARAMS)


def test_transforms_get_the_tables_in_turn_and_the_callers_record(table):
    seen = []

    class Recorder:
        def __init__(self, tag):
            self.tag = tag

        def encode(self, **kwargs):
            seen.append((self.tag, sorted(kwargs), kwargs["data"].shape, kwargs["bias_params"]))
            return kwargs["data"].iloc[1:], None

    loader = load(table, transforms=[Recorder("first"), Recorder("second")])
    assert seen == [("first", ["bias_params", "cat_col", "cont_col", "data"], (10, 3), PARAMS),
                    ("second", ["bias_params", "cat_col", "cont_col", "data"], (9, 3), PARAMS)]
    assert len(loader.initial_dataset.x_train) + len(loader.initial_dataset.x_valid) + \
        len(loader.test_data[0]) == 8


def test_the_callers_table_is_not_changed(table):
    before = table.copy()
    loader = load(table, transforms=[ConvertUnknownToNaN, Dropna, EncodeLabels], cat_col=["a", "c"], cont_col=["b"])
    pd.testing.assert_frame_equal(table, before)
    assert not np.shares_memory(loader.test_data[0], loader.initial_dataset.x_train)


def test_arrays_of_the_data_set_are_frozen_and_test_arrays_are_not(table):
    loader = load(table)
    data = loader.initial_dataset
    for name in ["x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"]:
        assert not getattr(data, name).flags.writeable
    for array in loader.test_data:
        assert array.flags.writeable
    assert data.name is None and data.history[0][1] is None
    assert len(loader.history) == 1 and loader.history[0] is data.history
    assert load(table, name="census").initial_dataset.name == "census"


def test_a_numpy_matrix_is_accepted():
    matrix = np.array([[0, 1.5, 1], [1, 2.5, 0], [0, 3.5, 1], [1, 4.5, 0], [0, 5.5, 1]])
    loader = DatasetLoader(matrix, "y", ["p", "x", "y"], None, None, BiasParams("p", 0, 1, 1, 0), [0.4, 0.2, 0.4])
    assert loader.initial_dataset.col["features_col"].tolist() == ["x"]
    assert loader.initial_dataset.x_train.dtype == np.float64


MESSAGES = {
    "data": "'data' must not be empty. Please pass in the" + BLANKS + "dataset to be analyzed",
    "label": "'label' must not be empty. Please pass in the" + BLANKS + "label to be predicted",
    "names_col": "'names_col' must not be empty. Please pass in" + BLANKS + "the list of column names",
    "no_label": "'label' column name is not found in the dataset",
    "bias_params": "'bias_params' must not be empty. Please pass in" + BLANKS +
                   "the parameters for the debiasing analysis",
    "no_protected": "'protected' column name from bias_params is not" + BLANKS + "found in the dataset",
}


class Exploding:
    @staticmethod
    def encode(**kwargs):
        raise AssertionError("no transform may run")


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, ValueError, "data"),
    ({"data": "x", "names_col": None, "bias_params": None}, ValueError, "label"),
    ({"data": "x", "label": "c"}, ValueError, "names_col"),
    ({"data": "x", "label": "c", "names_col": ["a", "b"]}, ValueError, "no_label"),
    ({"data": "x", "label": "c", "names_col": []}, ValueError, "no_label"),
    # The label test comes before the guess, which fails on a table without rows...
    ({"data": pd.DataFrame({"a": []}), "label": "c", "names_col": ["a"]}, ValueError, "no_label"),
    # ...and the guess before the test for bias parameters.
    ({"data": pd.DataFrame({"c": []}), "label": "c", "names_col": ["c"]}, ZeroDivisionError, None),
    ({"data": "x", "label": "c", "names_col": ["c"]}, ValueError, "bias_params"),
    ({"data": "x", "label": "c", "names_col": ["c"], "bias_params": BiasParams("z", 1, 0, 1, 0),
      "transforms": [Exploding]}, ValueError, "no_protected"),
    ({"data": "x", "label": "c", "names_col": ["c", "5"], "bias_params": BiasParams(5, 1, 0, 1, 0)},
     ValueError, "no_protected"),
])
def test_argument_errors_in_order(kwargs, error, message):
    with pytest.raises(error) as raised:
        DatasetLoader(**kwargs)
    if message:
        assert str(raised.value) == MESSAGES[message]


def test_label_is_kept_as_text_and_looked_up_as_given():
    frame = pd.DataFrame({"p": ["u", "v"] * 5, "2": ["n", "y"] * 5, "x": np.arange(10.0)})
    params = BiasParams("p", "u", "v", "y", "n")
    loader = dataset_loader_from_pandas(frame, label=2, bias_params=params)
    assert loader.label == "2" and loader.initial_dataset.col["features_col"].tolist() == ["x"]
    # The encoders are keyed by the column names as texts, the label was given as a number.
    with pytest.raises(KeyError):
        dataset_loader_from_pandas(frame, label=2, bias_params=params, transforms=[EncodeLabels],
                                   cat_col=["p", "2"], cont_col=["x"])


@pytest.mark.parametrize("kwargs, error", [
    ({"transforms": [lambda: None]}, AttributeError),                          # no encode at all
    ({"transforms": [ConvertUnknownToNaN], "data": "not a table"}, TypeError),  # None is not a pair
    ({"transforms": [type("Three", (), {"encode": staticmethod(lambda **kw: (kw["data"], None, 1))})]}, ValueError),
    ({"transforms": [EncodeLabels], "bias_params": BiasParams("a", "m", "x", "yes", "no"),
      "cat_col": ["a", "c"], "cont_col": ["b"]}, ValueError),                 # a group value the encoder never saw
    ({"train_valid_test_splits": []}, IndexError),
    ({"train_valid_test_splits": [[0, 1], [2]]}, ValueError),
    ({"train_valid_test_splits": [[], [], []]}, ZeroDivisionError),
    ({"train_valid_test_splits": [[0, 42], [1], [2]]}, IndexError),
    ({"bias_params": BiasParams("c", "yes", "no", "yes", "no")}, IndexError),  # protected is the label
    ({"names_col": ["a", "b", "c", "d"], "bias_params": BiasParams("d", 1, 0, 1, 0)}, ValueError),  # 4 names, 3 columns
])
def test_failures_of_the_parts_used(table, kwargs, error):
    kwargs.setdefault("data", table)
    kwargs.setdefault("names_col", list(table.columns))
    kwargs.setdefault("bias_params", PARAMS)
    with pytest.raises(error):
        DatasetLoader(label="c", **kwargs)


# Accessors, repaired data sets and the stored form.

def repaired(loader, name):
    base = loader.initial_dataset
    return Dataset(x_train=base.x_train, y_train=base.y_train, protected_train=base.protected_train,
                   x_valid=base.x_valid, y_valid=base.y_valid, protected_valid=base.protected_valid,
                   col=base.col, history=base.history, name=name)


def test_accessors_hand_out_the_loaders_own_objects(table):
    loader = load(table)
    assert loader.get_initial_dataset() is loader.initial_dataset
    assert loader.get_test_data() is loader.test_data and len(loader.test_data) == 3
    assert list(loader.get_all_repaired_dataset()) == []
    with pytest.raises(IndexError):
        loader.get_latest_repaired_dataset()


def test_repaired_data_sets_and_their_lineage(table):
    loader = load(table)
    first, second = repaired(loader, "A"), repaired(loader, "B")
    iterator = loader.get_all_repaired_dataset()
    assert loader.insert_repaired_dataset(first) is None
    assert next(iterator) is first
    loader.insert_repaired_dataset(dataset=second)
    assert next(iterator) is second                     # sees what was inserted after it was made
    assert loader.get_latest_repaired_dataset() is second
    assert list(loader.get_all_repaired_dataset()) == [first, second]
    assert loader.history[1] is first.history and loader.history[2] is second.history
    assert [entry[1] for entry in second.history] == [None, "B"]


def test_a_bad_repaired_data_set_leaves_both_lists_in_step(table):
    loader = load(table)
    with pytest.raises(AttributeError):
        loader.insert_repaired_dataset("not a data set")
    assert loader.repaired_datasets == [] and len(loader.history) == 1


def test_stored_form_drops_the_data(table):
    loader = load(table, transforms=[EncodeLabels], cat_col=["a", "c"], cont_col=["b"])
    loader.note = "kept"
    state = loader.__getstate__()
    assert list(state) == ATTRIBUTES + ["note"]
    for name in DATA_ATTRIBUTES:
        assert state[name] is None and getattr(loader, name) is not None
    for name in ["label", "random_seed", "encoder", "natural_bias_params", "bias_params", "splits", "note"]:
        assert state[name] is getattr(loader, name)


@pytest.mark.parametrize("restore", [lambda o: pickle.loads(pickle.dumps(o)), copy.copy, copy.deepcopy])
def test_restored_loader_keeps_its_settings_and_no_data(table, restore):
    plain = load(table, random_seed=3)
    back = restore(plain)
    assert type(back) is DatasetLoader and list(vars(back)) == ATTRIBUTES
    assert (back.label, back.splits, back.random_seed) == ("c", [0.6, 0.2, 0.2], 3)
    assert back.natural_bias_params == PARAMS and back.bias_params is back.natural_bias_params
    assert back.get_initial_dataset() is None and back.get_test_data() is None
    with pytest.raises(TypeError):
        back.get_all_repaired_dataset()
    with pytest.raises((TypeError, AttributeError)):
        back.insert_repaired_dataset(plain.initial_dataset)

    encoded = restore(load(table, transforms=[EncodeLabels], cat_col=["a", "c"], cont_col=["b"]))
    assert encoded.bias_params == BiasParams("a", 1, 0, 1, 0)
    assert encoded.encoder["c"].classes_.tolist() == ["no", "yes"]


def test_pickled_loader_loads_in_a_fresh_interpreter(table, tmp_path, fresh_python):
    path = tmp_path / "loader.pkl"
    path.write_bytes(pickle.dumps(load(table, transforms=[EncodeLabels], cat_col=["a", "c"], cont_col=["b"])))
    out = fresh_python(f"""
        import pickle
        loader = pickle.loads(open({str(path)!r}, "rb").read())
        print(type(loader).__module__, loader.label, loader.bias_params.privileged, loader.initial_dataset)
    """).stdout
    assert out.split() == ["zorv_core.dataset_loader", "c", "1", "None"]


# Factories.

def test_from_pandas_passes_every_argument_by_keyword(table, monkeypatch):
    calls = []
    monkeypatch.setattr(loader_module, "DatasetLoader", lambda *args, **kwargs: calls.append((args, kwargs)))
    dataset_loader_from_pandas(table, label="c", bias_params=PARAMS, sep=";")
    names = ["m", "n"]
    dataset_loader_from_pandas(table, "c", names, ["a"], ["b"], PARAMS, [0.5, 0.3, 0.2], [Dropna], 7, "nm")
    (args, first), (_, second) = calls
    assert args == () and list(first) == ["data", "label", "names_col", "cat_col", "cont_col", "bias_params",
                                          "transforms", "train_valid_test_splits", "random_seed", "name"]
    assert first["data"] is table and first["names_col"].tolist() == ["a", "b", "c"]
    assert first["random_seed"] == 2 and first["transforms"] is None
    assert second["names_col"] is names and second["random_seed"] == 7 and second["name"] == "nm"


def test_from_pandas_ignores_further_keywords(table):
    plain = dataset_loader_from_pandas(table, label="c", bias_params=PARAMS)
    extra = dataset_loader_from_pandas(table, label="c", bias_params=PARAMS, sep=";", anything=1)
    assert np.array_equal(plain.initial_dataset.x_train, extra.initial_dataset.x_train)


@pytest.mark.parametrize("data", [None, np.zeros((3, 3)), [[1, 2], [3, 4]], pd.Series([1, 2])])
def test_from_pandas_wants_a_data_frame(data):
    with pytest.raises(TypeError) as raised:
        dataset_loader_from_pandas(data, label="c", bias_params=PARAMS)
    assert str(raised.value) == "'data' must be a Pandas DataFrame object"


def test_from_csv_reads_with_the_given_options(table, tmp_path):
    path = tmp_path / "people.csv"
    table.to_csv(path, sep=";", index=False)
    loader = dataset_loader_from_csv(str(path), label="c", bias_params=PARAMS, sep=";")
    assert loader.initial_dataset.col["features_col"].tolist() == ["b"]
    with pytest.raises(ValueError) as raised:
        dataset_loader_from_csv("", label="c", bias_params=PARAMS)
    assert str(raised.value) == "'filepath' must be a valid file path to a csv file"
    with pytest.raises(FileNotFoundError):
        dataset_loader_from_csv(str(tmp_path / "missing.csv"), label="c", bias_params=PARAMS)


def test_csv_and_frame_of_the_sample_give_equal_data_sets():
    path = zorv_core.utils._get_sample_data_path() / "adult.csv"
    params = BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    options = dict(label="income", bias_params=params, transforms=[ConvertUnknownToNaN, Dropna, EncodeLabels])
    from_csv = dataset_loader_from_csv(path, **options)
    from_frame = dataset_loader_from_pandas(pd.read_csv(path), **options)
    for name in ["x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"]:
        assert np.array_equal(getattr(from_csv.initial_dataset, name), getattr(from_frame.initial_dataset, name))
    for ours, theirs in zip(from_csv.test_data, from_frame.test_data):
        assert np.array_equal(ours, theirs)
    assert from_csv.bias_params == from_frame.bias_params == BiasParams("sex", 1, 0, 1, 0)
    assert {k: v.tolist() for k, v in from_csv.initial_dataset.col.items()} == \
        {k: v.tolist() for k, v in from_frame.initial_dataset.col.items()}


def test_reexported():
    assert zorv_core.DatasetLoader is DatasetLoader
    assert zorv_core.dataset_loader_from_pandas is dataset_loader_from_pandas
    assert zorv_core.dataset_loader_from_csv is dataset_loader_from_csv


@pytest.mark.parametrize("label, dtype, positive", [
    pytest.param([1, 0, 0] * 4, "int64", 1, id="integers"),
    pytest.param([1.5, 0.5, 0.5] * 4, "float64", 1.5, id="floats"),
    pytest.param([True, False, False] * 4, "bool", True, id="booleans"),
    pytest.param(pd.array([1, 0, 0] * 4, dtype="Int64"), "int64", 1, id="nullable-integers"),
])
def test_labels_and_protected_values_keep_their_numbers_beside_texts(label, dtype, positive):
    # A feature of texts makes the table an array of Python objects; the labels and the protected
    # values are still numbers (before, objects, which a model refused as "Unknown label type").
    frame = pd.DataFrame({"sex": [1, 0] * 6, "job": ["clerk", "nurse", "cook"] * 4, "y": label})
    params = BiasParams("sex", 1, 0, positive, frame["y"][1])
    with pytest.warns(UserWarning, match="'job'"):
        loader = dataset_loader_from_pandas(frame, label="y", bias_params=params,
                                            train_valid_test_splits=[list(range(8)), [8, 9], [10, 11]])
    dataset, (x_test, y_test, protected_test) = loader.initial_dataset, loader.test_data
    assert dataset.x_train.dtype == object
    for values, rows in [(dataset.y_train, slice(0, 8)), (dataset.y_valid, slice(8, 10)), (y_test, slice(10, 12))]:
        assert values.dtype == dtype
        np.testing.assert_array_equal(values, frame["y"].to_numpy(dtype=dtype)[rows])
    for values, rows in [(dataset.protected_train, slice(0, 8)), (protected_test, slice(10, 12))]:
        assert values.dtype == "int64"
        np.testing.assert_array_equal(values, frame["sex"].to_numpy()[rows])
