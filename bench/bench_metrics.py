"""Rate metrics and group comparisons on 10,000,000 rows.

Compares, in one process on the same data:
  (a) zorv_core's rate metrics, metric_diff and metric_protected with a NumPy-vectorised
      reference of the same formulas (target: at most 1.5 times the reference's time);
  (b) zorv_core's group rates (selection rate, true positive rate, true negative rate for
      both groups) with Fairlearn's MetricFrame computing the same (target: at least 20
      times faster).

Run from the repository root with the module importable, for example
    PYTHONPATH=build python bench/bench_metrics.py [--rows N] [--repeats R]
"""
import argparse
import math
import platform
import time

import numpy as np

import zorv_core

POS, NEG, PRIV, UNPRIV = 1, 0, 1, 0


# --- the NumPy reference: the same formulas, vectorised -----------------------------------

def ratio(numerator, denominator):
    return numerator / denominator if denominator else math.nan


def np_accuracy(pred, label):
    return float(np.round(np.mean(pred == label), 2)) if len(pred) else math.nan


def np_true_rate(pred, label, outcome):
    favourable = label == outcome
    return ratio(np.count_nonzero((pred == label) & favourable), np.count_nonzero(favourable))


def np_demographic_parity(pred, outcome):
    return ratio(np.count_nonzero(pred == outcome), len(pred))


REFERENCE = {
    "accuracy": lambda p, l: np_accuracy(p, l),
    "true_pos_rate": lambda p, l: np_true_rate(p, l, POS),
    "true_neg_rate": lambda p, l: np_true_rate(p, l, NEG),
    "demographic_parity": lambda p, l: np_demographic_parity(p, POS),
    "equal_odds_tpr": lambda p, l: np_true_rate(p, l, POS),
    "equal_odds_tnr": lambda p, l: np_true_rate(p, l, NEG),
    "equal_opportunity": lambda p, l: np_true_rate(p, l, POS),
}


def np_groups(name, pred, label, protected):
    values = []
    for group in (PRIV, UNPRIV):
        mask = protected == group
        values.append(REFERENCE[name](pred[mask], label[mask]))
    return values


def np_metric_diff(name, pred, label, protected):
    privileged, unprivileged = np_groups(name, pred, label, protected)
    return math.nan if unprivileged == 0 else privileged - unprivileged


def np_metric_protected(name, pred, label, protected):
    privileged, unprivileged = np_groups(name, pred, label, protected)
    return ("privileged", privileged, "unprivileged", unprivileged)


# --- timing -------------------------------------------------------------------------------

def best_time(fn, repeats):
    result, best = None, math.inf
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def close(a, b):
    if isinstance(a, tuple):
        return all(close(x, y) for x, y in zip(a, b))
    if isinstance(a, str):
        return a == b
    return (math.isnan(a) and math.isnan(b)) or abs(a - b) < 1e-12


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--fairlearn-repeats", type=int, default=2)
    args = parser.parse_args()

    rng = np.random.default_rng(7)
    n = args.rows
    label = rng.integers(0, 2, n)
    # A model that is right four times in five, and a protected attribute two thirds privileged.
    pred = np.where(rng.random(n) < 0.8, label, 1 - label)
    protected = (rng.random(n) < 2 / 3).astype(np.int64)
    keywords = dict(pred=pred, label=label, protected=protected, privileged=PRIV, unprivileged=UNPRIV,
                    positive_outcome_label=POS, negative_outcome_label=NEG)

    print(f"zorv_core {zorv_core.__version__}, NumPy {np.__version__}, Python {platform.python_version()}, "
          f"{n:,} rows of int64, best of {args.repeats}")
    print()
    print("(a) against a NumPy-vectorised reference (ratio = zorv_core time / NumPy time; target <= 1.5)")
    print(f"{'call':<40} {'zorv_core ms':>13} {'NumPy ms':>10} {'ratio':>7}")
    worst = 0.0
    for name in REFERENCE:
        fn = getattr(zorv_core, name)
        cases = [
            (name, lambda fn=fn: fn(**keywords)[fn.__name__],
             lambda name=name: REFERENCE[name](pred, label)),
            (f"metric_diff({name})", lambda fn=fn: zorv_core.metric_diff(fn, **keywords)[fn.__name__],
             lambda name=name: np_metric_diff(name, pred, label, protected)),
            (f"metric_protected({name})", lambda fn=fn: zorv_core.metric_protected(fn, **keywords)[fn.__name__],
             lambda name=name: np_metric_protected(name, pred, label, protected)),
        ]
        for title, ours, reference in cases:
            ours_time, ours_value = best_time(ours, args.repeats)
            ref_time, ref_value = best_time(reference, args.repeats)
            if not close(ours_value, ref_value):
                raise SystemExit(f"{title}: zorv_core gives {ours_value!r}, the reference {ref_value!r}")
            worst = max(worst, ours_time / ref_time)
            print(f"{title:<40} {ours_time * 1e3:>13.1f} {ref_time * 1e3:>10.1f} {ours_time / ref_time:>7.2f}")
    print(f"worst ratio: {worst:.2f}")

    print()
    print("(b) group rates against Fairlearn's MetricFrame (ratio = Fairlearn time / zorv_core time; target >= 20)")
    try:
        from fairlearn.metrics import MetricFrame, selection_rate, true_negative_rate, true_positive_rate
    except ImportError:
        print("Fairlearn is not installed: pip install fairlearn")
        return

    def ours():
        return {
            name: zorv_core.metric_protected(getattr(zorv_core, name), **keywords)[name]
            for name in ("demographic_parity", "true_pos_rate", "true_neg_rate")
        }

    def fairlearn():
        frame = MetricFrame(
            metrics={"demographic_parity": selection_rate, "true_pos_rate": true_positive_rate,
                     "true_neg_rate": true_negative_rate},
            y_true=label, y_pred=pred, sensitive_features=protected)
        return frame.by_group

    ours_time, ours_value = best_time(ours, args.repeats)
    fl_time, fl_value = best_time(fairlearn, args.fairlearn_repeats)
    for name, (_, privileged, _, unprivileged) in ours_value.items():
        if not (close(privileged, fl_value.loc[PRIV, name]) and close(unprivileged, fl_value.loc[UNPRIV, name])):
            raise SystemExit(f"{name}: zorv_core gives {ours_value[name]}, Fairlearn {fl_value[name].to_dict()}")
    print(f"{'three group rates, both groups':<40} {'zorv_core ms':>13} {'Fairlearn ms':>13} {'ratio':>7}")
    print(f"{'':<40} {ours_time * 1e3:>13.1f} {fl_time * 1e3:>13.1f} {fl_time / ours_time:>7.1f}")


if __name__ == "__main__":
    main()
