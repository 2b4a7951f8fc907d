"""The three issue trees against a plain reference written from their definitions."""
import logging
import math
import pickle

import numpy as np
import pandas as pd
import pytest

from zorv_core import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree

from conftest import run_together


def corr(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    if len(np.unique(a)) < 2 or len(np.unique(b)) < 2:
        return 0.0
    r = np.corrcoef(a, b)[0, 1]
    return 0.0 if np.isnan(r) else float(r)


class Reference:
    """One node of an issue tree, grown recursively; `kind` is proxy, correlation or skew."""

    def __init__(self, kind, x, y, cfg, mask=None, depth=0, min_samples=2, max_depth=-1, name="", grow=True):
        self.kind, self.x, self.y, self.cfg = kind, x, y, cfg
        self.mask = np.ones(len(x), bool) if mask is None else mask
        self.depth, self.min_samples, self.max_depth, self.name = depth, min_samples, max_depth, name
        self.n = int(self.mask.sum())
        self.xm, self.ym = x[self.mask], y[self.mask]
        self.children = []
        self.score = self.node_score()
        if grow:
            self.grow()

    # scores
    def feature(self):
        f = self.cfg.get("score_feature")
        return list(self.x.columns).index(f) if f in list(self.x.columns) else -1

    def side(self, rows, columns):
        """Score of the node's rows selected by `rows` (a mask over the node's rows)."""
        xm, ym, cfg = self.xm, self.ym, self.cfg
        f = self.feature()
        if self.kind == "proxy":
            score = lambda c: abs(corr(xm.iloc[:, c][rows], ym[rows]))
        elif self.kind == "correlation":
            prot = xm[cfg["protected"]].to_numpy()
            pr, up = rows & (prot == cfg["privileged"]), rows & (prot == cfg["unprivileged"])
            score = lambda c: abs(corr(xm.iloc[:, c][pr], ym[pr]) - corr(xm.iloc[:, c][up], ym[up]))
        else:
            prot = xm[cfg["protected"]].to_numpy()
            pos = ym == cfg["positive_class"]
            pr, up = rows & (prot == cfg["privileged"]), rows & (prot == cfg["unprivileged"])
            rate = lambda g: (g & pos).sum() / g.sum() if g.sum() else 0.0
            return abs(rate(up) - rate(pr))
        return score(f) if f >= 0 else max(score(c) for c in columns)

    def all_columns(self, but=None):
        return [c for c in range(self.x.shape[1]) if c != but]

    def node_score(self):
        everything = np.ones(self.n, bool)
        if self.kind == "correlation":
            return self.side(everything, self.all_columns(list(self.x.columns).index(self.cfg["protected"])))
        return self.side(everything, self.all_columns())

    def split_columns(self, col):
        if self.kind == "correlation":
            return self.all_columns(list(self.x.columns).index(self.cfg["protected"]))
        return self.all_columns(col)

    def categorical_score(self, col):
        values = self.xm.iloc[:, col].to_numpy()
        return max([0.0] + [self.side(values == v, self.split_columns(col)) for v in pd.unique(values)])

    def continuous_score(self, v, col):
        values = self.xm.iloc[:, col].to_numpy()
        sides = [values <= v, values > v]
        if self.kind != "skew" and min(s.sum() for s in sides) < 2:
            return 0.0
        columns = self.split_columns(col) if self.kind == "correlation" else self.all_columns()
        return max([0.0] + [self.side(s, columns) for s in sides])

    # search and growth
    def best_split(self):
        best = (-math.inf, None, [])
        cfg = self.cfg
        for col, name in enumerate(self.x.columns):
            if name in (cfg["protected"], cfg.get("score_feature")):
                continue
            values = self.xm.iloc[:, col].to_numpy()
            if name in cfg["categorical"]:
                distinct = list(pd.unique(values))
                if len(distinct) > 1:
                    score = self.categorical_score(col)
                    if score > best[0]:
                        best = (score, col, distinct)
            elif name in cfg["continuous"]:
                if len(pd.unique(values)) <= 1:
                    continue
                step = max(self.min_samples / self.n, 0.01)
                positions = [i * step for i in range(1, math.floor(1 / step))]
                present = values[pd.notna(values)]  # rows with a missing value go to neither side
                cuts = np.unique(np.quantile(present, positions)) if positions else []
                if len(cuts) == 0:
                    cuts = [np.median(present)]
                for v in cuts:
                    score = self.continuous_score(v, col)
                    if score > best[0]:
                        best = (score, col, [v])
        return best

    def isleaf(self):
        return self.n < self.min_samples or self.score > self.cfg["threshold"]

    def grow(self):
        if self.isleaf():
            return
        score, col, items = self.best_split()
        stop = ((self.min_samples > 0 and self.n < self.min_samples)
                or (self.max_depth > 0 and self.depth >= self.max_depth) or self.score == math.inf)
        if stop or score == 0.0 or col is None:
            return
        column = self.x.iloc[:, col].to_numpy()
        label = self.x.columns[col]
        tests = ([("<=", np.less_equal), (">", np.greater)] if len(items) == 1 else [("=", np.equal)] * len(items))
        for (symbol, test), v in zip(tests, items * 2 if len(items) == 1 else items):
            mask = self.mask & test(column, v)
            condition = f"'{label}' {symbol} {v!s}"  # str(), as NumPy scalars print
            name = f"{self.name} and {condition}" if self.name else condition
            n = int(mask.sum())
            self.children.append(Reference(self.kind, self.x, self.y, self.cfg, mask, self.depth + 1,
                                           self.min_samples, self.max_depth, name,
                                           grow=n >= self.min_samples and n != self.n))

    def segments(self):
        if self.score > self.cfg["threshold"] and self.n >= self.min_samples:
            return {self.name or "all": self.mask}
        found = {}
        for child in self.children:
            found.update(child.segments())
        return found


def walk(node):
    yield node
    for child in node.children:
        yield from walk(child)


def random_frame(seed, rows=80):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({
        "c1": np.round(rng.normal(size=rows), 1),
        "k": rng.integers(0, 3, rows).astype(float),
        "c2": rng.integers(0, 6, rows).astype(float),          # many ties
        "p": rng.integers(0, 2, rows),
    })
    x.loc[rng.random(rows) < 0.08, "c1"] = np.nan
    x.loc[rng.random(rows) < 0.05, "k"] = np.nan
    y = ((x["c1"].fillna(0) + 0.8 * x["p"] * (x["k"] == 1) + rng.normal(scale=0.7, size=rows)) > 0.3).astype(int)
    return x, y.to_numpy()


TREES = {"proxy": ProxyIssueDecisionTree, "correlation": CorrelationIssueDecisionTree,
         "skew": SkewIssueDecisionTree}


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("kind, score_feature, threshold, max_depth", [
    ("proxy", "c1", 0.3, 3),
    ("proxy", None, 0.5, 3),
    ("correlation", "c1", 0.6, 3),
    ("correlation", None, 0.9, 2),
    ("skew", None, 0.4, -1),
])
def test_trees_agree_with_the_reference(seed, kind, score_feature, threshold, max_depth):
    x, y = random_frame(seed)
    if kind == "proxy" and score_feature:
        y = x["p"].to_numpy()                    # as the library builds it: the protected values as y
    cfg = dict(categorical=["k"], continuous=["c1", "c2"], protected="p", privileged=1, unprivileged=0,
               positive_class=1, negative_class=0, threshold=threshold, score_feature=score_feature)
    tree = TREES[kind](x, y, min_samples=6, max_depth=max_depth, **cfg)
    assert_agrees(tree, Reference(kind, x, y, cfg, min_samples=6, max_depth=max_depth))


def assert_agrees(tree, reference):
    """The same nodes in the same order, masks, scores and segments."""
    nodes, expected = list(walk(tree)), list(walk(reference))
    assert [n.segment_name for n in nodes] == [r.name for r in expected]
    for node, ref in zip(nodes, expected):
        assert node.score == ref.score, node.segment_name
        assert node.mask.tolist() == ref.mask.tolist()
    segments, ref_segments = tree.get_segments(), reference.segments()
    assert list(segments) == list(ref_segments)
    assert all(segments[k].tolist() == ref_segments[k].tolist() for k in segments)
    return nodes


def tiny_frame(seed, rows=24):
    """Few rows of few levels: correlations of exactly +-1 and near-ties are everywhere."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": rng.integers(0, 3, rows).astype(float), "b": rng.integers(0, 4, rows).astype(float),
                      "k": rng.integers(0, 2, rows), "p": rng.integers(0, 2, rows)})
    return x, rng.integers(0, 2, rows)


def test_small_trees_break_ties_on_numpys_own_coefficients():
    # Scores and tie-breaks follow numpy.corrcoef's values to the bit, so many small random
    # trees name exactly the reference's segments.
    cfg = dict(categorical=["k"], continuous=["a", "b"], protected="p", privileged=1, unprivileged=0,
               positive_class=1, negative_class=0, threshold=0.95, score_feature=None)
    for seed in range(100):
        x, y = tiny_frame(seed)
        for kind in ("proxy", "correlation"):
            assert_agrees(TREES[kind](x, y, min_samples=4, max_depth=3, **cfg),
                          Reference(kind, x, y, cfg, min_samples=4, max_depth=3))


def wide_frame(seed, rows):
    """More rows and column kinds than random_frame: integer and float32 columns, a text column,
    a column repeating another (equal scores: the earlier column wins) and a categorical column
    that cuts the rows as a threshold on another does."""
    x, y = random_frame(seed, rows)
    rng = np.random.default_rng(seed + 100)
    x.insert(1, "c1_again", x["c1"])
    x["i"] = rng.integers(-40, 40, rows)
    x["f32"] = rng.normal(size=rows).astype(np.float32)
    x["above"] = (x["c2"] > 2).astype(int)
    x["t"] = pd.Series(np.array(["u", "v", "w"], dtype=object)[rng.integers(0, 3, rows)], dtype="str")
    y = ((x["c1"].fillna(0) + 0.3 * x["i"] / 40 + 0.8 * x["p"] * (x["t"] == "v") + rng.normal(scale=0.7, size=rows))
         > 0.3).astype(int).to_numpy()
    return x, y


WIDE_ROLES = dict(categorical=["k", "above", "t"], continuous=["c1", "c1_again", "c2", "i", "f32"])


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("kind, score_feature, threshold, max_depth", [
    ("proxy", "f32", 0.3, 3),
    ("proxy", None, 0.7, 3),
    ("correlation", "i", 0.4, 3),
    ("correlation", None, 0.9, 2),
    ("skew", None, 0.3, -1),
])
def test_trees_agree_with_the_reference_on_bigger_frames(seed, kind, score_feature, threshold, max_depth):
    x, y = wide_frame(seed, 1500)
    if score_feature is None and kind != "skew":
        x = x.drop(columns="t")                  # every column is scored: the text column cannot be
    if kind == "proxy" and score_feature:
        y = x["p"].to_numpy()
    roles = {key: [c for c in names if c in x] for key, names in WIDE_ROLES.items()}
    cfg = dict(**roles, protected="p", privileged=1, unprivileged=0, positive_class=1, negative_class=0,
               threshold=threshold, score_feature=score_feature)
    tree = TREES[kind](x, y, min_samples=40, max_depth=max_depth, **cfg)
    assert len(assert_agrees(tree, Reference(kind, x, y, cfg, min_samples=40, max_depth=max_depth))) > 3


# --- the engine's search against the scorers it stands in for ----------------------------------


def calling_the_scorers(cls):
    """A subclass whose split search calls its scorer methods, one by one, as they are defined."""
    class Called(cls):
        def score_split_categorical(self, split_col_idx):
            return super().score_split_categorical(split_col_idx)
    return Called


def odd_frame(seed, rows=700):
    """Columns whose cut points and coefficients are easy to get wrong: integer columns whose
    differences wrap in their own width, infinities, -0.0, values far from zero against their
    spread, pandas' own types and missing values in a text column."""
    rng = np.random.default_rng(seed)
    p = rng.integers(0, 2, rows)
    base = rng.normal(size=rows)
    zero_or_not = np.where(rng.random(rows) < 0.3, -0.0, np.round(base, 1))
    x = pd.DataFrame({
        "i8": rng.choice(np.array([-100, -90, 95, 100], dtype=np.int8), rows),
        "i32": rng.choice(np.array([-2 * 10**9, 0, 2 * 10**9], dtype=np.int32), rows),
        "u8": rng.integers(0, 256, rows).astype(np.uint8),
        "i64": rng.integers(-2**52, 2**52, rows),
        "ids": 2**60 + rng.integers(0, 3, rows),  # distinct integers that are one double
        "inf": np.where(rng.random(rows) < 0.05, np.inf, base),
        "z": zero_or_not,
        "z_codes": zero_or_not,
        "far": 1e9 + 1e-3 * base + 1e-3 * p,
        "b": rng.random(rows) < 0.3,
        "cat": pd.Categorical(rng.choice(["lo", "mid", "hi"], rows)),
        "obj": pd.Series(np.array(["a", "b", None, np.nan], dtype=object)[rng.integers(0, 4, rows)], dtype=object),
        "p": p,
    })
    y = ((base + 0.6 * p * x["b"] + rng.normal(size=rows)) > 0.4).astype(int).to_numpy()
    return x, y


ODD_ROLES = dict(categorical=["b", "cat", "obj", "z_codes", "ids"], continuous=["i8", "i32", "u8", "i64", "inf", "far", "z"])


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG)

    def take():
        messages = [r.getMessage() for r in caplog.records if r.name == "root"]
        caplog.clear()
        return messages
    return take


@pytest.mark.parametrize("seed, rows, min_samples", [(0, 700, 30), (1, 700, 30), (2, 60, 2)])  # 60 rows: 99 cuts
@pytest.mark.parametrize("kind, score_feature, threshold", [
    ("proxy", "far", 0.6), ("proxy", "inf", 0.25), ("correlation", "i8", 0.7), ("correlation", "far", 0.25),
    ("skew", None, 0.25),
])
def test_the_engine_search_and_the_called_scorers_agree(seed, rows, min_samples, kind, score_feature, threshold,
                                                       records):
    x, y = odd_frame(seed, rows)
    target = x["p"].to_numpy() if kind == "proxy" else y
    cfg = dict(**ODD_ROLES, protected="p", privileged=1, unprivileged=0, positive_class=1, negative_class=0,
               threshold=threshold, score_feature=score_feature)
    trees, logs = [], []
    for cls in (TREES[kind], calling_the_scorers(TREES[kind])):
        trees.append(cls(x, target, min_samples=min_samples, max_depth=3, **cfg))
        logs.append(records())
    fast, called = (list(walk(t)) for t in trees)
    assert len(fast) > 1
    assert [n.segment_name for n in fast] == [n.segment_name for n in called]
    for a, b in zip(fast, called):
        assert (a.score, a.split_column) == (b.score, b.split_column), a.segment_name
        assert [repr(v) for v in a.split_items] == [repr(v) for v in b.split_items]
        assert a.mask.tolist() == b.mask.tolist()
    # the same records, cut points printed as NumPy computes them included
    assert logs[0] == logs[1]
    assert any(" split values =  " in m for m in logs[0])


@pytest.mark.parametrize("kind", ["proxy", "correlation"])
def test_the_engine_search_agrees_without_a_score_feature(kind, records):
    x, y = odd_frame(5)
    x = x.drop(columns=["cat", "obj", "b", "ids"])      # every column is scored: numbers only
    cfg = dict(categorical=["z_codes"], continuous=["i8", "i32", "u8", "i64", "inf", "far", "z"], protected="p",
               privileged=1, unprivileged=0, positive_class=1, negative_class=0, threshold=0.3)
    trees, logs = [], []
    for cls in (TREES[kind], calling_the_scorers(TREES[kind])):
        trees.append(cls(x, y, min_samples=30, max_depth=2, **cfg))
        logs.append(records())
    assert [(n.segment_name, n.score) for n in walk(trees[0])] == [(n.segment_name, n.score) for n in walk(trees[1])]
    assert logs[0] == logs[1]


def test_equal_scores_go_to_the_earlier_column_and_the_lower_cut():
    x, y = wide_frame(1, 600)
    cfg = dict(categorical=[], continuous=["c1", "c1_again"], protected="p", privileged=1, unprivileged=0,
               positive_class=1, negative_class=0, threshold=0.9)
    x = x[["c1", "c1_again", "p"]].fillna(0.0)
    node = SkewIssueDecisionTree(x, y, min_samples=20, build=False, **cfg)
    score, column, items = node.find_best_split()
    assert column == 0
    step = 20 / 600
    cuts = np.unique(np.quantile(x["c1"], [i * step for i in range(1, math.floor(1 / step))]))
    best = max(node.score_split_continuous(v, 0) for v in cuts)
    assert score == best and items == [min(v for v in cuts if node.score_split_continuous(v, 0) == best)]


@pytest.mark.parametrize("kind, method", [
    ("proxy", "score_split_continuous"), ("proxy", "score_split_categorical"),
    ("correlation", "corr_diff_abs"), ("correlation", "score_split_continuous"),
    ("skew", "_score_masked_segment"), ("skew", "score_split_categorical"),
])
def test_a_replaced_scorer_is_called(kind, method):
    calls = []

    def replaced(self, *args):
        calls.append(args)
        return getattr(TREES[kind], method)(self, *args)

    x, y = random_frame(2, 300)
    cfg = dict(categorical=["k"], continuous=["c1", "c2"], protected="p", privileged=1, unprivileged=0,
               positive_class=1, negative_class=0, threshold=0.9, score_feature="c1" if kind != "skew" else None)
    mine = type("Mine", (TREES[kind],), {method: replaced})
    tree = mine(x, y, min_samples=10, max_depth=2, **cfg)
    plain = TREES[kind](x, y, min_samples=10, max_depth=2, **cfg)
    assert calls
    assert [(n.segment_name, n.score) for n in walk(tree)] == [(n.segment_name, n.score) for n in walk(plain)]


def test_a_replaced_scorer_decides_the_split():
    x, y = random_frame(4, 300)
    cfg = dict(categorical=["k"], continuous=["c1", "c2"], protected="p", privileged=1, unprivileged=0,
               positive_class=1, negative_class=0, threshold=0.9)

    class PrefersC2(SkewIssueDecisionTree):
        def score_split_continuous(self, split_value, split_col_idx):
            return 0.5 if self.x.columns[split_col_idx] == "c2" else 0.0

        def score_split_categorical(self, split_col_idx):
            return 0.0

    node = PrefersC2(x, y, min_samples=10, build=False, **cfg)
    score, column, items = node.find_best_split()
    assert (score, column, items) == (0.5, 2, [x["c2"].min()])
    # a scorer set on the instance is called as well
    node.score_split_categorical = lambda split_col_idx: 7.0
    assert node.find_best_split()[:2] == (7.0, 1)


@pytest.mark.parametrize("kind", sorted(TREES))
def test_records_are_built_only_while_debug_records_are_taken(kind, caplog):
    shown = []

    class Label(str):
        def __str__(self):
            shown.append(self)
            return str.__str__(self)

    x, y = random_frame(1, 200)
    # An index of objects: with pyarrow installed pandas would store texts as Arrow texts, without the subclass.
    x.columns = pd.Index([Label(c) for c in x.columns], dtype=object)
    node = TREES[kind](x, y, min_samples=10, build=False, categorical=["k"], continuous=["c1", "c2"],
                       protected="p", privileged=1, unprivileged=0, positive_class=1, negative_class=0,
                       score_feature="c2" if kind != "skew" else None)
    caplog.set_level(logging.INFO)
    quiet = node.find_best_split()
    assert (shown, caplog.records) == ([], [])
    caplog.set_level(logging.DEBUG)
    assert repr(node.find_best_split()) == repr(quiet)
    assert shown and caplog.records


# --- the scorers' own rules and records -------------------------------------------------------


def small(kind, **cfg):
    x = pd.DataFrame({"d": [7.0, 7.0, 7.0, 7.0], "c": [1.0, 2.0, 3.0, 4.0], "p": [1, 1, 0, 0]})
    y = np.array([1, 2, 5, 5])
    return TREES[kind](x, y, build=False, categorical=["d"], continuous=["c"], protected="p", privileged=1,
                       unprivileged=0, positive_class=5, negative_class=1, **cfg)


def test_proxy_split_scores_through_the_split_column(caplog):
    caplog.set_level(logging.DEBUG)
    node = small("proxy")
    assert node.score_split_continuous(2.0, 1) == pytest.approx(1.0)
    assert node.score_split_continuous(1.0, 1) == 0.0
    assert [r.getMessage() for r in caplog.records] == ["LHS Split count = 2, RHS Split count = 2",
                                                        "LHS Split count = 1, RHS Split count = 3"]
    assert node.score_segment(1, [True, True, False, False]) == pytest.approx(1.0)
    assert node.score_segment(1, [True, False, False, False]) == 0.0


def test_correlation_records_and_the_protected_column(caplog):
    caplog.set_level(logging.DEBUG)
    node = small("correlation", score_feature="c")
    node.score_split_categorical(0)
    node.score_split_continuous(1.0, 1)           # one row on the left: no record
    assert [r.getMessage() for r in caplog.records] == ["Scoring for feature c with index 1"]
    assert node.score_segment(2, np.ones(4, bool)) == 0.0
    assert node.corr_diff_abs(np.array([True, True, False, False]), np.zeros(4, bool), 1) == pytest.approx(1.0)


def test_skew_scores_and_records(caplog):
    caplog.set_level(logging.DEBUG)
    node = small("skew")
    # privileged rows (p=1) are never favourable (y=5), unprivileged rows always are
    assert node.score == 1.0 and node.score_segment(5, node.mask) == node.score_segment(0, node.mask)
    assert node._score_masked_segment(np.array([True, False, True, False])) == 1.0
    assert node.score_split_continuous(2.5, 1) == 1.0
    # the lower side holds privileged rows only: both its rates are 0.0
    assert [r.getMessage() for r in caplog.records] == [
        "Scoring for split at feature c at value 2.5 is 0.0", "Scoring for split at feature c at value 2.5 is 1.0"]


@pytest.mark.parametrize("kind, method", [
    ("skew", "score_segment"), ("skew", "_score_masked_segment"), ("correlation", "score_segment"),
])
def test_a_segment_of_the_wrong_length_fails(kind, method):
    node = small(kind)
    score = (lambda segment: node.score_segment(0, segment)) if method == "score_segment" else node._score_masked_segment
    for segment in [[True] * 6, np.ones(1000, bool), [True, False]]:
        with pytest.raises((ValueError, IndexError)):
            score(segment)
    # one entry stands for every row, as NumPy broadcasts it
    assert score([True]) == score([True] * 4)
    assert score(np.array([False])) == 0.0


def test_a_table_without_a_scored_column_fails():
    x = pd.DataFrame({"p": [0, 1, 0, 1]})
    with pytest.raises(ValueError):
        CorrelationIssueDecisionTree(x, np.array([0, 1, 1, 0]), protected="p", privileged=1, unprivileged=0)


def test_the_issue_trees_grow_their_own_subclasses():
    class Mine(SkewIssueDecisionTree):
        pass

    x, y = random_frame(3)
    tree = Mine(x, y, min_samples=6, categorical=["k"], continuous=["c1", "c2"], protected="p", privileged=1,
                unprivileged=0, positive_class=1, negative_class=0, threshold=0.4)
    assert tree.children and all(type(n) is Mine for n in walk(tree))


# --- missing values, labels that are not texts, and clear errors --------------------------------

MISSING_CFG = dict(protected="p", privileged=1, unprivileged=0, positive_class=1, negative_class=0, threshold=0.99)


def test_a_continuous_column_with_missing_values_is_cut_at_the_values_present():
    x = pd.DataFrame({"c": [1.0, 2.0, np.nan, 3.0, 4.0, 5.0, 6.0, np.nan], "p": [1, 0, 1, 0, 1, 0, 1, 0]})
    y = np.array([0, 0, 1, 0, 1, 1, 1, 0])
    node = SkewIssueDecisionTree(x, y, build=False, min_samples=4, continuous=["c"], categorical=[], **MISSING_CFG)
    score, col, items = node.find_best_split()
    assert col == 0 and len(items) == 1 and not math.isnan(items[0])
    tree = SkewIssueDecisionTree(x, y, min_samples=2, max_depth=1, continuous=["c"], categorical=[], **MISSING_CFG)
    lower, upper = (child.mask for child in tree.children)
    assert not (lower | upper)[[2, 7]].any() and (lower | upper).sum() == 6  # missing rows go to neither side


def test_a_categorical_column_missing_from_a_whole_node_and_its_encoded_missing_code():
    from sklearn.preprocessing import LabelEncoder

    rng = np.random.default_rng(0)
    c = rng.normal(size=400)
    p = rng.integers(0, 2, 400)
    # "k" is missing wherever c > 0, so a node of those rows holds none of its values
    x = pd.DataFrame({"c": c, "k": np.where(c > 0, np.nan, rng.integers(0, 2, 400).astype(float)), "p": p})
    y = ((c > 0) & (p == 1)).astype(int)
    cfg = dict(MISSING_CFG, categorical=["k"], continuous=["c"],
               encoders={"k": LabelEncoder().fit(["female", "male"])})
    for cls in (CorrelationIssueDecisionTree, SkewIssueDecisionTree):
        tree = cls(x, y, min_samples=10, max_depth=3, **cfg)
        assert len(list(walk(tree))) > 1
    # a split on the encoded column itself: its missing code shows as missing
    x = pd.DataFrame({"k": [0, 0, 0, 0, 1, 1, 1, 1, np.nan, np.nan, np.nan, np.nan], "p": [1, 0] * 6})
    y = np.array([0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0])
    node = SkewIssueDecisionTree(x, y, min_samples=2, max_depth=1, **dict(cfg, continuous=["p"]))
    assert [child.segment_name for child in node.children] == ["'k' = female", "'k' = male", "'k' = nan"]


def test_integer_column_labels_take_guessed_roles():
    rng = np.random.default_rng(1)
    x = pd.DataFrame({0: rng.normal(size=300), 1: rng.integers(0, 3, 300), 2: rng.integers(0, 2, 300)})
    y = ((x[0] + x[2] * (x[1] == 1)) > 0.5).astype(int).to_numpy()
    tree = SkewIssueDecisionTree(x, y, min_samples=20, **dict(MISSING_CFG, protected=2, threshold=0.9))
    assert tree.continuous == [0, 1, 2] and tree.children
    assert all(child.segment_name.startswith(("'0' ", "'1' ")) for child in tree.children)


def duplicated(x, label):
    x = x.copy()
    x.columns = [label if c in ("a", label) else c for c in x.columns]
    return x


@pytest.mark.parametrize("kind, make_x, kwargs, error, text", [
    ("correlation", lambda x: duplicated(x, "p"), {}, ValueError, "protected 'p' names more than one column of x"),
    ("skew", lambda x: duplicated(x, "p"), {}, ValueError, "protected 'p' names more than one column of x"),
    ("proxy", lambda x: duplicated(x, "b"), dict(score_feature="b"), ValueError,
     "score_feature 'b' names more than one column of x"),
    ("correlation", lambda x: duplicated(x, "b"), dict(score_feature="b"), ValueError,
     "score_feature 'b' names more than one column of x"),
    ("skew", lambda x: x, dict(min_samples=float("nan")), ValueError, "min_samples must not be nan"),
    ("proxy", lambda x: x, dict(min_samples=np.array([5])), TypeError,
     "min_samples must be a real number, not 'numpy.ndarray'"),
    ("correlation", lambda x: x, dict(min_samples=-10 ** 400), ValueError, "min_samples is out of range"),
])
def test_bad_tree_arguments_raise_errors_that_name_them(kind, make_x, kwargs, error, text):
    rng = np.random.default_rng(2)
    x = pd.DataFrame({"a": rng.normal(size=60), "b": rng.integers(0, 3, 60).astype(float), "p": rng.integers(0, 2, 60)})
    y = rng.integers(0, 2, 60)
    cfg = dict(categorical=["b"], continuous=["a"], protected="p", privileged=1, unprivileged=0, positive_class=1,
               negative_class=0, min_samples=5)
    with pytest.raises(error) as raised:
        TREES[kind](make_x(x), y, **{**cfg, **kwargs})
    assert str(raised.value) == text


# --- inputs in the other byte order or read-only -------------------------------------------------

def big_endian(values):
    return values.astype(values.dtype.newbyteorder(">"))


def read_only(values):
    values = np.array(values)
    values.flags.writeable = False
    return values


# How the table and the labels are handed over; every one grows the tree the native arrays grow.
HANDED_OVER = {
    "labels in the other byte order": lambda x, y: (x, big_endian(y)),
    "columns in the other byte order": lambda x, y: (x.astype({c: big_endian(x[c]).dtype for c in x}), y),
    "labels as a pandas Series": lambda x, y: (x, pd.Series(y)),
    "labels as a read-only array": lambda x, y: (x, read_only(y)),
    "a Series in the other byte order": lambda x, y: (x, pd.Series(big_endian(y))),
}


@pytest.mark.parametrize("kind", TREES)
@pytest.mark.parametrize("handed_over", HANDED_OVER)
def test_labels_and_columns_are_read_in_any_byte_order_and_without_writing(kind, handed_over):
    x, y = random_frame(0, rows=120)
    if kind == "proxy":
        y = x["p"].to_numpy()
    cfg = dict(categorical=["k"], continuous=["c1", "c2"], protected="p", privileged=1, unprivileged=0,
               positive_class=1, negative_class=0, threshold=0.3, score_feature="c1" if kind == "proxy" else None)
    expected = list(walk(TREES[kind](x, y, min_samples=6, max_depth=3, **cfg)))
    given_x, given_y = HANDED_OVER[handed_over](x, y)
    nodes = list(walk(TREES[kind](given_x, given_y, min_samples=6, max_depth=3, **cfg)))
    assert len(expected) > 1
    assert [(n.segment_name, n.score, n.mask.tolist()) for n in nodes] == \
        [(n.segment_name, n.score, n.mask.tolist()) for n in expected]


@pytest.mark.parametrize("kind", TREES)
@pytest.mark.parametrize("handed_over", HANDED_OVER)
def test_settings_are_inferred_from_data_in_any_byte_order(kind, handed_over):
    # with the defaults the tree infers its column roles, protected column, groups and labels from
    # the data, and reads it in the machine's byte order for that too
    x, y = random_frame(1, rows=120)
    x = x[["p", "c1", "k", "c2"]]  # the first column is the protected one
    depth = {} if kind == "skew" else {"max_depth": 2}
    expected = TREES[kind](x, y, min_samples=20, **depth)
    tree = TREES[kind](*HANDED_OVER[handed_over](x, y), min_samples=20, **depth)
    settings = lambda t: ({k: t.config[k] for k in ("protected", "privileged", "unprivileged", "positive_class",
                                                     "negative_class")},
                          set(t.config["categorical"]), set(t.config["continuous"]))
    assert settings(tree) == settings(expected)
    assert len(expected.children) > 1
    assert [(n.segment_name, n.score, n.mask.tolist()) for n in walk(tree)] == \
        [(n.segment_name, n.score, n.mask.tolist()) for n in walk(expected)]


# Row positions a grown node may be left holding, and the reads of its rows.
BAD_POSITIONS = {
    "None": None,
    "a text": "rows",
    "a number": 3,
    "an object": object(),
    "texts": np.array(["1", "2"]),
    "fractions": np.array([1.0, 2.5]),
    "booleans": np.array([True, False, True]),
    "two dimensions": np.array([[1, 2]]),
    "a negative position": np.array([-1, 2]),
    "past the last row": np.array([2, 120]),
    "a row twice": np.array([4, 2, 4]),
}
READS = {
    "mask": lambda node: node.mask,
    "x_mask": lambda node: node.x_mask,
    "y_mask": lambda node: node.y_mask,
    "calculate_score": lambda node: node.calculate_score(),
    "find_best_split": lambda node: node.find_best_split(),
    "get_segments": lambda node: (setattr(node, "threshold", -1.0), node.get_segments()),  # a segment
    "build_decision_tree": lambda node: node.build_decision_tree(),
    "a pickled copy's mask": lambda node: pickle.loads(pickle.dumps(node)).mask,
}


@pytest.mark.parametrize("kind", TREES)
@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("bad", BAD_POSITIONS)
def test_row_positions_that_are_no_rows_of_the_table_are_refused_clearly(kind, read, bad):
    x, y = random_frame(0, rows=120)
    if kind == "proxy":
        y = x["p"].to_numpy()
    cfg = dict(categorical=["k"], continuous=["c1", "c2"], protected="p", privileged=1, unprivileged=0,
               positive_class=1, negative_class=0, threshold=0.3, score_feature="c1" if kind == "proxy" else None)
    node = next(n for n in walk(TREES[kind](x, y, min_samples=6, max_depth=3, **cfg)) if n.depth and n.children)
    assert "mask" not in vars(node)
    node._rows = BAD_POSITIONS[bad]
    with pytest.raises(ValueError, match="^the node's row positions do not fit its table$"):
        READS[read](node)


def test_trees_grown_in_two_threads_at_once_are_the_tree_grown_alone():
    # each growth reorders an order of its own, and a reader of a node's rows (the other thread
    # reading masks meanwhile) sees them whole
    rng = np.random.default_rng(3)
    rows = 20_000  # large enough that the growths leave the interpreter lock to each other
    x = pd.DataFrame({"a": rng.random(rows), "b": rng.random(rows), "p": rng.integers(0, 2, rows)})
    y = (rng.random(rows) < np.clip(0.5 + (x["a"] - 0.5) * (2 * x["p"] - 1), 0, 1)).astype(int).to_numpy()
    cfg = dict(min_samples=200, categorical=[], continuous=["a", "b"], threshold=0.2, protected="p",
               privileged=1, unprivileged=0, positive_class=1, negative_class=0)
    fields = lambda tree: [(n.segment_name, n.number_of_samples, n.mask.tolist()) for n in walk(tree)]
    expected = fields(SkewIssueDecisionTree(x, y, **cfg))
    results, errors = run_together(2, lambda: fields(SkewIssueDecisionTree(x, y, **cfg)))
    assert errors == [] and results == [expected, expected]
    assert max(name.count(" and ") for name, _, _ in expected) > 5


class GrowsATree(logging.Handler):
    """On the first record of each split search, grows a tree of its own."""

    def __init__(self, grow):
        super().__init__(logging.DEBUG)
        self.grow, self.busy, self.grown = grow, False, 0

    def emit(self, record):
        if self.busy or not record.getMessage().startswith("Testing split"):
            return
        self.busy = True
        try:
            self.grow()
            self.grown += 1
        finally:
            self.busy = False


@pytest.mark.parametrize("kind", TREES)
def test_a_tree_grown_by_a_debug_handler_leaves_the_search_that_called_it_whole(kind, caplog):
    # the handler's tree is prepared by the same thread while the search reads its own node
    caplog.set_level(logging.DEBUG)
    x, y = skewed_frame(rows=3000)
    cfg = dict(categorical=[], continuous=["a", "b"], protected="p", privileged=1, unprivileged=0,
               positive_class=1, negative_class=0, threshold=2.0, min_samples=100, max_depth=3,
               score_feature=None if kind == "skew" else "a")
    fields = lambda tree: [(n.segment_name, n.score, n.mask.tolist()) for n in walk(tree)]
    expected = fields(TREES[kind](x, y, **cfg))
    assert len(expected) > 3
    handler = GrowsATree(lambda: TREES[kind](x.copy(), y.copy(), **cfg))
    logging.getLogger().addHandler(handler)
    try:
        grown = fields(TREES[kind](x, y, **cfg))
    finally:
        logging.getLogger().removeHandler(handler)
    assert handler.grown > 1 and grown == expected


# --- a subclass that changes what the growth reads -----------------------------------------------

def skewed_frame(rows=400):
    rng = np.random.default_rng(0)
    x = pd.DataFrame({"a": rng.random(rows), "b": rng.random(rows), "p": rng.integers(0, 2, rows)})
    y = (rng.random(rows) < np.clip(0.5 + (x["a"] - 0.5) * (2 * x["p"] - 1), 0, 1)).astype(int).to_numpy()
    return x, y


def shortens_x_after_the_search(base, in_place):
    class Shortens(base):
        def find_best_split(self):
            best = super().find_best_split()
            if self.depth >= 1:  # a node that took its rows from the growth
                dropped = self.x.index[len(self.x) // 3:]
                if in_place:
                    self.x.drop(dropped, inplace=True)
                else:
                    self.x = self.x.drop(dropped)  # new arrays, not a view of the first rows
            return best
    return Shortens


def unlocks_and_overwrites_the_order(base):
    class Overwrites(base):
        def find_best_split(self):
            best = super().find_best_split()
            if "_rows" in vars(self):
                order = self._rows.base
                order.setflags(write=True)
                order[:] = 10 ** 9
            return best
    return Overwrites


def resizes_its_mask_beside_a_shorter_table(base):
    class Resizes(base):
        """Each child's rows become a table of their own, the handed mask resized to cover it."""

        def __init__(self, x, y, mask=np.array([]), **kwargs):
            if len(mask):
                rows = np.flatnonzero(mask)
                mask.resize(len(rows), refcheck=False)
                mask[:] = True
                x, y = x.iloc[rows], y[rows]
            super().__init__(x, y, mask=mask, **kwargs)
    return Resizes


def resizes_y_before_the_score(base):
    class ResizesY(base):
        def calculate_score(self):
            if self.depth >= 1 and len(self.y) > 100:  # y is the tree's: read for the root already
                self.y.resize(len(self.y) // 3, refcheck=False)
            return super().calculate_score()
    return ResizesY


def resizes_the_roots_mask_before_the_search(base):
    class ResizesMask(base):
        def find_best_split(self):
            if self.depth == 0:  # the root holds its mask, read for its score already
                self.mask.resize(len(self.mask) // 2, refcheck=False)
            return super().find_best_split()
    return ResizesMask


# Each may end in an error that says what is wrong, or grow on what the node then holds: never
# in a read outside an array (the sanitizer build shows those).
HOSTILE = {
    "x shortened after the search": (lambda base: shortens_x_after_the_search(base, False),
                                     ValueError, "^the node's row positions do not fit its table$"),
    "x shortened in place after the search": (lambda base: shortens_x_after_the_search(base, True),
                                              ValueError, "^the node's row positions do not fit its table$"),
    # the order's memory is no array's: NumPy refuses to make it writable
    "the shared order unlocked and overwritten": (unlocks_and_overwrites_the_order, ValueError, "WRITEABLE"),
    "the handed mask resized beside a shorter table": (resizes_its_mask_beside_a_shorter_table, None, None),
    "y resized in place before a score": (resizes_y_before_the_score, (IndexError, ValueError), None),
    "the root's mask resized in place before the search": (resizes_the_roots_mask_before_the_search,
                                                           (ValueError, IndexError), None),
}


@pytest.mark.filterwarnings("ignore:.*inplace")
@pytest.mark.parametrize("kind", TREES)
@pytest.mark.parametrize("hostile", HOSTILE)
def test_a_subclass_changing_what_the_growth_reads_gets_a_clear_error(kind, hostile):
    make, error, text = HOSTILE[hostile]
    x, y = skewed_frame()
    # a threshold above every score: the trees grow until min_samples stops them
    cfg = dict(categorical=[], continuous=["a", "b"], protected="p", privileged=1, unprivileged=0,
               positive_class=1, negative_class=0, threshold=2.0, score_feature="a" if kind == "proxy" else None)
    cls = make(TREES[kind])
    if error is None:
        # the constructor passes on a mask that no longer holds the rows it was handed
        tree = cls(x, y.copy(), min_samples=10, **cfg)
        # each child holds the mask its constructor passed on, over its own shorter table
        assert tree.children and all(len(c.mask) == len(c.x) < len(x) for c in tree.children)
        return
    with pytest.raises(error, match=text):
        cls(x, y.copy(), min_samples=10, **cfg)
