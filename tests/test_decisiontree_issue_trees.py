"""The three issue trees against a plain reference written from their definitions."""
import logging
import math

import numpy as np
import pandas as pd
import pytest

from zorv_core import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree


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
                cuts = np.unique(np.quantile(values, positions)) if positions else []
                if len(cuts) == 0:
                    cuts = [np.median(values)]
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
            condition = f"'{label}' {symbol} {v}"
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
    reference = Reference(kind, x, y, cfg, min_samples=6, max_depth=max_depth)
    nodes, expected = list(walk(tree)), list(walk(reference))
    assert [n.segment_name for n in nodes] == [r.name for r in expected]
    for node, ref in zip(nodes, expected):
        assert node.score == pytest.approx(ref.score, abs=1e-12), node.segment_name
        assert node.mask.tolist() == ref.mask.tolist()
    segments, ref_segments = tree.get_segments(), reference.segments()
    assert list(segments) == list(ref_segments)
    assert all(segments[k].tolist() == ref_segments[k].tolist() for k in segments)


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
