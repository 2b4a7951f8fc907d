"""The stored form of pipelines: what the database keeps of a pipeline, and what reads back."""
import logging
import pickle
import zlib

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.exceptions import NotFittedError
from sklearn.preprocessing import LabelEncoder, StandardScaler
from sklearn.tree import DecisionTreeClassifier
from sklearn.utils.validation import check_is_fitted

import zorv_core
from zorv_core import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree
from zorv_core.dataset import Dataset
from zorv_core.db.models import PipelineRecord, get_session
from zorv_core.model import DefaultLogisticRegression, DefaultRandomForestClassifier, DefaultXGBoostClassifier, Model
from zorv_core.pipeline import Pipeline, PipelineState, Step
from zorv_core.pipelines.steps import CalculateMetricsStep, FitModelStep, ResampleCustomSegmentsStep
from zorv_core.store import NO_PICKLE_ITEMS, Store
from conftest import reuse_freed_memory, sample_loader


def tree():
    return Model(DecisionTreeClassifier(max_depth=5, random_state=0))


class Holder(Pipeline):
    """A recorded pipeline holding `thing`, given before it is announced, and `entry` in its
    parent store."""

    TYPE = "holder"

    def __init__(self, thing=None, entry=None, **kwargs):
        self.thing = thing
        parent = Store()
        parent.entry = entry
        super().__init__(name="Holder", inherit_store=parent, **kwargs)


def restored(pipeline):
    with get_session() as session:
        return session.get(PipelineRecord, pipeline.id).pipeline_object


def stored_and_restored(project, thing=None, entry=None):
    holder = Holder(thing, entry, project=project, steps=[])
    return restored(holder)


# ---- what a stored pipeline leaves out, wherever it is reached -------------------------------


@pytest.fixture(scope="module")
def dataset(loader):
    return loader.get_initial_dataset()


@pytest.fixture(scope="module")
def rows():
    """Small, standardised training rows that every preset fits at once."""
    rng = np.random.default_rng(3)
    x = rng.normal(size=(200, 4))
    return x, (x[:, 0] + 0.5 * rng.normal(size=200) > 0).astype(int)


def fitted_preset(preset, rows):
    model = preset()
    if preset is not DefaultLogisticRegression:
        # One thread: on a busy machine, fits of tiny data on every core crawl.
        model.model_architecture.set_params(n_jobs=1)
    model.fit(*rows)
    return model


def test_data_sets_read_as_none_in_members_store_entries_and_containers(project, dataset):
    things = {"alone": dataset, "nested": {"a": [dataset, (dataset, 1)], "b": 2}}
    back = stored_and_restored(project, things, entry=[dataset, "kept"])
    assert back.thing == {"alone": None, "nested": {"a": [None, (None, 1)], "b": 2}}
    assert back.store._parent_store.entry == [None, "kept"]
    # The live objects keep their data sets.
    assert things["alone"] is dataset and isinstance(back.store._parent_store, Store)


def same_params(a, b):
    """Equal estimator settings (a missing value, NaN, equals itself)."""
    pa, pb = a.get_params(), b.get_params()
    return pa.keys() == pb.keys() and all(
        x == y or (isinstance(x, float) and isinstance(y, float) and x != x and y != y) for x, y in
        ((pa[k], pb[k]) for k in pa))


@pytest.mark.parametrize("preset", [DefaultRandomForestClassifier, DefaultXGBoostClassifier,
                                    DefaultLogisticRegression])
def test_a_fitted_preset_keeps_its_settings_and_leaves_its_fit_out(project, rows, preset):
    model = fitted_preset(preset, rows)
    back = stored_and_restored(project, model).thing
    assert type(back) is preset and back.NAME == model.NAME and back.model_fitted is None
    architecture = back.model_architecture
    assert type(architecture) is type(model.model_architecture) and same_params(architecture,
                                                                              model.model_architecture)
    with pytest.raises(NotFittedError):
        check_is_fitted(architecture)
    # The live model is still fitted.
    check_is_fitted(model.model_fitted)
    assert model.model_fitted is model.model_architecture


class Duck:
    """A model outside scikit-learn's conventions: nothing tells its settings from its fit."""

    def fit(self, x, y):
        self.rows = np.asarray(x).copy()
        return self

    def predict(self, x):
        return np.zeros(len(x))


class Factory:
    """An estimator whose fit returns a separate trained object, keeping the rows it saw."""

    def __init__(self):
        self.seen = []

    def fit(self, x, y):
        self.seen.append(np.asarray(x).copy())
        return Duck().fit(x, y)


class Unclonable(BaseEstimator, ClassifierMixin):
    """Changes its parameter in its constructor, so scikit-learn cannot clone it."""

    def __init__(self, depth=1):
        self.depth = depth + 1

    def fit(self, x, y):
        self.rows_ = np.asarray(x).copy()
        return self

    def predict(self, x):
        return np.zeros(len(x))


def fitted(estimator, rows):
    estimator.fit(*rows)
    return estimator


@pytest.mark.parametrize("make, check", [
    # An estimator reached on its own, in a store entry: its unfitted settings.
    (lambda r: fitted(DecisionTreeClassifier(max_depth=3, random_state=1), r),
     lambda back: type(back) is DecisionTreeClassifier and back.get_params()["max_depth"] == 3
     and not hasattr(back, "tree_")),
    # Models whose settings cannot be told from their fit are left out.
    (lambda r: fitted(Duck(), r), lambda back: back is None),
    (lambda r: fitted(Unclonable(), r), lambda back: back is None),
    (lambda r: Model(fitted(Duck(), r), model_fitted="a fit"),
     lambda back: type(back) is Model and back.model_architecture is None and back.model_fitted is None),
    (lambda r: fitted(Model(Factory()), r),
     lambda back: type(back) is Model and back.model_architecture is None and back.model_fitted is None),
    (lambda r: fitted(Model(StandardScaler(with_mean=False)), r),
     lambda back: back.model_fitted is None and type(back.model_architecture) is StandardScaler
     and back.model_architecture.with_mean is False and not hasattr(back.model_architecture, "scale_")),
    # Encoders are settings of the data's coding, not models: kept with what they learnt.
    (lambda r: LabelEncoder().fit(["b", "a", "c"]), lambda back: list(back.classes_) == ["a", "b", "c"]),
], ids=["sklearn estimator", "duck-typed model", "unclonable estimator", "wrapper of a duck",
        "wrapper of a factory", "wrapper of a transformer", "encoder"])
def test_estimators_reached_in_a_store_entry(project, rows, make, check):
    back = stored_and_restored(project, entry=make(rows)).store._parent_store.entry
    assert check(back)


class Keeps(Step):
    """A user's step with settings and the rows it was given."""

    def __init__(self, **attributes):
        vars(self).update(attributes)

    def execute(self, log, pipeline, **kwargs):
        pass


def test_steps_keep_their_settings_and_leave_their_rows_out(project, dataset, loader):
    frame = pd.DataFrame({"a": [1, 2]})
    mask = np.ones(len(dataset.y_train), dtype=bool)
    steps = [
        FitModelStep(dataset.x_train, dataset.y_train, refit=False),
        CalculateMetricsStep(x=dataset.x_valid, pred=dataset.y_valid.copy(), label=dataset.y_valid,
                             protected=dataset.protected_valid, bias_params=loader.bias_params,
                             metrics=[zorv_core.accuracy]),
        ResampleCustomSegmentsStep(ratio_resample=2, segment_masks={"young": mask}),
        Keeps(threshold=0.3, rows=[frame, frame["a"], "label"], shape=(2, 3), levels=[0.5, 0.9]),
    ]
    back = stored_and_restored(project, steps).thing
    assert [type(step) for step in back] == [type(step) for step in steps]
    assert vars(back[0]) == {"x": None, "y": None, "refit": False}
    assert {k: v for k, v in vars(back[1]).items() if k != "bias_params"} == {
        "x": None, "pred": None, "label": None, "protected": None, "metrics": [zorv_core.accuracy]}
    assert back[1].bias_params == loader.bias_params
    assert vars(back[2]) == {"ratio_resample": 2, "segment_masks": {"young": None}}
    assert vars(back[3]) == {"threshold": 0.3, "rows": [None, None, "label"], "shape": (2, 3), "levels": [0.5, 0.9]}
    # The live steps keep their rows.
    assert steps[0].x is dataset.x_train and steps[2].segment_masks["young"] is mask


class Held:
    """A plain object a step holds, with rows in its attributes."""

    def __init__(self, **attributes):
        vars(self).update(attributes)


class Restores(Held):
    """Restores its state by a method of its own, which needs all of it."""

    def __setstate__(self, state):
        assert state["rows"] is not None
        vars(self).update(state)


class Slotted(Step):
    """A step that keeps its settings and rows in slots."""

    __slots__ = ("rows", "threshold")

    def __init__(self, rows, threshold):
        self.rows, self.threshold = rows, threshold

    def execute(self, log, pipeline, **kwargs):
        pass


class Rows(list):
    """A list subclass: its items are pickled apart from its attributes."""


def cyclic_list(array):
    items = [array]
    items.append(items)
    return items


def cyclic_subclass_list():
    items = Rows(["label"])
    items.append(items)
    return items


def cyclic_object(array):
    held = Held(rows=array, name="kept")
    held.me = held
    return held


def twice(array):
    held = Held(rows=array)
    return [held, held]


FRAME = pd.DataFrame({"a": [1, 2]})
ARRAY = np.arange(4)


@pytest.mark.parametrize("held, check", [
    ({"outer": {"inner": FRAME, "n": 1}}, lambda back: back == {"outer": {"inner": None, "n": 1}}),
    ([[ARRAY, 1], [FRAME["a"]], ()], lambda back: back == [[None, 1], [None], ()]),
    (({"t": (ARRAY,)},), lambda back: back == ({"t": (None,)},)),
    (Held(rows=FRAME, inner=Held(rows=[ARRAY]), name="n"),
     lambda back: type(back) is Held and back.rows is None and back.inner.rows == [None] and back.name == "n"),
    (Rows([ARRAY, "label"]), lambda back: type(back) is Rows and back == [None, "label"]),
    (cyclic_list(ARRAY), lambda back: back[0] is None and back[1] is back),
    (cyclic_object(ARRAY), lambda back: back.rows is None and back.me is back and back.name == "kept"),
    (cyclic_subclass_list(), lambda back: type(back) is Rows and back[0] == "label" and back[1] is back),
    (twice(ARRAY), lambda back: back[0] is back[1] and back[0].rows is None),
    ({"settings": [0.5, "a", None]}, lambda back: back == {"settings": [0.5, "a", None]}),
    ([Restores(rows=ARRAY)], lambda back: back[0].rows.tolist() == [0, 1, 2, 3]),
], ids=["dict of dicts", "list of lists", "tuple in a dict in a tuple", "attributes of held objects",
        "items of a list subclass", "a list holding itself", "an object holding itself",
        "a list subclass holding itself",
        "one object held twice", "settings only", "an object restoring its own state"])
def test_a_steps_rows_are_left_out_at_any_depth(project, held, check):
    back = stored_and_restored(project, [Keeps(held=held, threshold=0.3)]).thing[0]
    assert back.threshold == 0.3 and check(back.held)


def test_a_step_with_slots_leaves_its_rows_out(project):
    back = stored_and_restored(project, [Slotted(FRAME, 0.3)]).thing[0]
    assert type(back) is Slotted and back.rows is None and back.threshold == 0.3


class RestoringTree(SkewIssueDecisionTree):
    """A tree that restores its nodes by a method of its own, which needs all of their state."""

    def __setstate__(self, state):
        assert state["x"] is not None
        super().__setstate__(state)


TREES = {"skew": (SkewIssueDecisionTree, {"threshold": 0.3}),
         "proxy": (ProxyIssueDecisionTree, {"threshold": 0.3, "score_feature": "c"}),
         "correlation": (CorrelationIssueDecisionTree, {"threshold": 0.6, "score_feature": "c"}),
         "own __setstate__": (RestoringTree, {"threshold": 0.3})}


def grown_tree(kind):
    rng = np.random.default_rng(0)
    x = pd.DataFrame({"c": np.round(rng.normal(size=80), 1), "d": rng.integers(0, 6, 80).astype(float),
                      "p": rng.integers(0, 2, 80)})
    y = ((x["c"] + 0.8 * x["p"] + rng.normal(scale=0.7, size=80)) > 0.3).astype(int).to_numpy()
    cls, settings = TREES[kind]
    return cls(x, x["p"].to_numpy() if cls is ProxyIssueDecisionTree else y, min_samples=6, max_depth=3,
               categorical=[], continuous=["c", "d"], protected="p", privileged=1, unprivileged=0,
               positive_class=1, negative_class=0, **settings)


def tree_nodes(root):
    """The nodes of a tree, parents first."""
    out, todo = [], [root]
    while todo:
        out.append(todo.pop())
        todo.extend(reversed(out[-1].children))
    return out


def held_rows(root):
    return [obj for obj in walk(root) if isinstance(obj, (np.ndarray, pd.DataFrame, pd.Series))]


@pytest.mark.parametrize("kind", ["skew", "proxy", "correlation"])
def test_a_tree_a_step_holds_is_stored_without_its_rows(project, kind):
    tree = grown_tree(kind)
    back = stored_and_restored(project, [Keeps(tree=tree, threshold=0.3)]).thing[0].tree
    shape = [(type(n), n.segment_name, n.depth, n.number_of_samples, n.split_column) for n in tree_nodes(tree)]
    assert len(shape) > 1
    assert [(type(n), n.segment_name, n.depth, n.number_of_samples, n.split_column)
            for n in tree_nodes(back)] == shape
    assert held_rows(back) == [] and all(vars(n)["_rows"] is None for n in tree_nodes(back)[1:])
    # The live tree keeps its rows.
    assert all(n.mask.sum() == n.number_of_samples for n in tree_nodes(tree))


def test_a_tree_that_restores_by_a_method_of_its_own_is_kept_whole(project):
    tree = grown_tree("own __setstate__")
    back = stored_and_restored(project, [Keeps(tree=tree)]).thing[0].tree
    assert [n.mask.tolist() for n in tree_nodes(back)] == [n.mask.tolist() for n in tree_nodes(tree)]
    assert len(tree_nodes(back)) > 1


class ClassEmptying:
    """Asked for its class (as isinstance does), it empties `table` once and churns memory."""

    table = None

    @property
    def __class__(self):
        table, type(self).table = type(self).table, None
        if table is not None:
            table.clear()
            reuse_freed_memory()
        return ClassEmptying


def test_a_step_table_emptied_during_the_walk_is_stored_as_it_was_met(project):
    # The walk holds the table's items while it asks them what they are; the stored step has
    # every item it had when the walk began, its rows left out.
    table = {"rows": FRAME.copy(), "odd": ClassEmptying(), "name": " ".join(["a", "name"])}
    ClassEmptying.table = table
    back = stored_and_restored(project, [Keeps(table=table)]).thing[0]
    assert back.table["rows"] is None and back.table["name"] == "a name"
    assert isinstance(back.table["odd"], ClassEmptying)


LAMBDA = lambda value: value  # noqa: E731 (what the test is about)


def local_function():
    def scorer(value):
        return value

    return scorer


@pytest.mark.parametrize("make, error", [
    (lambda: [Keeps(threshold=0.3), Keeps(scorer=local_function())], AttributeError),
    (lambda: {"by name": Held(scorer=LAMBDA)}, pickle.PicklingError),
], ids=["a local function", "a lambda"])
def test_a_pipeline_that_cannot_be_stored_names_where_it_holds_what_refuses(project, monkeypatch, make, error):
    monkeypatch.delenv("PYTEST_CURRENT_TEST")
    thing = make()
    where = "thing[1].scorer" if isinstance(thing, list) else "thing['by name'].scorer"
    # The refusal's own text is pickle's (its wording changes between Python versions).
    with pytest.raises(error) as refused:
        pickle.dumps(thing[1].scorer if isinstance(thing, list) else thing["by name"].scorer)
    with pytest.raises(error) as raised:
        Holder(thing, project=project, steps=[])
    assert str(raised.value) == str(refused.value) + (
        f" (pipeline 'Holder', attribute {where}: a pipeline is pickled for the database when it is created;"
        " one built with record_to_db=False is not stored)")
    # As the error says:
    assert Holder(thing, project=project, steps=[], record_to_db=False).id == -1


def test_plain_pickling_keeps_everything(project, dataset, rows):
    model = fitted_preset(DefaultXGBoostClassifier, rows)
    holder = Holder([dataset, model, FitModelStep(dataset.x_train, dataset.y_train)], project=project,
                    record_to_db=False, steps=[])
    thing = pickle.loads(pickle.dumps(holder)).thing
    assert isinstance(thing[0], Dataset) and np.array_equal(thing[0].x_train, dataset.x_train)
    check_is_fitted(thing[1].model_fitted)
    assert np.array_equal(thing[2].x, dataset.x_train)


def test_boolean_arrays_are_stored_bit_packed_and_read_back_equal(project, stored):
    rng = np.random.default_rng(5)
    masks = {
        "segment": rng.random(100_003) < 0.3,
        "empty": np.zeros(0, dtype=bool),
        "scalar": np.array(True),
        "grid": rng.random((37, 11)) < 0.5,
        "fortran": np.asfortranarray(rng.random((9, 13)) < 0.5),
        "strided": (rng.random((40, 40)) < 0.5)[::3, 1::2],
        "read-only": np.ones(17, dtype=bool),
    }
    masks["read-only"].flags.writeable = False
    others = {"codes": np.arange(10, dtype=np.int8), "flags": np.array([1, 0], dtype=np.uint8)}
    holder = Holder(entry={**masks, **others}, project=project, steps=[])
    back = restored(holder).store._parent_store.entry
    for name, mask in {**masks, **others}.items():
        got = back[name]
        assert (type(got), got.dtype, got.shape) == (np.ndarray, mask.dtype, mask.shape), name
        assert np.array_equal(got, mask), name
        # The memory order is kept (a strided view comes back contiguous, as pickle makes it).
        assert got.flags.c_contiguous == (name != "fortran") and got.flags.writeable, name
    # About one bit a value: the random segment mask of 100,003 rows takes some 12.5 kB, not 100 kB.
    ((size,),) = stored("SELECT LENGTH(raw_pipeline) FROM pipeline WHERE id = ?", holder.id)
    assert size < 20_000
    # Plain pickling keeps its own form.
    assert pickle.loads(pickle.dumps(masks["segment"])).dtype == bool


def test_a_plain_pickle_stored_by_an_earlier_version_still_restores(project):
    holder = Holder(entry={"mask": np.array([True, False])}, project=project, steps=[])
    with get_session() as session:
        record = session.get(PipelineRecord, holder.id)
        assert record.raw_pipeline[:1] == b"x"  # compressed
        record.raw_pipeline = pickle.dumps(Holder(entry="old", project=project, record_to_db=False, steps=[]))
        session.commit()
    back = restored(holder)
    assert (back.id, back.store._parent_store.entry) == (holder.id, "old")


def packed(values):
    return zlib.compress(np.packbits(np.asarray(values, dtype=bool)).tobytes())


TEN = [True, False, True, True, False, False, True, False, True, True]
# Stored bits that do not cover their shape exactly, and what reading them back raises.
BAD_BITS = {
    "an empty stream": (zlib.compress(b""), (10,), "C", ValueError,
                        "The stored bits of a boolean array of shape (10,) must be the 2 bytes its 10 values take, "
                        "not 0 bytes"),
    "a size to infer": (packed(TEN), (-1,), "C", ValueError,
                        "The shape of a stored boolean array must hold no negative size: (-1,)"),
    "a negative size": (packed(TEN), (5, -2), "C", ValueError,
                        "The shape of a stored boolean array must hold no negative size: (5, -2)"),
    "bytes too many": (packed(TEN + TEN), (10,), "C", ValueError,
                       "The stored bits of a boolean array of shape (10,) must be the 2 bytes its 10 values take, "
                       "not more"),
    "a byte too few": (packed(TEN[:8]), (10,), "C", ValueError,
                       "The stored bits of a boolean array of shape (10,) must be the 2 bytes its 10 values take, "
                       "not 1 byte"),
    "data after the stream": (packed(TEN) + b"more", (10,), "C", ValueError,
                              "The stored bits of a boolean array of shape (10,) must be the 2 bytes its 10 values "
                              "take, not a stream that does not end there"),
    "a stream cut short": (packed(TEN)[:-4], (10,), "C", ValueError,
                           "The stored bits of a boolean array of shape (10,) must be the 2 bytes its 10 values take, "
                           "not a stream that does not end there"),
    "a product past any size": (packed(TEN), (2**62, 2**62), "C", ValueError,
                                f"A stored boolean array of shape {(2**62, 2**62)} is too large for an array"),
    "a size past any size": (packed(TEN), (2**64,), "C", ValueError,
                             f"A stored boolean array of shape {(2**64,)} is too large for an array"),
    # No values, but sizes NumPy refuses all the same.
    "no values, a size past any": (packed([]), (0, 2**64), "C", ValueError,
                                   f"A stored boolean array of shape {(0, 2**64)} is too large for an array"),
    "no values, a product past any": (packed([]), (2**33, 2**33, 0), "C", ValueError,
                                      f"A stored boolean array of shape {(2**33, 2**33, 0)} is too large for an "
                                      "array"),
    "a size not an integer": (packed(TEN), (10.0,), "C", TypeError,
                              "The shape of a stored boolean array must hold integers, not (10.0,)"),
    "another memory order": (packed(TEN), (10,), "K", ValueError,
                             "The memory order of a stored boolean array must be 'C' or 'F', not 'K'"),
}


@pytest.mark.parametrize("data, shape, order, error, text", BAD_BITS.values(), ids=BAD_BITS.keys())
def test_stored_bits_that_do_not_cover_their_shape_exactly_are_refused(data, shape, order, error, text):
    from zorv_core.pipeline import _bool_array_from_bits

    with pytest.raises(error) as raised:
        _bool_array_from_bits(data, shape, order)
    assert str(raised.value) == text


@pytest.mark.parametrize("values, shape, order", [
    (TEN, (10,), "C"), ([], (0,), "C"), ([True], (), "C"), (TEN[:6], (2, 3), "F"), (TEN[:8], (8, 1), "C"),
    ([], (0, 2**40), "C"), ([], (2**31, 2**31, 0), "C"),
])
def test_stored_bits_that_cover_their_shape_read_back(values, shape, order):
    from zorv_core.pipeline import _bool_array_from_bits

    got = _bool_array_from_bits(packed(values), shape, order)
    assert got.dtype == bool and got.shape == shape
    assert got.ravel(order=order).tolist() == values


class BitsCutShort:
    """Pickles as a stored boolean array of ten values whose bits hold eight."""

    def __reduce__(self):
        from zorv_core.pipeline import _bool_array_from_bits

        return _bool_array_from_bits, (packed(TEN[:8]), (10,), "C")


@pytest.mark.parametrize("raw, error", [
    # Not bytes: refused before anything reads it.
    *[pytest.param(raw, TypeError, id=type(raw).__name__) for raw in (memoryview(b"x"), 5, "text", bytearray(b"x"))],
    # Bytes that do not restore: their own error, with a note.
    pytest.param(zlib.compress(pickle.dumps(BitsCutShort())), ValueError, id="bits cut short"),
    pytest.param(b"\0\0\0", pickle.UnpicklingError, id="not a pickle"),
    pytest.param(zlib.compress(b"\0\0\0")[:-2], zlib.error, id="a stream cut short"),
])
def test_a_stored_form_that_does_not_restore_names_its_row(project, raw, error):
    holder = Holder(entry="kept", project=project, steps=[])
    with get_session() as session:
        record = session.get(PipelineRecord, holder.id)
        record.raw_pipeline = raw
        with pytest.raises(error) as raised:
            record.pipeline_object
        session.rollback()
    if isinstance(raw, bytes):
        assert raised.value.__notes__ == [f"while restoring the stored pipeline of row {holder.id}"]
    else:
        assert str(raised.value) == (f"The stored form of the pipeline of row {holder.id} (raw_pipeline) must be "
                                     f"bytes, not {type(raw).__name__}")


# ---- a main-road run -----------------------------------------------------------------------------


def walk(root):
    """Every object reachable from `root` through instance dictionaries and containers."""
    seen, todo = set(), [root]
    while todo:
        obj = todo.pop()
        if id(obj) in seen or obj is None or isinstance(obj, (str, bytes, int, float, type, logging.Logger)):
            continue
        seen.add(id(obj))
        yield obj
        if isinstance(obj, dict):
            todo.extend(obj.keys())
            todo.extend(obj.values())
        elif isinstance(obj, (list, tuple, set, frozenset)):
            todo.extend(obj)
        elif isinstance(obj, pd.DataFrame):
            todo.extend(obj[column].to_numpy() for column in obj.columns)
        elif hasattr(obj, "__dict__") and not callable(obj):
            todo.extend(vars(obj).values())


def same(a, b):
    """Equal, NaN equal to NaN; report tables equal to the bit."""
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b, check_exact=True)
        return True
    if isinstance(a, np.ndarray):
        return np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")
    if isinstance(a, float) and a != a:
        return isinstance(b, float) and b != b
    if isinstance(a, LabelEncoder):
        return type(b) is LabelEncoder and same(a.classes_, b.classes_)
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def data_arrays(*datasets):
    return [getattr(d, name) for d in datasets for name in
            ("x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid")]


def assert_holds_no_data(pipeline, arrays):
    for obj in walk(pipeline):
        assert not isinstance(obj, Dataset)
        if isinstance(obj, Model):
            assert obj.model_fitted is None
        elif hasattr(type(obj), "predict") and hasattr(obj, "get_params"):
            with pytest.raises(NotFittedError):
                check_is_fitted(obj)
        if isinstance(obj, np.ndarray):
            assert not any(obj.shape == a.shape and obj.dtype == a.dtype and np.array_equal(obj, a)
                           for a in arrays)


def test_a_main_road_run_stores_results_without_data_sets_fits_or_training_rows():
    project = zorv_core.get_current_project()
    loader = sample_loader(4000)
    data = zorv_core.DataPipeline(loader, metrics=[zorv_core.accuracy, zorv_core.true_pos_rate], name="Baseline")
    data.run()
    identify = zorv_core.IdentifyBiasSources(data, identify_model=tree(), name="Sources")
    identify.run()
    issues, profile = identify.get_issues(), identify.get_profile()
    repair = zorv_core.RepairResamplePipeline(data, name="Repair")
    debias = zorv_core.DebiasPipeline(data, model=tree(), identify_pipeline=identify, repair_pipeline=repair,
                                      name="Debiased")
    debias.run()
    # Built after the run: its stored form reaches the run's results through its members.
    evaluation = zorv_core.EvaluateDebiasPipeline(debias_pipeline=debias, name="Evaluation")
    assert {p.state for p in (data, identify, debias)} == {PipelineState.COMPLETE}

    store = data.store
    arrays = data_arrays(store.dataset, store.binned_dataset, *store.repaired_datasets)
    pipelines = project.get_all_data_pipelines()
    assert [(type(p).__name__, p.name) for p in pipelines] == [
        ("DataPipeline", "Baseline"), ("IdentifyBiasSources", "Sources"), ("RepairResamplePipeline", "Repair"),
        ("DebiasPipeline", "Debiased"), ("EvaluateDebiasPipeline", "Evaluation")]
    for pipeline in pipelines:
        assert_holds_no_data(pipeline, arrays)

    # Project lookups read as before.
    assert project.get_initial_pipeline().name == "Baseline"
    assert project.get_final_pipeline().name == "Debiased"
    assert [p.name for p in project.get_all_pipelines_by_type(zorv_core.DebiasPipeline)] == ["Debiased"]
    assert project.get_data_pipeline("Baseline").get_algorithm_class_name() == "RandomForest"
    stored_debias = project.get_data_pipeline("Debiased")
    assert same_params(stored_debias.model.model_architecture, debias.model.model_architecture)
    # The identify pipeline the debias pipeline was built with reads its run's results.
    assert same(stored_debias.identify_pipeline.get_issues(), issues)
    assert same(stored_debias.identify_pipeline.get_profile(), profile)

    # So does the debias run the evaluation was built on: KPIs, thresholds, issues, profiles and
    # every other entry of its store and of the data pipeline's, but the data sets.
    ran = project.get_data_pipeline("Evaluation").debias_pipeline
    assert ran.get_kpis() == debias.get_kpis()
    by_name = ["threshold", "value"]
    assert same(ran.get_thresholds().sort_values(by_name, ignore_index=True),
                debias.get_thresholds().sort_values(by_name, ignore_index=True))
    for getter in ("get_issues_summary", "get_issues_list", "get_profiler", "get_profiler_top5",
                   "get_sampling_summary", "get_proxy_summary", "get_corr_summary",
                   "get_identify_segment_all_labels"):
        assert same(getattr(ran, getter)(), getattr(debias, getter)()), getter
    for back, live in ((ran.store, debias.store), (ran.store._parent_store, data.store)):
        kept = {k: v for k, v in live._db.items() if k not in NO_PICKLE_ITEMS}
        assert back._db.keys() == kept.keys()
        for key, value in kept.items():
            assert (back._db[key] is None) if isinstance(value, Dataset) else same(back._db[key], value), key
    assert ran.store._parent_store.binned_dataset is None
