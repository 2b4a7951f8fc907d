"""A tree's stored form: pickle, copy.deepcopy and save_obj/load_obj."""
import copy
import io
import pickle

import numpy as np
import pandas as pd
import pytest

from zorv_core import SkewIssueDecisionTree, decisiontree as dt, load_obj, save_obj


class Chain(dt.BaseDecisionTree):
    """Splits the highest row off each node: a tree as deep as its table is long, grown cheaply."""

    def calculate_score(self):
        return 0.0

    def find_best_split(self):
        # a node at depth d holds the rows (and values) 0 .. rows - 1 - d
        return 1.0, 0, [float(len(self.x) - 2 - self.depth)]


def chain(rows):
    return Chain(pd.DataFrame({"v": np.arange(rows, dtype=float)}), np.zeros(rows, int), min_samples=2)


def nodes(root):
    """The nodes of a tree, parents first, without recursion."""
    out, stack = [], [root]
    while stack:
        node = stack.pop()
        out.append(node)
        stack.extend(reversed(node.children))
    return out


def rows(node):
    """The node's rows as it holds them, without building and keeping a mask."""
    held = vars(node)
    return (np.flatnonzero(held["mask"]) if "mask" in held else np.sort(held["_rows"])).tolist()


def fields(root):
    return [(n.segment_name, n.depth, n.number_of_samples, rows(n)) for n in nodes(root)]


def through_save_obj(tmp_path):
    def round_trip(tree):
        save_obj(tree, "tree", str(tmp_path) + "/")
        return load_obj("tree", tmp_path)
    return round_trip


ROUND_TRIPS = {
    "pickle": lambda tmp_path: lambda tree: pickle.loads(pickle.dumps(tree)),
    "pickle protocol 0": lambda tmp_path: lambda tree: pickle.loads(pickle.dumps(tree, protocol=0)),
    "deepcopy": lambda tmp_path: copy.deepcopy,
    "save_obj": through_save_obj,
}

DEPTH = 2_000


@pytest.fixture(scope="module")
def deep_tree():
    tree = chain(DEPTH + 1)
    assert max(n.depth for n in nodes(tree)) == DEPTH
    return tree


@pytest.mark.parametrize("round_trip", ROUND_TRIPS)
@pytest.mark.parametrize("start", [0, 5, 64])  # the root, and nodes between the levels that store the deeper first
def test_a_tree_thousands_of_levels_deep_comes_back_whole(deep_tree, round_trip, start, tmp_path):
    node = nodes(deep_tree)[0]
    for _ in range(start):
        node = node.children[0]
    back = ROUND_TRIPS[round_trip](tmp_path)(node)
    assert fields(back) == fields(node)
    assert all(set(vars(b)) == set(vars(n)) for b, n in zip(nodes(back), nodes(node)))


@pytest.mark.parametrize("round_trip", ROUND_TRIPS)
def test_a_restored_tree_views_one_order_of_its_rows_as_the_grown_tree_does(round_trip, tmp_path):
    back = ROUND_TRIPS[round_trip](tmp_path)(chain(101))
    held = [vars(n)["_rows"] for n in nodes(back)[1:]]
    orders = {id(rows.base): rows.base for rows in held}
    assert len(orders) == 1
    order = next(iter(orders.values()))
    # the positions once, read-only like the grown tree's
    assert len(order) == 101 and not order.flags.writeable
    assert all(not rows.flags.writeable for rows in held)


class CountingPickler(pickle.Pickler):
    """Counts the arrays it stores (an array met again is stored as a reference, not counted)."""

    arrays = 0

    def reducer_override(self, obj):
        if isinstance(obj, np.ndarray):
            self.arrays += 1
        return NotImplemented


def test_the_stored_form_holds_the_order_of_positions_once():
    tree = chain(101)
    pickler = CountingPickler(io.BytesIO())
    pickler.dump(tree)
    alone = CountingPickler(io.BytesIO())
    alone.dump((tree.x, tree.y, tree.mask))
    # the table's, y, the root's mask and the one order: not an array per node
    assert len(nodes(tree)) == 201 and pickler.arrays == alone.arrays + 1


def test_a_node_pickled_with_a_node_of_its_subtree_stays_one_tree():
    tree = chain(100)
    deep = tree.children[0].children[0]
    back_tree, back_deep = pickle.loads(pickle.dumps((tree, deep)))
    assert back_tree.children[0].children[0] is back_deep
    copied_deep, copied_tree = copy.deepcopy([deep, tree])
    assert copied_tree.children[0].children[0] is copied_deep
    shallow = copy.copy(deep)
    assert shallow.children is deep.children and fields(shallow) == fields(deep)


def test_an_issue_tree_comes_back_growing_and_scoring_as_it_was():
    rng = np.random.default_rng(0)
    rows = 3_000
    x = pd.DataFrame({"a": rng.random(rows), "b": rng.random(rows), "sex": rng.integers(0, 2, rows)})
    y = (rng.random(rows) < np.clip(0.5 + (x["a"] - 0.5) * (2 * x["sex"] - 1), 0, 1)).astype(int).to_numpy()
    cfg = dict(min_samples=100, categorical=[], continuous=["a", "b"], threshold=0.2, protected="sex",
               privileged=1, unprivileged=0, positive_class=1, negative_class=0)
    tree = SkewIssueDecisionTree(x, y, **cfg)
    back = pickle.loads(pickle.dumps(tree))
    assert fields(back) == fields(tree)
    assert {k: v.tolist() for k, v in back.get_segments().items()} == \
        {k: v.tolist() for k, v in tree.get_segments().items()}
    # grown again, a restored node splits its rows as the grown one does
    inner = [n for n in nodes(back) if n.children and n.depth][0]
    again = [n for n in nodes(tree) if n.children and n.depth][0]
    inner.build_decision_tree()
    again.build_decision_tree()
    assert fields(inner) == fields(again)
