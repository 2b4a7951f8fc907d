import pickle
import uuid

import numpy as np
import pytest

import zorv_core
from zorv_core.dataset import Dataset

ARRAY_NAMES = ["x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"]


def make_arrays(seed=0):
    rng = np.random.default_rng(seed)
    return dict(
        x_train=rng.normal(size=(6, 3)), y_train=rng.integers(0, 2, 6), protected_train=rng.integers(0, 2, 6),
        x_valid=rng.normal(size=(4, 3)), y_valid=rng.integers(0, 2, 4), protected_valid=rng.integers(0, 2, 4),
    )


def column_map():
    return {"features_col": np.array(["age", "hours", "age"]), "cat_col": ["hours"], "cont_col": ["age"]}


@pytest.fixture
def dataset():
    return Dataset(**make_arrays(), col=column_map(), name="base")


def test_parameters_in_order_by_position():
    arrays = make_arrays()
    col = column_map()
    data = Dataset(*[arrays[n] for n in ARRAY_NAMES], col, None, None, None, None, None, "positional")
    assert data.col is col and data.name == "positional"
    assert [data.distances_train, data.indices_train, data.distances_valid, data.indices_valid] == [None] * 4


def test_attributes_are_the_given_objects_and_arrays_are_frozen_in_place():
    arrays = make_arrays()
    col = column_map()
    distances = np.zeros((6, 2))
    data = Dataset(**arrays, col=col, distances_train=distances, name="n")
    for name in ARRAY_NAMES:
        assert getattr(data, name) is arrays[name]
        assert not arrays[name].flags.writeable
        with pytest.raises(ValueError):
            arrays[name][0] = 1
    assert data.col is col
    assert data.distances_train is distances and distances.flags.writeable
    assert isinstance(data.id, uuid.UUID) and data.id.version == 4


def test_checksums_are_python_hashes_of_the_bytes_in_order(dataset):
    assert list(dataset.checksum) == ARRAY_NAMES
    for name in ARRAY_NAMES:
        assert dataset.checksum[name] == hash(getattr(dataset, name).tobytes())
    twin = Dataset(**make_arrays(), col=column_map())
    assert twin.checksum == dataset.checksum and twin.id != dataset.id


def test_checksums_of_arrays_in_any_memory_layout():
    base = np.arange(24, dtype=np.float64).reshape(4, 6)
    large = np.random.default_rng(0).random((100_000, 8))
    layouts = (base, np.asfortranarray(base), base[:, ::2], base[::-1], np.empty((0, 3)), np.empty(0, np.int8),
               np.empty((3, 0))[:, ::2], large, large[::3], base.astype(">f8"), np.array([True, False]),
               np.array(["a", None, 3], dtype=object), np.array(2.5, dtype=np.float32))
    for x in layouts:
        data = Dataset(x_train=x, y_train=np.arange(4)[::2], protected_train=np.zeros(2), x_valid=x,
                       y_valid=np.zeros(1), protected_valid=np.zeros(1), col=column_map())
        assert data.checksum["x_train"] == hash(x.tobytes())
        assert data.checksum["y_train"] == hash(np.arange(4)[::2].tobytes())


def test_history_lineage(dataset):
    assert dataset.history == [(dataset.id, "base", dataset.checksum)]
    assert dataset.history[0][2] is dataset.checksum
    child = Dataset(**make_arrays(1), col=dataset.col, history=dataset.history, name="child")
    assert len(dataset.history) == 1
    assert child.history[0] is dataset.history[0]
    assert child.history[1] == (child.id, "child", child.checksum)
    unnamed = Dataset(**make_arrays(), col={})
    assert unnamed.name is None and unnamed.history[0][1] is None


@pytest.mark.parametrize("missing", ["col", "x_train", "x_valid"])
def test_missing_column_map_or_features_is_a_bare_assertion(missing):
    kwargs = dict(make_arrays(), col=column_map())
    kwargs[missing] = None
    with pytest.raises(AssertionError) as info:
        Dataset(**kwargs)
    assert info.value.args == ()


def test_missing_label_array_fails_while_freezing():
    arrays = make_arrays()
    with pytest.raises(AttributeError):
        Dataset(**dict(arrays, y_train=None), col=column_map())
    assert not arrays["x_train"].flags.writeable
    assert arrays["protected_train"].flags.writeable


def test_history_without_copy_fails_after_freezing():
    arrays = make_arrays()
    with pytest.raises(AttributeError):
        Dataset(**arrays, col=column_map(), history=())
    assert not arrays["protected_valid"].flags.writeable


def test_getters_return_the_stored_objects(dataset):
    cases = {
        "get_dataset_column_names": dataset.col["features_col"],
        "get_dataset_cat_col": dataset.col["cat_col"],
        "get_dataset_cont_col": dataset.col["cont_col"],
        "get_dataset_history": dataset.history,
        "get_dataset_id": dataset.id,
        "get_dataset_checksum": dataset.checksum,
        **{f"get_dataset_{name}": getattr(dataset, name) for name in ARRAY_NAMES},
    }
    for method, expected in cases.items():
        assert getattr(dataset, method)() is expected, method


def test_column_lookup(dataset):
    train, valid = dataset.get_dataset_column("age")  # listed twice: the first position wins
    np.testing.assert_array_equal(train, dataset.x_train[:, 0])
    np.testing.assert_array_equal(valid, dataset.x_valid[:, 0])
    assert np.shares_memory(train, dataset.x_train)
    with pytest.raises(ValueError):
        train[0] = 5.0
    with pytest.raises(IndexError):
        dataset.get_dataset_column("missing")


def test_column_lookup_on_a_plain_list_is_an_index_error():
    data = Dataset(**make_arrays(), col={"features_col": ["a", "b", "c"]})
    with pytest.raises(IndexError):
        data.get_dataset_column("a")


@pytest.mark.parametrize("method", ["get_dataset_column_names", "get_dataset_cat_col", "get_dataset_cont_col"])
def test_empty_column_map_passes_construction_and_getters_raise_key_errors(method):
    data = Dataset(**make_arrays(), col={})
    with pytest.raises(KeyError):
        getattr(data, method)()
    with pytest.raises(KeyError):
        data.get_dataset_column("a")


def test_reexported_and_picklable(dataset):
    assert zorv_core.Dataset is Dataset and Dataset.__module__ == "zorv_core.dataset"
    restored = pickle.loads(pickle.dumps(dataset))
    assert type(restored) is Dataset and restored.id == dataset.id and restored.name == "base"
    np.testing.assert_array_equal(restored.x_train, dataset.x_train)
