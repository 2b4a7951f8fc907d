"""Segment labels and per-segment fitting.

Compares, in one process on the same data:
  (a) GetGroupLabelStep's level segments on 1,000,000 rows and 8 categorical columns of 10 to
      50 levels with NumPy doing the same the plain way: `unique` per column and one
      `column == level` per level (target: at most 0.4 times NumPy's time);
  (b) FitSegmentStep on 200,000 rows x 20 features, about 90 segments (10 clusters and the
      levels of 8 categorical columns) and a fitted random-forest preset, with the same
      per-segment predict and metric calls on arrays gathered beforehand:
        - a model the step predicts segment by segment (a wrapper with its own predict):
          target at most 1.1 times the baseline;
        - the preset itself, whose rows the step predicts in one call: target at most 0.4
          times the baseline.

Run from the repository root with the module importable, for example
    PYTHONPATH=build-rel python bench/bench_segments.py [--repeats R]
"""
import argparse
import os
import platform
import time

import numpy as np

from zorv_core import metrics
from zorv_core.biasparams import BiasParams
from zorv_core.dataset import Dataset
from zorv_core.model import DefaultRandomForestClassifier
from zorv_core.pipeline import Pipeline
from zorv_core.pipelines.steps import FitSegmentStep, GetGroupLabelStep
from zorv_core.store import Store
from zorv_core.utils import split_dataset

BIAS = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


class Project:
    id = -1

    def update_kpis(self, **kwargs):
        pass


class Bench(Pipeline):
    TYPE = "bench"

    def __init__(self, store):
        self.random_seed = 4
        super().__init__(name="Bench", steps=[], store=store, project=Project(), record_to_db=False)


class OwnPredict(DefaultRandomForestClassifier):
    """The preset behind a predict of its own, which the step must call segment by segment."""

    def predict(self, x):
        return self.model_fitted.predict(x)


def best_of(repeats, *works):
    """The best time of each work over `repeats` rounds; each round runs every work once, so
    that a change in the machine's load falls on all of them alike."""
    best = [float("inf")] * len(works)
    for _ in range(repeats):
        for i, work in enumerate(works):
            start = time.perf_counter()
            work()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def table(rows, features, cat_levels, seed):
    """Features whose first len(cat_levels) columns are label-encoded categories."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, features))
    for j, levels in enumerate(cat_levels):
        x[:, j] = rng.integers(0, levels, rows)
    names = np.array([f"f{j}" for j in range(features)])
    return x, names


def dataset(x, names, cat_count, y, protected):
    col = {"features_col": names, "cat_col": list(names[:cat_count]), "cont_col": list(names[cat_count:])}
    return Dataset(x_train=x, y_train=y, protected_train=protected, x_valid=x[:10], y_valid=y[:10],
                   protected_valid=protected[:10], col=col)


# --- (a) level segments ---------------------------------------------------------------------

def bench_levels(repeats):
    cat_levels = [10, 17, 23, 30, 36, 41, 47, 50]
    x, names = table(1_000_000, 12, cat_levels, seed=1)
    zeros = np.zeros(len(x))
    data = dataset(x, names, len(cat_levels), zeros, zeros)

    def numpy_way():
        masks = {}
        for j, name in enumerate(names[:len(cat_levels)]):
            column = x[:, j]
            for level in np.unique(column):
                masks[f"{int(level)}__{name}"] = column == level
        return masks

    def step_way():
        store = Store()
        store.dataset = data
        pipeline = Bench(store)
        GetGroupLabelStep(group_def=["feature_level"]).execute(pipeline.log, pipeline)
        return store.segment_labels

    got, want = step_way(), numpy_way()
    assert list(got) == list(want) and all(np.array_equal(got[k], want[k]) for k in want)
    t_numpy, t_step = best_of(repeats, numpy_way, step_way)
    print(f"(a) level segments, 1,000,000 rows, 8 columns, {sum(cat_levels)} segments")
    print(f"    NumPy unique + == per level  {t_numpy * 1e3:8.1f} ms")
    print(f"    GetGroupLabelStep            {t_step * 1e3:8.1f} ms   ratio {t_step / t_numpy:.2f} (target <= 0.4)")


# --- (b) per-segment fitting ----------------------------------------------------------------

def bench_fit(repeats, fit_rows):
    cat_levels = [8, 9, 10, 10, 10, 11, 11, 11]
    x, names = table(200_000, 20, cat_levels, seed=2)
    rng = np.random.default_rng(3)
    protected = rng.integers(0, 2, len(x))
    y = ((x[:, 10] + 0.5 * protected + 0.1 * x[:, 0] + rng.normal(scale=0.8, size=len(x))) > 0.3).astype(int)
    data = dataset(x, names, len(cat_levels), y, protected)
    clusters = rng.integers(0, 10, len(x))

    store = Store()
    store.dataset, store.bias_params = data, BIAS
    pipeline = Bench(store)
    GetGroupLabelStep(cluster_labels=clusters, group_def=["unsupervised", "feature_level"]).execute(pipeline.log,
                                                                                                    pipeline)
    segment_map = store.segment_labels

    preset = DefaultRandomForestClassifier()
    preset.fit(x[:fit_rows], y[:fit_rows])
    own = OwnPredict()
    own.model_architecture = own.model_fitted = preset.model_fitted

    # The baseline's inputs, gathered beforehand exactly as the step gathers them.
    gathered = []
    for mask in segment_map.values():
        rows = np.flatnonzero(mask)
        _, valid, _ = split_dataset(rows, [0.7, 0.3, 0.0], 4)
        valid_rows = rows[list(valid)]
        gathered.append((x[valid_rows], y[valid_rows], protected[valid_rows]))
    bias = dict(positive_outcome_label=1, negative_outcome_label=0, privileged=1, unprivileged=0)

    def baseline():
        for xv, yv, pv in gathered:
            kw = dict(pred=preset.predict(xv), label=yv, protected=pv, data=xv, **bias)
            metrics.accuracy(**kw)
            metrics.metric_protected(metric=metrics.accuracy, **kw)
            metrics.true_pos_rate(**kw)
            metrics.metric_diff(metric=metrics.true_pos_rate, **kw)
            metrics.metric_protected(metric=metrics.true_pos_rate, **kw)

    def step(model):
        def run():
            FitSegmentStep(model).execute(pipeline.log, pipeline)
        return run

    step(own)()
    per_segment = {k: v[2] for k, v in store.segment_data.items()}
    step(preset)()
    assert all(np.array_equal(per_segment[k], v[2]) for k, v in store.segment_data.items())

    t_base, t_own, t_once = best_of(repeats, baseline, step(own), step(preset))
    print(f"(b) FitSegmentStep, 200,000 rows x 20, {len(segment_map)} segments, random-forest preset "
          f"fitted on {fit_rows:,} rows")
    print(f"    predict + metrics on gathered arrays  {t_base * 1e3:8.1f} ms")
    print(f"    step, predicting per segment          {t_own * 1e3:8.1f} ms   ratio {t_own / t_base:.2f} "
          f"(target <= 1.1)")
    print(f"    step, predicting once                 {t_once * 1e3:8.1f} ms   ratio {t_once / t_base:.2f} "
          f"(target <= 0.4)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--fit-rows", type=int, default=200_000,
                        help="training rows of the random forest (fewer rows: smaller trees, faster set-up)")
    args = parser.parse_args()
    print(f"Python {platform.python_version()}, NumPy {np.__version__}, {os.cpu_count()} CPUs")
    bench_levels(args.repeats)
    bench_fit(args.repeats, args.fit_rows)


if __name__ == "__main__":
    main()
