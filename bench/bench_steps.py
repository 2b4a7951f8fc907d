"""Steps whose own work grows with the rows, against NumPy doing the same.

    PYTHONPATH=build-rel python bench/bench_steps.py [--repeat 7]

(a) BinningStep on 1,000,000 training and 250,000 validation rows of 20 columns, 10 of them
    continuous with many ties, against NumPy's literal form of the same work: quantile and
    digitize(right=True) per continuous column, float copies of the others, into two new
    float64 matrices (target: at most 0.6 times NumPy's time). The results must be equal.
(b) The four false-negative counts of DataPipelineKPIsStep on 10,000,000 validation rows (the
    whole step, with a model whose predictions are ready) against four count_nonzero of the
    combined NumPy masks (target: at most 0.3 times NumPy's time).

Times are the best of --repeat runs in one process, the two sides taking turns.
"""
import argparse
import platform
import time

import numpy as np

import zorv_core
from zorv_core.biasparams import BiasParams
from zorv_core.dataset import Dataset
from zorv_core.model import Model
from zorv_core.pipeline import Pipeline
from zorv_core.pipelines.steps import BinningStep, DataPipelineKPIsStep
from zorv_core.store import Store

LEVELS = [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]


class Bench(Pipeline):
    TYPE = "bench"

    def get_model(self):
        return self.model


class KpiReports:
    id = None

    def update_kpis(self, **kwargs):
        pass


def best_times(ours, numpy, repeat):
    """The best time and the result of each, run by turns so that both see the same machine."""
    best, results = [float("inf"), float("inf")], [None, None]
    for _ in range(repeat):
        for k, fn in enumerate((ours, numpy)):
            start = time.perf_counter()
            results[k] = fn()
            best[k] = min(best[k], time.perf_counter() - start)
    return best, results


def binning(repeat):
    rng = np.random.default_rng(1)
    train_rows, valid_rows, width = 1_000_000, 250_000, 20
    continuous = list(range(0, width, 2))

    def features(rows):
        x = np.empty((rows, width))
        for j in range(width):
            # Continuous columns with ties (rounded normals; + 0.0 turns the -0.0 of rounding
            # into 0.0: a column holding a negative zero has its quantiles taken by NumPy, whose
            # selection decides which zero a rank holds), categorical codes between them.
            x[:, j] = np.round(rng.normal(50, 15, rows), 1) + 0.0 if j in continuous else rng.integers(0, 12, rows)
        return x

    x_train, x_valid = features(train_rows), features(valid_rows)
    names = [f"f{j}" for j in range(width)]
    col = {"features_col": names, "cat_col": [names[j] for j in range(width) if j not in continuous],
           "cont_col": [names[j] for j in continuous]}
    zeros = np.zeros(train_rows), np.zeros(valid_rows)
    data = Dataset(x_train=x_train, y_train=zeros[0], protected_train=zeros[0], x_valid=x_valid,
                   y_valid=zeros[1], protected_valid=zeros[1], col=col)
    store = Store()
    store.dataset = data
    pipeline = Bench(name="Bench", steps=[], store=store, project=KpiReports(), record_to_db=False)
    step = BinningStep()

    def ours():
        step.execute(pipeline.log, pipeline)
        return store.binned_dataset, store.feature_thresholds

    def numpy():
        out_train, out_valid = np.empty(x_train.shape), np.empty(x_valid.shape)
        thresholds = {}
        for j, name in enumerate(names):
            if name in col["cont_col"]:
                cuts = np.quantile(x_train[:, j], LEVELS)
                thresholds[name] = cuts
                out_train[:, j] = np.digitize(x_train[:, j], cuts, right=True)
                out_valid[:, j] = np.digitize(x_valid[:, j], cuts, right=True)
            else:
                out_train[:, j] = x_train[:, j]
                out_valid[:, j] = x_valid[:, j]
        return out_train, out_valid, thresholds

    (ours_time, numpy_time), ((binned, thresholds), (out_train, out_valid, numpy_thresholds)) = best_times(
        ours, numpy, repeat)
    assert np.array_equal(binned.x_train, out_train) and np.array_equal(binned.x_valid, out_valid)
    assert all(np.array_equal(thresholds[n], numpy_thresholds[n]) for n in numpy_thresholds)
    print(f"(a) BinningStep, {train_rows:,} + {valid_rows:,} rows x {width} columns ({len(continuous)} continuous)")
    print(f"    zorv_core {ours_time * 1e3:8.1f} ms   NumPy {numpy_time * 1e3:8.1f} ms   "
          f"ratio {ours_time / numpy_time:.2f} (target <= 0.6)")


def kpi_counts(repeat):
    rng = np.random.default_rng(2)
    rows = 10_000_000
    label = rng.integers(0, 2, rows)
    pred = np.where(rng.random(rows) < 0.8, label, 1 - label)
    protected = (rng.random(rows) < 2 / 3).astype(np.int64)

    class Ready:
        def predict(self, x):
            return pred

    store = Store()
    store.dataset = Dataset(x_train=np.zeros((1, 1)), y_train=np.zeros(1), protected_train=np.zeros(1),
                            x_valid=np.zeros((1, 1)), y_valid=label, protected_valid=protected,
                            col={"features_col": ["f"], "cat_col": [], "cont_col": []})
    store.bias_params = BiasParams("sex", 1, 0, 1, 0)
    store.kpis, store.tags = {}, ["data pipeline"]
    pipeline = Bench(name="Bench", steps=[], store=store, project=KpiReports(), record_to_db=False)
    pipeline.model = Model(Ready(), model_fitted=Ready())
    step = DataPipelineKPIsStep()

    def ours():
        step.execute(pipeline.log, pipeline)
        return store.kpis["percentage_fn_privileged"], store.kpis["percentage_fn_unprivileged"]

    def numpy():
        negative, positive = pred == 0, label == 1
        privileged, unprivileged = protected == 1, protected == 0
        counts = [np.count_nonzero(negative & positive & privileged), np.count_nonzero(positive & privileged),
                  np.count_nonzero(negative & positive & unprivileged), np.count_nonzero(positive & unprivileged)]
        return 100 * counts[0] / counts[1], 100 * counts[2] / counts[3]

    (ours_time, numpy_time), (ours_value, numpy_value) = best_times(ours, numpy, repeat)
    assert ours_value == numpy_value, (ours_value, numpy_value)
    print(f"(b) the four KPI counts (the whole DataPipelineKPIsStep), {rows:,} rows")
    print(f"    zorv_core {ours_time * 1e3:8.1f} ms   NumPy {numpy_time * 1e3:8.1f} ms   "
          f"ratio {ours_time / numpy_time:.2f} (target <= 0.3)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    print(f"zorv_core {zorv_core.__version__}, NumPy {np.__version__}, Python {platform.python_version()}, "
          f"best of {args.repeat}")
    binning(args.repeat)
    kpi_counts(args.repeat)


if __name__ == "__main__":
    main()
