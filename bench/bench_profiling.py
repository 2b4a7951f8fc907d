"""The profiling steps against a literal pandas/NumPy/SciPy implementation of the same tables.

Two stores: 1,000,000 training rows x 20 features with about 90 segments (10 clusters and the
levels of five categorical columns), and 50,000 rows with 400 segments. On each, in one
process:
  (a) ProfilerStep against the literal profile (a boolean selection per segment and
      feature, `mean`, SciPy's `entropy`, `rank`, joins, sorts, `to_json`); target <= 0.05x;
  (b) ProtectedStatsStep (statistics, issue list and summary) against the literal version;
      target <= 0.05x;
and ProtectedStatsStep on 1,800 (segment, feature) pairs over few rows, where the time is
almost all the assembly of the final tables (target under 50 ms).

The literal implementation is the one the tests compare the steps with
(tests/profiling_reference.py). Run from the repository root with the module importable:
    PYTHONPATH=build-rel python bench/bench_profiling.py [--quick]
"""
import argparse
import os
import platform
import sys
import time
import warnings
from types import SimpleNamespace

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import profiling_reference as reference  # noqa: E402
from zorv_core.dataset import Dataset  # noqa: E402
from zorv_core.pipelines.steps import ProfilerStep, ProtectedStatsStep  # noqa: E402
from zorv_core.store import Store  # noqa: E402

PARAMS = SimpleNamespace(privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


def make_case(rows, features, clusters, categorical, levels, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, features))
    for c in range(categorical):
        x[:, c] = rng.integers(0, levels, rows)
    y = rng.integers(0, 2, rows)
    p = (rng.random(rows) < 0.5 + 0.1 * (x[:, -1] > 0)).astype(np.int64)
    names = [f"f{i}" for i in range(features)]
    dataset = Dataset(x_train=x, y_train=y, protected_train=p, x_valid=x[:10], y_valid=y[:10],
                      protected_valid=p[:10], col={"features_col": names, "cat_col": names[:categorical],
                                                  "cont_col": names[categorical:]})
    cluster = rng.integers(0, clusters, rows)
    segments = {k: cluster == k for k in range(clusters)}
    for c in range(categorical):
        for level in range(levels):
            segments[f"{level}__f{c}"] = x[:, c] == level
    bias = {label: float(rng.uniform(-0.2, 0.4)) for label in segments}
    return dataset, segments, bias


def store_of(case):
    dataset, segments, bias = case
    store = Store()
    store.dataset, store.bias_params, store.segment_labels, store.segment_bias_metrics = dataset, PARAMS, segments, bias
    return store


def timed(function, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def compare(name, case, group_threshold, repeats):
    pipeline = SimpleNamespace(store=store_of(case))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        literal_profile = timed(lambda: reference.profile(store_of(case), group_threshold=group_threshold), 1)
        literal_stats = timed(lambda: reference.protected_stats(store_of(case), group_threshold=group_threshold), 1)
    ours_profile = timed(lambda: ProfilerStep(group_threshold=group_threshold).execute(None, pipeline), repeats)
    ours_stats = timed(lambda: ProtectedStatsStep(group_threshold=group_threshold).execute(None, pipeline), repeats)
    pairs = len(case[1]) * case[0].x_train.shape[1]
    print(f"{name} ({len(case[1])} segments, {pairs} pairs):")
    print(f"  ProfilerStep        {ours_profile:8.3f} s   literal {literal_profile:8.3f} s   "
          f"ratio {ours_profile / literal_profile:.4f}x (target <= 0.05x)")
    print(f"  ProtectedStatsStep  {ours_stats:8.3f} s   literal {literal_stats:8.3f} s   "
          f"ratio {ours_stats / literal_stats:.4f}x (target <= 0.05x)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a tenth of the rows")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    scale = 10 if args.quick else 1
    print(f"Python {platform.python_version()}, NumPy {np.__version__}, {platform.machine()}")
    compare(f"{1_000_000 // scale:,} rows x 20 features", make_case(1_000_000 // scale, 20, 10, 5, 16), 1000,
            args.repeats)
    compare(f"{50_000 // scale:,} rows x 20 features", make_case(50_000 // scale, 20, 20, 19, 20), 100,
            args.repeats)
    small = make_case(2_000, 20, 10, 5, 16)
    pipeline = SimpleNamespace(store=store_of(small))
    assembly = timed(lambda: ProtectedStatsStep(group_threshold=10).execute(None, pipeline), 5)
    print(f"ProtectedStatsStep on 1,800 pairs over 2,000 rows (tables and texts): {assembly * 1000:.1f} ms "
          f"(target < 50 ms)")


if __name__ == "__main__":
    main()
