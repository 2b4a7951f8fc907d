import logging
import math
import pickle
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from zorv_core import decisiontree as dt
from zorv_core.utils import guess_cont_cat_col
from conftest import EmptiesWhenHashed, reuse_freed_memory

NO_SPLIT = (float("-inf"), None, [])


class Script:
    """Scores and splits looked up by segment name in the class's scripts."""

    scores = {}
    splits = {}

    def calculate_score(self):
        return self.scores.get(self.segment_name, 0.0)

    def find_best_split(self):
        return self.splits.get(self.segment_name, NO_SPLIT)


class Scripted(Script, dt.BaseDecisionTree):
    pass


class ScriptedIssue(Script, dt.ZorvBaseDecisionTree):
    def score_split_categorical(self, split_col_idx):
        return 0.0

    def score_split_continuous(self, split_value, split_col_idx):
        return 0.0

    def score_segment(self, acol, segment):
        # the mean of the column over the segment's rows: easy to set per column
        return float(self.x.iloc[:, acol][segment].mean())


def scripted(base=Scripted, scores=None, splits=None):
    return type("Tree", (base,), {"scores": scores or {}, "splits": splits or {}})


def frame():
    return pd.DataFrame({
        "age": [20.0, 30.0, 40.0, 50.0, 60.0, np.nan],
        "sex": [0, 1, 0, 1, 1, 0],
        "p": [0, 1, 0, 1, 0, 1],
    })


Y = np.array([0, 1, 1, 0, 1, 0])
ISSUE_CONFIG = dict(categorical=["sex"], continuous=["age"], protected="p", privileged=1, unprivileged=0,
                    positive_class=1, negative_class=0)


@pytest.fixture
def debug_records(caplog):
    caplog.set_level(logging.DEBUG)
    return lambda: [r.getMessage() for r in caplog.records if r.name == "root"]


def walk(node):
    yield node
    for child in node.children:
        yield from walk(child)


# --- classes -------------------------------------------------------------------------------


def test_abstract_classes_refuse_construction_and_keep_their_help_texts():
    for cls, missing in [(dt.BaseDecisionTree, "calculate_score, find_best_split"),
                         (dt.ZorvBaseDecisionTree, "calculate_score, score_segment, "
                                                   "score_split_categorical, score_split_continuous")]:
        with pytest.raises(TypeError, match="Can't instantiate abstract class"):
            cls(frame(), Y)
        assert sorted(cls.__abstractmethods__) == missing.split(", ")
    assert issubclass(dt.ZorvBaseDecisionTree, dt.BaseDecisionTree)
    assert dt.BaseDecisionTree.__doc__ == "Abstract decision tree"
    assert dt.ZorvBaseDecisionTree.__doc__ == "Abstract decision tree for zorv segmentation"
    assert dt.BaseDecisionTree.calculate_score.__doc__ == "Returns a score for this node."
    assert dt.BaseDecisionTree.isleaf.__doc__ == (
        "If the data set passed on has only less than the minimum number of samples, the node is a leaf.")
    assert dt.BaseDecisionTree.__module__ == "zorv_core.decisiontree"


def test_a_subclass_missing_one_scorer_is_still_abstract():
    class NoSegmentScore(ScriptedIssue):
        score_segment = dt.ZorvBaseDecisionTree.score_segment

    with pytest.raises(TypeError, match="score_segment"):
        NoSegmentScore(frame(), Y, **ISSUE_CONFIG)


def test_abstract_bodies_answer_through_super():
    class Super(dt.ZorvBaseDecisionTree):
        def calculate_score(self):
            return super().calculate_score()

        def find_best_split(self):
            assert dt.BaseDecisionTree.find_best_split(self) is None
            return NO_SPLIT

        def score_split_categorical(self, split_col_idx):
            return super().score_split_categorical(split_col_idx)

        def score_split_continuous(self, split_value, split_col_idx):
            return super().score_split_continuous(split_value, split_col_idx)

        def score_segment(self, acol, segment):
            return super().score_segment(acol, segment)

    node = Super(frame(), Y, **ISSUE_CONFIG)
    assert node.score == 0.0 and node.children == []
    assert node.score_split_categorical(0) == 0.0
    assert node.score_split_continuous(1.5, 0) == 0.0
    assert node.score_segment(0, node.mask) == 0.0


def test_the_module_offers_the_utilities_it_uses():
    assert dt.guess_cont_cat_col is guess_cont_cat_col
    assert callable(dt.abscorrcoef) and callable(dt.safecorrcoef)


# --- the node ------------------------------------------------------------------------------


@pytest.mark.parametrize("mask", [None, [], np.array([])])
def test_a_root_without_mask_covers_every_row(mask):
    x = frame()
    node = Scripted(x, Y) if mask is None else Scripted(x, Y, mask=mask)
    assert node.mask.dtype == bool and node.mask.all() and len(node.mask) == 6
    assert node.number_of_samples == 6 and node.number_of_features == 3
    pd.testing.assert_frame_equal(node.x_mask, x)
    np.testing.assert_array_equal(node.y_mask, Y)


def test_node_fields_in_order_and_views_of_the_mask():
    x = frame()
    mask = pd.Series([True, False, True, False, True, False])
    node = Scripted(x, Y, mask=mask, depth=3, min_samples=5, max_depth=7, build=False, segment_name="s")
    assert list(vars(node)) == ["x", "y", "mask", "children", "score", "split_column", "split_items", "depth",
                                "min_samples", "max_depth", "number_of_samples", "number_of_features",
                                "segment_name"]
    assert node.x is x and node.y is Y
    assert type(node.mask) is np.ndarray and node.mask.tolist() == mask.tolist()
    assert (node.depth, node.min_samples, node.max_depth, node.segment_name) == (3, 5, 7, "s")
    assert (node.children, node.split_column, node.split_items, node.number_of_samples) == ([], None, [], 3)
    pd.testing.assert_frame_equal(node.x_mask, x.iloc[[0, 2, 4]])
    assert node.y_mask.tolist() == [0, 1, 1]
    # the views are derived from the mask on first read, not stored by the constructor
    fresh = Scripted(x, Y, mask=mask, build=False)
    assert "x_mask" not in vars(fresh) and "y_mask" not in vars(fresh)
    assert pickle.loads(pickle.dumps(fresh)).y_mask.tolist() == [0, 1, 1]


def test_calculate_score_sees_every_field_and_a_nan_score():
    seen = {}

    class Peek(Scripted):
        def calculate_score(self):
            seen["score"] = self.score
            seen["rows"] = (self.number_of_samples, len(self.x_mask), len(self.y_mask), self.segment_name)
            return 0.25

    node = Peek(frame(), Y, mask=[True, True, False, False, False, False], segment_name="n", build=False)
    assert math.isnan(seen["score"]) and seen["rows"] == (2, 2, 2, "n")
    assert node.score == 0.25


@pytest.mark.parametrize("mask, y, error", [
    ([True, False], Y, ValueError),              # mask shorter than the table
    (None, Y[:4], IndexError),                   # y shorter than the table
    (None, list(Y), TypeError),                  # a list cannot be selected with a mask
])
def test_shapes_that_cannot_be_selected_fail_in_the_constructor(mask, y, error):
    kwargs = {} if mask is None else {"mask": mask}
    with pytest.raises(error):
        Scripted(frame(), y, **kwargs)


def test_a_child_mask_is_its_own_array():
    tree = scripted(splits={"": (1.0, 0, [35.0])})(frame(), Y, min_samples=1)
    lower = tree.children[0]
    assert lower.x is tree.x and lower.y is tree.y
    lower.mask[:] = False
    assert tree.mask.sum() == 6


def grown():
    """A root split on age and its upper child on sex: every node below the root grown."""
    return scripted(splits={"": (1.0, 0, [35.0]), "'age' > 35.0": (0.5, 1, [0, 1])})(frame(), Y, min_samples=2)


def test_a_grown_node_builds_its_mask_when_first_read_and_keeps_it(capsys):
    tree = grown()
    leaf = tree.children[1].children[1]  # 'age' > 35.0 and 'sex' = 1: rows 3 and 4
    # the walks and the views read the rows without leaving a mask behind
    tree.tree_traversal()
    assert leaf.y_mask.tolist() == [0, 1]
    pd.testing.assert_frame_equal(leaf.x_mask, frame().iloc[[3, 4]])
    assert [n for n in walk(tree) if "mask" in vars(n)] == [tree]
    mask = leaf.mask
    assert type(mask) is np.ndarray and mask.dtype == bool
    assert mask.tolist() == [False, False, False, True, True, False]
    assert leaf.mask is mask and vars(leaf)["mask"] is mask
    assert leaf.number_of_samples == 2
    # dropped, it is built again
    del leaf.mask
    assert leaf.mask is not mask and leaf.mask.tolist() == mask.tolist()
    # a mask the node is given is the one its views read
    leaf.mask = np.array([True, False, False, False, False, False])
    del leaf.y_mask
    assert leaf.y_mask.tolist() == [0]


def test_a_constructor_of_its_own_is_handed_each_childs_mask():
    handed = []

    class Own(Scripted):
        splits = {"": (1.0, 0, [35.0])}

        def __init__(self, x, y, mask=np.array([]), **kwargs):
            handed.append((type(mask), list(mask)))
            super().__init__(x, y, mask=mask, **kwargs)

    tree = Own(frame(), Y, min_samples=1)
    lower, upper = [True, True, False, False, False, False], [False, False, True, True, True, False]
    assert handed == [(np.ndarray, []), (np.ndarray, lower), (np.ndarray, upper)]
    assert [c.mask.tolist() for c in tree.children] == [lower, upper]


@pytest.mark.parametrize("positions", [
    np.array([6], np.uint32),      # past the table's last row
    np.array([3, 3], np.uint32),   # a row twice
    np.array([-1], np.int64),      # not a position
])
def test_row_positions_that_do_not_fit_the_table_are_refused(positions):
    leaf = grown().children[0]
    leaf._rows = positions
    with pytest.raises(ValueError, match="row positions"):
        leaf.mask


def test_row_positions_are_a_set_in_any_order():
    # a split node holds its rows in its children's order: its rows are the same
    tree = grown()
    upper = tree.children[1]
    assert sorted(upper._rows.tolist()) == [2, 3, 4] and upper.mask.tolist() == [False, False, True, True, True, False]
    leaf = tree.children[0]
    leaf._rows = np.array([1, 0], np.int64)
    assert leaf.mask.tolist() == [True, True, False, False, False, False]
    assert leaf.y_mask.tolist() == [0, 1]


def walk_fields(tree):
    return [(n.segment_name, n.number_of_samples, n.mask.tolist(), n.y_mask.tolist()) for n in walk(tree)]


def test_a_constructor_of_its_own_may_change_the_mask_it_is_handed():
    class Own(Scripted):
        splits = {"": (1.0, 0, [35.0]), "'age' > 35.0": (1.0, 1, [0, 1])}

        def __init__(self, x, y, mask=np.array([]), **kwargs):
            if len(mask):
                mask[2] = False  # leave out the row at 40
            super().__init__(x, y, mask=mask, **kwargs)

    upper = Own(frame(), Y, min_samples=1).children[1]
    assert upper.number_of_samples == 2 and upper.mask.tolist() == [False, False, False, True, True, False]
    assert [c.mask.tolist() for c in upper.children] == [[False] * 6, [False, False, False, True, True, False]]


class Deep(Scripted):
    """Splits on age at each node's median (rows 0-4 hold 20 to 60): four levels deep."""

    def find_best_split(self):
        ages = self.x_mask["age"].dropna()
        return (1.0, 0, [float(ages.median())]) if len(ages) > 1 else NO_SPLIT


class Wrapped(Deep):
    built = []

    def build_decision_tree(self):
        self.built.append(self.segment_name)
        super().build_decision_tree()


class OwnInit(Deep):
    def __init__(self, x, y, mask=np.array([]), **kwargs):
        super().__init__(x, y, mask=mask, **kwargs)


@pytest.mark.parametrize("cls", [Deep, Wrapped, OwnInit])
def test_the_nodes_of_a_tree_share_one_order_of_row_positions(cls):
    # however the class builds its nodes and grows them, the rows live once: every grown node's
    # positions are a view of the same array, and the tree is the one the library's class grows
    Wrapped.built.clear()
    tree = cls(frame(), Y, min_samples=1)
    if cls is Wrapped:  # each node grown by a growth of its own, nested in its parent's
        assert Wrapped.built[:3] == ["", "'age' <= 40.0", "'age' <= 40.0 and 'age' <= 30.0"]
    below = [n for n in walk(tree) if n is not tree]
    assert len(below) == 8 and max(n.depth for n in below) == 3
    assert all("mask" not in vars(n) and vars(n)["_rows"].base is below[0]._rows.base for n in below)
    assert below[0]._rows.base.size == 6 and not below[0]._rows.flags.writeable
    assert walk_fields(tree) == walk_fields(Deep(frame(), Y, min_samples=1))


def test_growing_a_node_again_leaves_its_former_children_their_rows():
    tree = Deep(frame(), Y, min_samples=1)
    upper = tree.children[1]
    former = list(walk(upper))[1:]
    before = [n.mask.tolist() for n in former]
    for node in former:
        del node.mask
    upper.build_decision_tree()
    assert [n.mask.tolist() for n in former] == before
    assert walk_fields(upper) == walk_fields(Deep(frame(), Y, min_samples=1).children[1])
    # grown again, its new children have an order of their own
    assert upper.children[0]._rows.base is not former[0]._rows.base


def test_a_failed_growth_leaves_the_children_made_before_the_error_their_rows():
    class Fails(Deep):
        def calculate_score(self):
            if self.segment_name == "'age' > 40.0 and 'age' <= 55.0":
                raise RuntimeError("no score")
            return 0.0

    made = []

    class Kept(Fails):
        def __init__(self, x, y, **kwargs):
            made.append(self)
            super().__init__(x, y, **kwargs)

    with pytest.raises(RuntimeError, match="no score"):
        Kept(frame(), Y, min_samples=1)
    expected = {n.segment_name: n.mask.tolist() for n in walk(Deep(frame(), Y, min_samples=1))}
    assert len(made) == 8
    assert all(n.mask.tolist() == expected[n.segment_name] for n in made if "_rows" in vars(n))


def test_a_deeper_grown_tree_pickles_every_nodes_rows():
    tree = Deep(frame(), Y, min_samples=1)
    back = pickle.loads(pickle.dumps(tree))
    assert walk_fields(back) == walk_fields(Deep(frame(), Y, min_samples=1))


def test_a_tree_pickled_with_an_array_of_positions_per_node_unpickles_with_its_masks():
    # A skew tree (300 rows, 24 nodes, 11 levels) pickled as a grown node kept an array of its own
    # ascending row positions, with every node's mask, views and name read from a second tree grown
    # the same way: stored files hold trees in that form. Its table's column labels are an Index of
    # Python texts, which pandas 2 and 3 both load (pandas 2 cannot load pandas 3's text type).
    with open(Path(__file__).parent / "data" / "skew_tree_rows_per_node.pickle", "rb") as stored:
        held = pickle.load(stored)
    tree = held["tree"]
    nodes = list(walk(tree))
    assert len(nodes) == len(held["nodes"]) == 24
    assert all(type(vars(n)["_rows"]) is np.ndarray for n in nodes[1:])
    assert [{"name": n.segment_name, "rows": n.number_of_samples, "mask": n.mask.tolist(),
             "y_mask": n.y_mask.tolist(), "x_index": n.x_mask.index.tolist()} for n in nodes] == held["nodes"]
    assert list(tree.get_segments()) == held["segments"]


# --- stop rules ----------------------------------------------------------------------------

ALL = [True] * 6


@pytest.mark.parametrize("rows, min_samples, max_depth, depth, score, isleaf, stops", [
    (6, 6, -1, 0, 0.0, False, False),            # exactly min_samples rows
    (5, 6, -1, 0, 0.0, True, True),              # one row fewer
    (0, 1, -1, 0, 0.0, True, True),              # an empty node
    (0, 0, -1, 0, 0.0, False, False),            # min_samples 0 switches the row rule off
    (2, -3, -1, 0, 0.0, False, False),
    (6, 2, 3, 3, 0.0, False, True),              # at the depth limit
    (6, 2, 3, 2, 0.0, False, False),
    (6, 2, 0, 50, 0.0, False, False),            # 0 and -1 mean no limit
    (6, 2, -1, 50, 0.0, False, False),
    (6, 2, -1, 0, math.inf, False, True),        # +inf stops at any depth
    (6, 2, -1, 0, -math.inf, False, False),
    (6, 2, -1, 0, math.nan, False, False),
])
def test_leaf_and_stop_rules(rows, min_samples, max_depth, depth, score, isleaf, stops):
    mask = [True] * rows + [False] * (6 - rows)
    node = scripted(scores={"": score})(frame(), Y, mask=mask, min_samples=min_samples, max_depth=max_depth,
                                        depth=depth, build=False)
    assert node.isleaf() is isleaf
    assert node.stop_split() is stops
    assert node.is_valid_segment() is isleaf


def test_is_valid_segment_follows_an_isleaf_override():
    class Always(Scripted):
        def isleaf(self):
            return True

    assert Always(frame(), Y, build=False).get_segments().keys() == {"all"}


# --- growth --------------------------------------------------------------------------------


def test_threshold_split_children_names_masks_and_inheritance(debug_records):
    tree = scripted(splits={"": (1.0, 0, [35.0]), "'age' > 35.0": (0.5, 1, [0, 1])})(
        frame(), Y, min_samples=2, max_depth=5)
    lower, upper = tree.children
    assert (tree.split_column, tree.split_items) == (0, [35.0])
    assert [lower.segment_name, upper.segment_name] == ["'age' <= 35.0", "'age' > 35.0"]
    assert lower.mask.tolist() == [True, True, False, False, False, False]
    # the row with a missing age belongs to neither side
    assert upper.mask.tolist() == [False, False, True, True, True, False]
    assert [c.segment_name for c in upper.children] == ["'age' > 35.0 and 'sex' = 0",
                                                        "'age' > 35.0 and 'sex' = 1"]
    assert [c.mask.tolist() for c in upper.children] == [[False, False, True, False, False, False],
                                                         [False, False, False, True, True, False]]
    for node in walk(tree):
        assert type(node) is type(tree)
        assert (node.min_samples, node.max_depth) == (2, 5)
    assert [n.depth for n in walk(tree)] == [0, 1, 1, 2, 2]
    assert debug_records() == [
        "Expanding root with 6 samples and score = 0.0",
        "Best split is for feature age for values [35.0] with score 1.0",
        "Creating split 'age' <= 35.0",
        "Expanding node for 'age' <= 35.0 with 2 samples and score = 0.0",
        "Best split is for feature None for values [] with score -inf",
        "Creating split 'age' > 35.0",
        "Expanding node for 'age' > 35.0 with 3 samples and score = 0.0",
        "Best split is for feature sex for values [0, 1] with score 0.5",
        "Creating split 'age' > 35.0 and 'sex' = 0",
        "Creating split 'age' > 35.0 and 'sex' = 1",
        "Expanding node for 'age' > 35.0 and 'sex' = 1 with 2 samples and score = 0.0",
        "Best split is for feature None for values [] with score -inf",
    ]


def test_growth_is_depth_first_in_child_order():
    order = []

    class Recording(Scripted):
        def calculate_score(self):
            order.append(self.segment_name)
            return 0.0

    splits = {"": (1.0, 1, [0, 1]), "'sex' = 0": (1.0, 0, [30.0]), "'sex' = 1": (1.0, 0, [40.0])}
    scripted(Recording, splits=splits)(frame(), Y, min_samples=1)
    assert order == ["", "'sex' = 0", "'sex' = 0 and 'age' <= 30.0", "'sex' = 0 and 'age' > 30.0",
                     "'sex' = 1", "'sex' = 1 and 'age' <= 40.0", "'sex' = 1 and 'age' > 40.0"]


@pytest.mark.parametrize("best, depth, children", [
    ((0.0, 0, [35.0]), 0, 0),                    # a best score of exactly 0.0
    ((1.0, 0, [35.0]), 1, 0),                    # stop_split: at the depth limit
    ((math.nan, 0, [35.0]), 0, 2),               # not-a-number is not 0.0
    ((1.0, 0, [100.0]), 0, 2),                   # one side empty: still two children
    ((1.0, 1, [0, 1, 7]), 0, 3),                 # a value matching no row still gets its child
    (NO_SPLIT, 0, 0),
])
def test_split_records_and_stop_rules(best, depth, children):
    tree = scripted(splits={"": best})(frame(), Y, min_samples=1, max_depth=1, depth=depth)
    assert (tree.split_column, tree.split_items) == best[1:]
    assert len(tree.children) == children


def test_an_empty_side_and_a_small_child_are_kept_but_not_grown(debug_records):
    tree = scripted(splits={"": (1.0, 0, [30.0])})(frame(), Y, min_samples=2)
    records = debug_records()
    # 'age' <= 30.0 holds exactly min_samples rows: grown; the > side holds 3
    assert "Expanding node for 'age' <= 30.0 with 2 samples and score = 0.0" in records
    tree = scripted(splits={"": (1.0, 0, [20.0])})(frame(), Y, min_samples=2)
    small = tree.children[0]
    assert small.number_of_samples == 1 and small.children == [] and small.isleaf()
    assert not any(r.startswith("Expanding node for 'age' <= 20.0") for r in debug_records())


def test_a_child_with_its_parents_rows_is_scored_but_not_grown():
    calls = []

    class SameSplit(Scripted):
        def find_best_split(self):
            calls.append(self.segment_name)
            return (1.0, 0, [100.0])         # nothing above: the lower child keeps every row

    x = frame().fillna(70.0)
    tree = scripted(SameSplit, scores={"'age' <= 100.0": 0.75})(x, Y, min_samples=1)
    lower, upper = tree.children
    assert lower.number_of_samples == 6 and lower.score == 0.75
    assert lower.children == [] and upper.number_of_samples == 0
    assert calls == [""]


def test_numeric_and_other_columns_split_alike():
    x = pd.DataFrame({
        "i": np.array([1, 2, 3, 4], dtype=np.int64),
        "f32": np.array([0.1, 0.2, 0.3, np.nan], dtype=np.float32),
        "s": ["a", "b", "a", None],
        "n": pd.array([1, None, 2, 1], dtype="Int64"),
        "b": [True, False, True, False],
        "big": np.array([2**62, 2**62 + 1, 1, 0], dtype=np.int64),
    })
    cases = [
        (0, [2.5], [[True, True, False, False], [False, False, True, True]]),
        (0, [2], [[True, True, False, False], [False, False, True, True]]),
        (0, [2, 4], [[False, True, False, False], [False, False, False, True]]),
        (1, [np.float32(0.2)], [[True, True, False, False], [False, False, True, False]]),
        (2, ["a", "b"], [[True, False, True, False], [False, True, False, False]]),
        (3, [1], [[True, False, False, True], [False, False, True, False]]),
        (4, [True, False], [[True, False, True, False], [False, True, False, True]]),
        (5, [2**62], [[True, False, True, True], [False, True, False, False]]),
    ]
    for col, items, masks in cases:
        tree = scripted(splits={"": (1.0, col, items)})(x, np.zeros(4), min_samples=1)
        assert [c.mask.tolist() for c in tree.children] == masks, (col, items)


@pytest.mark.parametrize("encoders, items, names", [
    ("fitted", [0, 1], ["'sex' = Female", "'sex' = Male"]),
    ("fitted", [0.5], ["'sex' <= Female", "'sex' > Female"]),
    (None, [0, 1], ["'sex' = 0", "'sex' = 1"]),
    ({}, [0, 1], ["'sex' = 0", "'sex' = 1"]),
    ("other column", [0, 1], ["'sex' = 0", "'sex' = 1"]),
])
def test_split_values_are_shown_decoded_through_encoders(encoders, items, names):
    fitted = LabelEncoder().fit(["Male", "Female"])
    if encoders == "fitted":
        encoders = {"sex": fitted}
    elif encoders == "other column":
        encoders = {"age": fitted}
    config = {} if encoders is None else {"encoders": encoders}
    tree = scripted(ScriptedIssue, splits={"": (1.0, 1, items)})(frame(), Y, min_samples=1, **ISSUE_CONFIG,
                                                                 **config)
    assert [c.segment_name for c in tree.children] == names


def test_an_unknown_code_fails_the_construction():
    encoders = {"sex": LabelEncoder().fit(["only"])}
    with pytest.raises(ValueError):
        scripted(ScriptedIssue, splits={"": (1.0, 1, [0, 1])})(frame(), Y, encoders=encoders, **ISSUE_CONFIG)


def test_build_decision_tree_grows_a_node_anew():
    Tree = scripted(splits={"": (1.0, 0, [35.0])})
    root = Tree(frame(), Y, build=False)
    assert root.children == []
    root.build_decision_tree()
    first = root.children
    root.build_decision_tree()
    assert len(root.children) == 2 and root.children is not first


def test_python_subclasses_grow_children_of_their_own_class():
    made = []

    class Own(Scripted):
        splits = {"": (1.0, 1, [0, 1])}

        def __init__(self, x, y, marker="child", **kwargs):
            super().__init__(x, y, **kwargs)
            made.append((self.segment_name, marker, len(self.children)))

    root = Own(frame(), Y, marker="root", min_samples=1)
    assert all(type(n) is Own for n in walk(root))
    # each child's constructor returned before its siblings were made; the root's after all
    assert made == [("'sex' = 0", "child", 0), ("'sex' = 1", "child", 0), ("", "root", 2)]


def test_a_replaced_growth_finds_the_subtree_grown_when_its_base_call_returns():
    seen = []

    class Replaced(Scripted):
        splits = {"": (1.0, 1, [0, 1]), "'sex' = 0": (1.0, 0, [35.0])}

        def build_decision_tree(self):
            super().build_decision_tree()
            seen.append((self.segment_name, [c.segment_name for c in self.children]))

    root = Replaced(frame(), Y, min_samples=1)
    assert seen == [
        ("'sex' = 0 and 'age' <= 35.0", []),
        ("'sex' = 0 and 'age' > 35.0", []),
        ("'sex' = 0", ["'sex' = 0 and 'age' <= 35.0", "'sex' = 0 and 'age' > 35.0"]),
        ("'sex' = 1", []),
        ("", ["'sex' = 0", "'sex' = 1"]),
    ]
    assert [len(c.children) for c in root.children] == [2, 0]


def test_a_tree_built_inside_a_scorer_grows_on_its_own():
    inner = []

    class Outer(Scripted):
        splits = {"": (1.0, 1, [0, 1])}

        def calculate_score(self):
            if self.segment_name == "'sex' = 0":
                inner.append(scripted(splits={"": (1.0, 0, [35.0])})(self.x, self.y, min_samples=1))
            return 0.0

    root = Outer(frame(), Y, min_samples=1)
    assert len(root.children) == 2 and [len(c.children) for c in root.children] == [0, 0]
    assert [c.segment_name for c in inner[0].children] == ["'age' <= 35.0", "'age' > 35.0"]


def test_errors_leave_the_constructor_and_the_next_tree_grows_normally():
    class Failing(Scripted):
        splits = {"": (1.0, 1, [0, 1]), "'sex' = 0": (1.0, 0, [35.0])}

        def calculate_score(self):
            if self.depth == 2:
                raise RuntimeError("scorer failed")
            return 0.0

    with pytest.raises(RuntimeError, match="scorer failed"):
        Failing(frame(), Y, min_samples=1)
    tree = scripted(splits={"": (1.0, 1, [0, 1])})(frame(), Y, min_samples=1)
    assert [len(c.children) for c in tree.children] == [0, 0]


def test_a_wrong_split_triple_fails_like_unpacking():
    with pytest.raises(ValueError, match="not enough values to unpack"):
        scripted(splits={"": (1.0, 0)})(frame(), Y)


def test_a_ten_thousand_level_chain_grows(fresh_python):
    proc = fresh_python("""
        import numpy as np, pandas as pd
        from zorv_core.decisiontree import BaseDecisionTree

        class Chain(BaseDecisionTree):
            def calculate_score(self):
                return 0.0

            def find_best_split(self):
                # one row above the cut: the lower child keeps all the others and goes on
                return (1.0, 0, [float(self.x.iloc[:, 0][self.mask].max()) - 0.5])

        n = 10_001
        root = Chain(pd.DataFrame({"a": np.arange(n, dtype=float)}), np.zeros(n), min_samples=2)
        depth, node = 0, root
        while node.children:
            node, depth = node.children[0], depth + 1
        print(depth, node.depth, len(root.get_segments()))
    """)
    assert proc.stdout.split() == ["10000", "10000", "10001"]


# --- segments and the dump -------------------------------------------------------------------


def test_segments_in_depth_first_order_with_later_names_winning():
    class Named(Scripted):
        def is_valid_segment(self):
            return self.depth == 2 or self.segment_name == "'sex' = 1"

    splits = {"": (1.0, 1, [0, 1, 0])}
    tree = scripted(Named, splits={**splits, "'sex' = 0": (1.0, 0, [35.0])})(frame(), Y, min_samples=1)
    segments = tree.get_segments()
    assert list(segments) == ["'sex' = 0 and 'age' <= 35.0", "'sex' = 0 and 'age' > 35.0", "'sex' = 1"]
    # the second "'sex' = 0" child grew the same two names later: its masks win
    second = tree.children[2]
    assert segments["'sex' = 0 and 'age' <= 35.0"] is second.children[0].mask


@pytest.mark.parametrize("score, segments", [(0.9, {"all"}), (0.5, set())])
def test_a_valid_root_is_all_and_answers_for_itself(score, segments):
    tree = scripted(ScriptedIssue, scores={"": score}, splits={"": (1.0, 1, [0, 1])})(
        frame(), Y, min_samples=1, threshold=0.5, **ISSUE_CONFIG)
    found = tree.get_segments()
    assert set(found) == segments
    if segments:
        assert found["all"] is tree.mask and tree.children == []


def test_dump_of_a_small_tree(capsys):
    tree = scripted(ScriptedIssue, scores={"'age' <= 35.0": 0.75, "'age' > 35.0": 0.25},
                    splits={"": (1.0, 0, [np.float64(35.0)])})(frame(), Y, min_samples=3, **ISSUE_CONFIG)
    tree.tree_traversal()
    assert capsys.readouterr().out == (
        " Node with split at feature age ([35.0]) and 6 samples\n"
        "\t Leaf 'age' <= 35.0 with score = 0.75 and 2 samples - decision set Counter({0: 1, 1: 1})\n"
        "\t Node with split at feature None ([]) and 3 samples\n")
    leaf_root = scripted(ScriptedIssue, scores={"": 0.9})(frame(), Y, **ISSUE_CONFIG)
    leaf_root.tree_traversal(indent=2)
    assert capsys.readouterr().out == (
        "\t\t Leaf  with score = 0.9 and 6 samples - decision set Counter({0: 3, 1: 3})\n")


def test_overrides_of_the_walks_are_called_for_children(capsys):
    class Custom(Scripted):
        splits = {"": (1.0, 1, [0, 1])}

        def get_segments(self):
            if self.depth == 0:
                return super().get_segments()
            return {self.segment_name + "!": self.mask}

        def tree_traversal(self, indent=0):
            if self.depth == 0:
                return super().tree_traversal(indent)
            print(f"custom {indent}")

    tree = Custom(frame(), Y, min_samples=1)
    assert list(tree.get_segments()) == ["'sex' = 0!", "'sex' = 1!"]
    tree.tree_traversal()
    assert capsys.readouterr().out.splitlines()[1:] == ["custom 1", "custom 1"]


class Pickled(ScriptedIssue):
    splits = {"": (1.0, 0, [35.0])}


def test_a_grown_tree_pickles():
    tree = Pickled(frame(), Y, min_samples=1, **ISSUE_CONFIG)
    back = pickle.loads(pickle.dumps(tree))
    assert [c.segment_name for c in back.children] == ["'age' <= 35.0", "'age' > 35.0"]
    assert back.children[1].y_mask.tolist() == [1, 0, 1]
    # a child's rows travel with it, and its mask is built from them
    assert back.children[1].mask.tolist() == tree.children[1].mask.tolist() == [False, False, True, True, True,
                                                                                False]
    assert back.config == tree.config


# --- issue-tree configuration ----------------------------------------------------------------


def issue_node(x=None, y=Y, **config):
    return ScriptedIssue(frame() if x is None else x, y, build=False, **config)


@pytest.mark.parametrize("given, categorical, continuous", [
    (dict(categorical=["sex"]), {"sex"}, {"age", "p"}),
    (dict(continuous=["age"]), {"sex", "p"}, {"age"}),
    (dict(categorical=["sex"], continuous=["nothing"]), {"sex"}, {"nothing"}),   # both given: kept as they are
    (dict(categorical=[None], continuous=[]), "guessed", "guessed"),
    ({}, "guessed", "guessed"),
])
def test_column_roles(given, categorical, continuous):
    x = frame()
    node = issue_node(x, **given)
    if categorical == "guessed":
        categorical, continuous = (set(names) for names in guess_cont_cat_col(x, list(x.columns)))
    assert set(node.categorical) == categorical and set(node.continuous) == continuous
    assert set(node.config["categorical"]) == categorical and set(node.config["continuous"]) == continuous


def test_integer_column_labels_count_as_given():
    x = pd.DataFrame({0: [1.0, 2.0, 3.0], 1: [0, 1, 0]})
    node = issue_node(x, y=np.array([0, 1, 1]), categorical=[0], continuous=[])
    assert list(node.categorical) == [0] and list(node.continuous) == [1]


def test_defaults_mirrors_and_the_config_map():
    node = issue_node(encoders={"sex": None}, extra=3)
    assert node.config == {"encoders": {"sex": None}, "extra": 3, "continuous": node.continuous,
                           "categorical": node.categorical, "threshold": 0.5, "score_feature": None,
                           "protected": "age", "unprivileged": 20.0, "privileged": 30.0,
                           "negative_class": 0, "positive_class": 1}
    for key in ["threshold", "score_feature", "protected", "privileged", "unprivileged", "positive_class",
                "negative_class"]:
        assert getattr(node, key) == node.config[key]
    assert not hasattr(node, "encoders")


@pytest.mark.parametrize("given, expected", [
    (dict(privileged=1, unprivileged=0), (1, 0)),
    (dict(privileged=0), (0, 1)),                 # an encoded 0 is a given value
    (dict(unprivileged=1), (0, 1)),
    (dict(privileged=None, unprivileged=None), (1, 0)),
    ({}, (1, 0)),                                 # both guessed: the smaller value is unprivileged
])
def test_group_values(given, expected):
    node = issue_node(protected="p", **given)
    assert (node.privileged, node.unprivileged) == expected
    assert (node.config["privileged"], node.config["unprivileged"]) == expected


@pytest.mark.parametrize("y, given, expected", [
    (np.array([0, 1, 2, 1, 0, 2]), dict(positive_class=1), (1, 0)),
    (np.array([0, 1, 2, 1, 0, 2]), dict(negative_class=0), (1, 0)),
    (np.array(["yes", "no", "yes", "no", "no", "yes"]), {}, ("yes", "no")),
    (np.array([1.0, np.nan, 1.0, 1.0, 1.0, 1.0]), dict(positive_class=1.0), (1.0, "nan")),
])
def test_label_values_are_guessed_in_a_fixed_order(y, given, expected):
    node = issue_node(y=y, **given)
    found = (node.positive_class, node.negative_class)
    assert [("nan" if isinstance(v, float) and math.isnan(v) else v) for v in found] == list(expected)


def test_children_repeat_the_completion_and_agree():
    tree = scripted(ScriptedIssue, splits={"": (1.0, 0, [35.0])})(frame(), Y, min_samples=1, protected="p",
                                                                  privileged=None, threshold=0.7,
                                                                  categorical=["sex"], continuous=["age"])
    for child in tree.children:
        assert child.config == tree.config and child.config is not tree.config
        assert (child.privileged, child.unprivileged, child.threshold) == (1, 0, 0.7)


class Noting(dt.BaseDecisionTree):
    """A class between the issue-tree base and BaseDecisionTree that notes the keywords it gets."""

    def __init__(self, x, y, **kwargs):
        self.noted = sorted(kwargs)
        super().__init__(x, y, **kwargs)


class Passing(dt.BaseDecisionTree):
    """A class between them that keeps BaseDecisionTree's constructor."""


@pytest.mark.parametrize("between", [Noting, Passing])
def test_a_class_between_the_bases_takes_part_in_every_nodes_construction(between):
    splits = {"": (1.0, 0, [35.0])}
    tree = type("Tree", (scripted(ScriptedIssue, splits=splits), between), {})(frame(), Y, min_samples=1,
                                                                                **ISSUE_CONFIG)
    plain = scripted(ScriptedIssue, splits=splits)(frame(), Y, min_samples=1, **ISSUE_CONFIG)
    assert [c.segment_name for c in tree.children] == [c.segment_name for c in plain.children]
    if between is Noting:
        # the node arguments but x and y, and the completed configuration, at the root and below
        expected = sorted(["mask", "depth", "min_samples", "max_depth", "build", "segment_name", *tree.config])
        assert [node.noted for node in [tree, *tree.children]] == [expected] * 3


@pytest.mark.parametrize("x, config, error", [
    (pd.DataFrame({"p": [1, 1, 1]}), dict(protected="p", privileged=1), KeyError),
    (frame(), dict(protected="missing"), KeyError),
    (frame(), dict(categorical=None), TypeError),
])
def test_configuration_errors(x, config, error):
    with pytest.raises(error):
        ScriptedIssue(x, np.array([0, 1, 0, 1, 0, 1])[:len(x)], **config)


def test_an_empty_value_set_fails_like_taking_from_an_empty_set():
    with pytest.raises(KeyError, match="pop from an empty set"):
        issue_node(pd.DataFrame({"p": [1, 1, 1]}), y=np.array([0, 1, 0]), protected="p")


@pytest.mark.parametrize("score, rows, min_samples, isleaf, valid", [
    (0.6, 6, 6, True, True),
    (0.5, 6, 2, False, False),                    # equal to the threshold is not above it
    (0.9, 1, 2, True, False),                     # too few rows, whatever the score
    (math.nan, 6, 2, False, False),
])
def test_issue_leaf_and_segment_rules(score, rows, min_samples, isleaf, valid):
    mask = [True] * rows + [False] * (6 - rows)
    node = scripted(ScriptedIssue, scores={"": score})(frame(), Y, mask=mask, min_samples=min_samples,
                                                     build=False, threshold=0.5, **ISSUE_CONFIG)
    assert node.isleaf() is isleaf and node.is_valid_segment() is valid


BY_FEATURE_X = pd.DataFrame({"a": [1.0, 1.0, 0.0, 0.0], "b": [0.0, 0.0, 0.5, 1.0], "p": [0, 1, 0, 1]})
BY_FEATURE_Y = np.array([0, 1, 0, 1])
ByFeature = scripted(ScriptedIssue, scores={"'b' <= 0.25": 0.9, "'b' > 0.25": 0.9},
                     splits={"": (1.0, 1, [0.25])})


def test_issue_segments_by_feature():
    tree = ByFeature(BY_FEATURE_X, BY_FEATURE_Y, min_samples=1, threshold=0.5, protected="p")
    found = tree.get_issue_segments_by_feature()
    # b over the upper rows is 0.75; over the lower rows 0.0; 'p' scores exactly 0.5 on both
    assert dict(found) == {"a": ["'b' <= 0.25"], "b": ["'b' > 0.25"]}
    assert found["nothing"] == []
    tree = ByFeature(BY_FEATURE_X, BY_FEATURE_Y, min_samples=1, threshold=5.0, protected="p")
    assert dict(tree.get_issue_segments_by_feature()) == {}


class EmptiesItsSegments(ByFeature):
    """Keeps the dict its get_segments gives (names and masks held by nothing else) and empties
    it from its score_segment."""

    def get_segments(self):
        self.kept = {"".join(name): mask.copy() for name, mask in super().get_segments().items()}
        return self.kept

    def score_segment(self, acol, segment):
        score = super().score_segment(acol, segment)
        self.kept.clear()
        reuse_freed_memory()
        return score


def test_segments_emptied_by_score_segment_are_scored_as_they_were():
    tree = EmptiesItsSegments(BY_FEATURE_X, BY_FEATURE_Y, min_samples=1, threshold=0.5, protected="p")
    assert dict(tree.get_issue_segments_by_feature()) == {"a": ["'b' <= 0.25"], "b": ["'b' > 0.25"]}


def test_segments_of_a_child_emptied_while_they_are_gathered_are_gathered_as_they_were():
    class Child(Scripted):
        splits = {"": (1.0, 1, [0, 1])}

        def get_segments(self):
            if self.depth == 0:
                return super().get_segments()
            first = EmptiesWhenHashed()
            self.kept = {first: self.mask.copy(), "".join([self.segment_name, "!"]): self.mask.copy()}
            first.target = self.kept
            return self.kept

    tree = Child(frame(), Y, min_samples=1)
    segments = tree.get_segments()
    assert [type(name) for name in segments] == [EmptiesWhenHashed, str, EmptiesWhenHashed, str]
    assert [mask.tolist() for mask in segments.values()] == [
        child.mask.tolist() for child in tree.children for _ in range(2)]


# --- split search ----------------------------------------------------------------------------


class Searching(dt.ZorvBaseDecisionTree):
    """Split scores from the class's tables; every scorer call is recorded."""

    categorical_scores = {}
    continuous_scores = {}

    def calculate_score(self):
        return 0.0

    def score_split_categorical(self, split_col_idx):
        self.calls.append(split_col_idx)
        return self.categorical_scores.get(split_col_idx, 0.0)

    def score_split_continuous(self, split_value, split_col_idx):
        self.calls.append((split_col_idx, float(split_value)))
        score = self.continuous_scores.get(split_col_idx, 0.0)
        return score(split_value) if callable(score) else score

    def score_segment(self, acol, segment):
        return 0.0


def search(x, y=None, categorical=None, continuous=None, mask=None, categorical_scores=None,
           continuous_scores=None, **config):
    Tree = type("Tree", (Searching,), {"categorical_scores": categorical_scores or {},
                                       "continuous_scores": continuous_scores or {}, "calls": None})
    node = Tree(x, np.arange(len(x)) % 2 if y is None else y, build=False,
                mask=[] if mask is None else mask, categorical=categorical or [None],
                continuous=continuous or [None], **config)
    node.calls = []
    return node, node.find_best_split()


@pytest.mark.parametrize("rows, min_samples, positions", [
    (100, 2, [i * 0.02 for i in range(1, 50)]),
    (1000, 2, [i * 0.01 for i in range(1, 100)]),
    (5000, 1000, [0.2, 0.4, 0.2 * 3, 0.8]),
    (1500, 1000, None),                           # no position: the median alone
])
def test_cut_points_are_distinct_linear_quantiles(rows, min_samples, positions):
    rng = np.random.default_rng(rows)
    values = np.round(rng.normal(size=rows), 1)
    x = pd.DataFrame({"p": np.arange(rows) % 2, "v": values})
    node, _ = search(x, min_samples=min_samples, continuous=["v"], protected="p")
    expected = [np.median(values)] if positions is None else np.unique(np.quantile(values, positions))
    assert [value for col, value in node.calls] == list(expected)


def test_search_debug_lines(debug_records):
    x = pd.DataFrame({"p": [0, 1, 0, 1], "c": ["a", "a", "a", "a"], "k": ["b", "a", "b", "c"],
                      "v": [1.0, 2.0, 3.0, 4.0], "w": [5.0, 5.0, 5.0, 5.0]})
    node, best = search(x, categorical=["c", "k"], continuous=["v", "w"], protected="p",
                        categorical_scores={2: 0.25}, continuous_scores={3: 0.5})
    assert debug_records() == [
        "Testing split on categorical colummn c", "No split",
        "Testing split on categorical colummn k", "Split Score = 0.25",
        "Testing split on continuous colummn v", "Quantile Step = 0.5", "v split values =  [2.5]",
        "Split Score = 0.5",
        "Testing split on continuous colummn w", "No split",
    ]
    assert best == (0.5, 3, [2.5])


def test_categorical_items_in_order_of_first_appearance_with_nan():
    x = pd.DataFrame({"p": [0, 1, 0, 1, 0], "k": ["b", "a", None, "b", "c"]})
    _, best = search(x, categorical=["k"], protected="p", categorical_scores={1: 0.1})
    assert best[:2] == (0.1, 1) and best[2][:2] == ["b", "a"] and pd.isna(best[2][2]) and best[2][3] == "c"


def test_only_the_node_rows_count():
    x = pd.DataFrame({"p": [0, 1, 0, 1], "k": [1, 1, 2, 2], "v": [1.0, 1.0, 5.0, 6.0]})
    node, best = search(x, mask=[True, True, False, False], categorical=["k"], continuous=["v"], protected="p",
                        categorical_scores={1: 1.0}, continuous_scores={2: 1.0})
    assert node.calls == [] and best == (float("-inf"), None, [])


@pytest.mark.parametrize("config, tried", [
    (dict(categorical=["a", "b"], continuous=["b", "c"]), [0, 1, 2]),                 # b as categorical only
    (dict(categorical=["a", "p"], continuous=["c", "p"]), [0, 2]),                    # never the protected column
    (dict(categorical=["a", "b"], continuous=["c"], score_feature="b"), [0, 2]),      # nor the score feature
    (dict(categorical=["a"], continuous=["zz"]), [0]),
])
def test_candidate_columns(config, tried):
    x = pd.DataFrame({"a": [0, 1, 0, 1], "b": [1, 2, 1, 2], "c": [1.0, 2.0, 3.0, 4.0], "p": [0, 1, 1, 0]})
    node, _ = search(x, protected="p", **config)
    assert [call if isinstance(call, int) else call[0] for call in node.calls] == sorted(set(
        call if isinstance(call, int) else call[0] for call in node.calls)) == tried


@pytest.mark.parametrize("categorical_scores, continuous_scores, best", [
    ({0: 0.5, 1: 0.5}, {}, (0.5, 0, [0, 1])),                                          # earliest column
    ({}, {2: 0.5}, (0.5, 2, [1.75])),                                                   # lowest cut point
    ({}, {2: lambda v: 0.2 if v > 2 else 0.1}, (0.2, 2, [2.5])),
    ({}, {}, (0.0, 0, [0, 1])),                                                         # all 0.0: the first
    ({0: math.nan, 1: math.nan}, {2: math.nan}, (float("-inf"), None, [])),
])
def test_best_split_and_ties(categorical_scores, continuous_scores, best):
    x = pd.DataFrame({"a": [0, 1, 0, 1], "b": [1, 2, 1, 2], "c": [1.0, 2.0, 3.0, 4.0], "p": [0, 1, 1, 0]})
    _, found = search(x, min_samples=1, categorical=["a", "b"], continuous=["c"], protected="p",
                      categorical_scores=categorical_scores, continuous_scores=continuous_scores)
    assert found == best
