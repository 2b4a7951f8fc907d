import copy
import pickle
from types import SimpleNamespace

import pytest

import zorv_core
from zorv_core import store as store_module
from zorv_core.store import NO_PICKLE_ITEMS, Store
from conftest import EmptiesWhenHashed, fresh_text


def named(store, name):
    store.set_pipeline(SimpleNamespace(name=name))
    return store


@pytest.fixture
def chain():
    """A grandparent, a parent named DataPipe and two children of the parent."""
    grand = Store()
    grand.only_grand = "g"
    parent = named(Store(grand), "DataPipe")
    parent.tags = ["data pipeline"]
    parent.shared = "parent value"
    return SimpleNamespace(grand=grand, parent=parent, child=Store(parent), sibling=Store(parent))


def test_package_exports_the_store_and_the_left_out_names():
    assert zorv_core.Store is Store
    assert NO_PICKLE_ITEMS == {"dataset", "repaired_datasets", "model", "dataset_loader"}


def test_a_new_store_has_only_its_three_fields():
    store = Store()
    assert vars(store) == {"_db": {}, "_parent_store": None, "_pipeline_name": None}
    with pytest.raises(AttributeError) as error:
        store.dataset
    assert error.value.args == ("dataset",)
    assert store.get("dataset", 7) == 7 and not hasattr(store, "dataset")
    store.set_default("dataset", 1)
    assert store._db == {"dataset": 1}


@pytest.mark.parametrize("reader, name, expected", [
    ("child", "tags", ["data pipeline"]),
    ("child", "only_grand", "g"),
    ("parent", "only_grand", "g"),
    ("parent", "datapipe", "<parent>"),
    ("child", "datapipe", "<parent>"),
    ("grand", "datapipe", AttributeError),
    ("parent", "DataPipe", AttributeError),  # the alias is the lower-cased name only
    ("child", "missing", AttributeError),
])
def test_reads_resolve_through_the_alias_and_up_the_chain(chain, reader, name, expected):
    store = getattr(chain, reader)
    if expected is AttributeError:
        with pytest.raises(AttributeError) as error:
            getattr(store, name)
        assert error.value.args == (name,)
        assert store.get(name, "default") == "default"
    else:
        value = chain.parent if expected == "<parent>" else expected
        assert getattr(store, name) == value and store.get(name, None) == value


def test_a_container_read_through_a_child_is_the_ancestors_own(chain):
    chain.child.tags.append("identify")
    chain.child.set_default("tags", [])
    assert chain.child.tags is chain.parent.tags == ["data pipeline", "identify"]
    assert chain.child._db == {}


def test_a_childs_write_hides_the_parents_entry_for_that_child_only(chain):
    chain.child.shared = "child value"
    assert (chain.child.shared, chain.parent.shared, chain.sibling.shared) == (
        "child value", "parent value", "parent value")
    del chain.child.shared
    assert chain.child.shared == "parent value"


def test_deleting_a_name_the_store_does_not_own_changes_nothing(chain):
    with pytest.raises(AttributeError) as error:
        del chain.child.shared
    assert error.value.args == ("shared",)
    assert chain.parent.shared == "parent value"
    with pytest.raises(AttributeError):
        del chain.child.datapipe


def test_entries_appear_through_children_as_soon_as_an_ancestor_gets_them(chain):
    assert not hasattr(chain.child, "late")
    chain.grand.late = [1]
    assert chain.child.late is chain.grand.late


def test_the_alias_wins_over_an_entry_of_the_same_name():
    store = Store()
    store.datapipe = "entry"
    assert store.datapipe == "entry"  # no alias before set_pipeline
    named(store, "DataPipe")
    assert store.datapipe is store and store._db["datapipe"] == "entry"
    named(store, "Other")
    assert store.datapipe == "entry" and store.other is store


def test_a_childs_own_alias_or_entry_hides_its_parents_alias(chain):
    chain.child.datapipe = "mine"
    assert chain.child.datapipe == "mine"
    assert named(chain.sibling, "DataPipe").datapipe is chain.sibling


def test_field_names_and_operations_are_not_entries():
    parent = Store()
    store = Store(parent)
    store._db = "entry db"
    store._parent_store = "entry parent"
    assert store._db == {"_db": "entry db", "_parent_store": "entry parent"}
    assert store._parent_store is parent
    store._pipeline_name = "alias"
    assert store.alias is store and "_pipeline_name" not in store._db
    for name in ("_db", "_parent_store", "_pipeline_name", "get", "set_default", "set_pipeline"):
        store.set_default(name, "x")
    assert store._db == {"_db": "entry db", "_parent_store": "entry parent"}
    assert store.get("get", None) == store.get and store.get("alias", None) is store


def test_get_needs_its_default_and_passes_errors_that_are_not_missing_names():
    class Touchy(Store):
        @property
        def broken(self):
            raise RuntimeError("broken entry")

    child = Store(Touchy())
    with pytest.raises(TypeError):
        child.get("x")
    for call in (lambda: child.get("broken", None), lambda: child.set_default("broken", 1),
                 lambda: hasattr(child, "broken")):
        with pytest.raises(RuntimeError, match="broken entry"):
            call()
    assert child._db == {}


def test_set_pipeline_keeps_the_alias_when_the_name_is_not_text():
    store = named(Store(), "First")
    with pytest.raises(AttributeError):
        named(store, 42)
    assert store._pipeline_name == "first"


def test_persisted_form_leaves_out_the_data_entries_and_keeps_the_order(chain):
    store = Store(chain.parent)
    for name in ("model", "bias_params", "dataset", "tags", "repaired_datasets", "computed_metrics"):
        setattr(store, name, name.upper())
    state = store.__getstate__()
    assert list(state) == ["_db", "_pipeline_name", "_parent_store"]
    assert list(state["_db"].items()) == [
        ("bias_params", "BIAS_PARAMS"), ("tags", "TAGS"), ("computed_metrics", "COMPUTED_METRICS")]
    assert state["_pipeline_name"] is None and state["_parent_store"] is chain.parent
    assert store.dataset == "DATASET" and len(store._db) == 6
    assert Store().__getstate__() == {"_db": {}, "_pipeline_name": None, "_parent_store": None}


def test_the_left_out_names_are_read_at_every_pickling(monkeypatch):
    store = Store()
    store.tags = []
    store.kpis = {}
    monkeypatch.setattr(store_module, "NO_PICKLE_ITEMS", {"tags"})
    assert store.__getstate__()["_db"] == {"kpis": {}}


def test_a_restored_chain_has_its_entries_alias_and_one_shared_parent(chain):
    chain.parent.dataset = object()
    chain.parent.computed_metrics = {"DataPipe": [{"accuracy": 0.5}]}
    chain.child.model = object()
    chain.child.segment_labels = {"a": [True]}
    child, sibling = pickle.loads(pickle.dumps((chain.child, chain.sibling), protocol=4))
    assert type(child) is Store
    assert not hasattr(child, "model") and child.get("dataset", "gone") == "gone"
    assert child.segment_labels == {"a": [True]} and child.tags == ["data pipeline"]
    assert child.datapipe is child._parent_store is sibling._parent_store
    assert child.computed_metrics == {"DataPipe": [{"accuracy": 0.5}]}
    assert child.only_grand == "g"
    child.tags.append("restored")
    assert chain.parent.tags == ["data pipeline"]
    assert hasattr(chain.parent, "dataset")


def test_setstate_takes_every_key_as_a_field():
    store = Store.__new__(Store)
    store.__setstate__({"_db": {"a": 1}, "_pipeline_name": "p", "_parent_store": None, "extra": 2})
    assert store.a == 1 and store.p is store and vars(store)["extra"] == 2


def test_a_half_built_store_answers_nothing_without_recursing():
    bare = Store.__new__(Store)
    assert not hasattr(bare, "anything") and bare.get("anything", 3) == 3
    store = Store(named(Store(), "Up"))
    store.kpis = {"a": 1}
    for duplicate in (copy.copy(store), copy.deepcopy(store)):
        assert duplicate.kpis == {"a": 1} and duplicate.up is duplicate._parent_store


def test_a_long_parent_chain_is_read_without_exhausting_the_stack(fresh_python):
    # A chain is walked in a loop: 200,000 stores deep, read inside a thread with a small
    # stack, where a recursive walk overflows.
    out = fresh_python("""
        import threading
        from zorv_core.store import Store
        root = Store()
        root.tags = ["root"]
        store = root
        for _ in range(200_000):
            store = Store(store)
        results = []
        def read():
            results.append((store.tags is root.tags, store.get("missing", "default"), hasattr(store, "x")))
        threading.stack_size(256 * 1024)
        thread = threading.Thread(target=read)
        thread.start()
        thread.join()
        print(results)
    """)
    assert out.stdout.strip() == "[(True, 'default', False)]"


class ReadsEverything(Store):
    def __getattr__(self, name):
        return "own hook: " + name


def test_a_parent_cycle_ends_the_read_and_a_parent_subclass_reads_its_own_way():
    first = Store()
    second = named(Store(first), "Second")
    first.__dict__["_parent_store"] = second  # only a crafted persisted form makes a cycle
    second.shared = "found"
    for store in (first, second, Store(first)):
        assert store.shared == "found" and store.second is second
        with pytest.raises(AttributeError, match="^nowhere$"):
            store.nowhere
        assert store.get("nowhere", 0) == 0
    assert Store(ReadsEverything()).anything == "own hook: anything"


@pytest.mark.parametrize("operation", [
    lambda store: store.entry,
    lambda store: setattr(store, "entry", 1),
    lambda store: delattr(store, "entry"),
    lambda store: store.get("entry", None),
    lambda store: pickle.dumps(store),
    lambda store: Store(store).entry,
])
def test_entries_that_are_not_a_dict_give_a_type_error(operation):
    # As a crafted persisted form can make it.
    store = pickle.loads(pickle.dumps(Store()))
    store.__setstate__({"_db": [("entry", 1)], "_parent_store": None, "_pipeline_name": None})
    with pytest.raises(TypeError, match="^a store's entries must be a dict, not 'list'$"):
        operation(store)


def emptied_while_pickled():
    store = Store()
    store.first = fresh_text("one")
    key = EmptiesWhenHashed()
    store._db[key] = fresh_text("two")
    key.target = store._db
    return store.__getstate__()["_db"]


def emptied_while_restored():
    state = {"_db": {}, "_parent_store": None}
    key = EmptiesWhenHashed()
    state[key] = fresh_text("two")
    state["_pipeline_name"] = fresh_text("one")
    key.target = state
    store = Store.__new__(Store)
    store.__setstate__(state)
    return vars(store)


@pytest.mark.parametrize("walk", [emptied_while_pickled, emptied_while_restored])
def test_entries_emptied_by_hashing_a_key_are_read_as_they_were(walk):
    # The entries are held while their keys are hashed: the values read are those the store
    # had when the walk began, never freed memory.
    values = sorted(str(value) for value in walk().values() if isinstance(value, str))
    assert values == [fresh_text("one"), fresh_text("two")]
