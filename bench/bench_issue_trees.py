"""Time of growing each issue tree, next to a scikit-learn DecisionTreeClassifier fitted on
the same frame with max_depth set to the depth the issue tree reached.

    PYTHONPATH=build-rel python bench/bench_issue_trees.py [--rows 200000] [--repeat 3]

The frame has 20 features, 10 continuous (float64 measures and int64 counts) and 10
categorical (integer codes of 2 to 12 levels, half of them stored as floats), and the
protected column last, as the tree-segmentation step builds it. The trees are configured as
that step configures them by default: 1000 rows at least per split node and segment, the
proxy and correlation trees with a score feature and a depth limit of 5, the skew tree
without one, thresholds 0.5, 0.2 and 0.2.

The scikit-learn tree is fitted against the label for all three. (The proxy tree's target is
the protected column; fitted against that, scikit-learn finds the column in the frame and
stops after one split, which would say nothing about the cost of growing a tree.)

Each time is the best of --repeat runs in this one process; the ratio is the issue tree's
time over scikit-learn's, and the target is 3 or less.
"""
import argparse
import time

import numpy as np
import pandas as pd
from sklearn.tree import DecisionTreeClassifier

from zorv_core import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree

TARGET = 3.0


def make_frame(rows):
    rng = np.random.default_rng(0)
    protected = rng.integers(0, 2, rows)
    columns = {}
    for i in range(10):
        levels = (2, 3, 5, 8, 12)[i % 5]
        codes = rng.integers(0, levels, rows)
        columns[f"code_{i}"] = codes.astype(float) if i % 2 else codes
    for i in range(10):
        if i % 3 == 0:
            columns[f"count_{i}"] = rng.integers(18, 90, rows)
        else:
            # some measures drift with the protected group inside some categories
            drift = 0.6 * protected * (columns[f"code_{i}"] == 1)
            columns[f"measure_{i}"] = rng.normal(size=rows) * (i + 1) + drift
    x = pd.DataFrame(columns)
    x["sex"] = protected
    score = 0.3 * x["measure_1"] + 0.5 * protected * (x["code_1"] == 1) + rng.normal(size=rows)
    label = (score > 0.5).astype(int).to_numpy()
    categorical = [c for c in x if c.startswith("code_")]
    continuous = [c for c in x if not c.startswith("code_") and c != "sex"]
    return x, label, categorical, continuous


def depth_reached(node):
    deepest, stack = node.depth, [node]
    while stack:
        n = stack.pop()
        deepest = max(deepest, n.depth)
        stack.extend(n.children)
    return deepest


def count_nodes(node):
    count, stack = 0, [node]
    while stack:
        n = stack.pop()
        count += 1
        stack.extend(n.children)
    return count


def best_time(repeat, run):
    times, result = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    x, label, categorical, continuous = make_frame(args.rows)
    groups = dict(protected="sex", privileged=1, unprivileged=0, positive_class=1, negative_class=0)
    common = dict(min_samples=1000, categorical=categorical, continuous=continuous, encoders=None)
    trees = [
        ("proxy", ProxyIssueDecisionTree, x["sex"].to_numpy(),
         dict(max_depth=5, threshold=0.5, score_feature="measure_2")),
        ("correlation", CorrelationIssueDecisionTree, label,
         dict(max_depth=5, threshold=0.2, score_feature="measure_1", **groups)),
        ("skew", SkewIssueDecisionTree, label, dict(threshold=0.2, **groups)),
    ]

    print(f"{args.rows} rows x {x.shape[1] - 1} features (+ the protected column); best of {args.repeat}")
    print(f"{'tree':<12} {'nodes':>6} {'depth':>6} {'segments':>9} {'tree s':>8} {'sklearn s':>10} {'ratio':>6}")
    worst = 0.0
    for name, cls, target, config in trees:
        seconds, tree = best_time(args.repeat, lambda: cls(x, target, **common, **config))
        depth = max(1, depth_reached(tree))
        baseline, _ = best_time(
            args.repeat, lambda: DecisionTreeClassifier(max_depth=depth, random_state=0).fit(x, label))
        ratio = seconds / baseline
        worst = max(worst, ratio)
        print(f"{name:<12} {count_nodes(tree):>6} {depth_reached(tree):>6} {len(tree.get_segments()):>9} "
              f"{seconds:>8.3f} {baseline:>10.3f} {ratio:>6.2f}")
    print(f"worst ratio {worst:.2f} (target {TARGET:.1f} or less): {'met' if worst <= TARGET else 'missed'}")


if __name__ == "__main__":
    main()
