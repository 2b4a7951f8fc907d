"""Rate metrics and group comparisons on 10,000,000 rows.

Compares, in one process on the same data:
  (a) zorv_core's rate metrics, metric_diff and metric_protected with a NumPy-vectorised
      reference of the same formulas (target: at most 1.5 times the reference's time). The
      group calls have two references: one that masks and copies each group's rows and applies
      the formula to the copies, and one that counts both groups in one numpy.bincount over a
      combined code of group, label and correctness;
  (b) zorv_core's group rates (selection rate, true positive rate, true negative rate for
      both groups) with Fairlearn's MetricFrame computing the same (target: at least 20
      times faster).

The sides of a comparison alternate (Z R R Z ..., with a third side Z R B, B R Z, ...), so that a
change in the machine's load weighs on every side of a round alike; each round gives one ratio
per reference, and a row reports the median times and the median of the per-round ratios with
their spread (lowest to highest).

Run from the repository root with the module importable, for example
    PYTHONPATH=build-rel python bench/bench_metrics.py [--rows N] [--rounds R]
"""
import argparse
import math
import os
import platform
import statistics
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


def group_diff(groups, name, pred, label, protected):
    """metric_diff from a reference's two group values (`groups` is np_groups or bincount_groups)."""
    privileged, unprivileged = groups(name, pred, label, protected)
    return math.nan if unprivileged == 0 else privileged - unprivileged


def group_protected(groups, name, pred, label, protected):
    """metric_protected from a reference's two group values."""
    privileged, unprivileged = groups(name, pred, label, protected)
    return ("privileged", privileged, "unprivileged", unprivileged)


# --- the one-pass reference: both groups counted in one numpy.bincount --------------------

def group_counts(pred, label, protected):
    """counts[g][f][c]: rows of group g (1 privileged) whose label is (f = 1) or is not (f = 0)
    the favourable one and whose prediction is (c = 1) or is not (c = 0) right."""
    code = protected.astype(np.intp) * 4 + (label == POS) * 2 + (pred == label)
    return np.bincount(code, minlength=8).reshape(2, 2, 2)


def counted(name, c):
    """One group's value of a metric from its counts."""
    rows = int(c.sum())
    if name == "accuracy":
        return round(int(c[:, 1].sum()) / rows, 2) if rows else math.nan
    if name in ("true_pos_rate", "equal_odds_tpr", "equal_opportunity"):
        return ratio(int(c[1, 1]), int(c[1].sum()))
    if name in ("true_neg_rate", "equal_odds_tnr"):
        return ratio(int(c[0, 1]), int(c[0].sum()))
    # demographic parity: predicted favourable = right on a favourable label or wrong on another
    return ratio(int(c[1, 1] + c[0, 0]), rows)


def bincount_groups(name, pred, label, protected):
    counts = group_counts(pred, label, protected)
    return counted(name, counts[PRIV]), counted(name, counts[UNPRIV])


# --- timing -------------------------------------------------------------------------------

def interleaved(sides, rounds):
    """Each side's times over the rounds and its last result. The order of the sides turns from
    round to round (forwards, then backwards), so that no side always runs first."""
    times = [[] for _ in sides]
    results = [None] * len(sides)
    for r in range(rounds):
        order = range(len(sides)) if r % 2 == 0 else reversed(range(len(sides)))
        for i in order:
            start = time.perf_counter()
            results[i] = sides[i]()
            times[i].append(time.perf_counter() - start)
    return times, results


def ratios(ours, reference):
    """The median and the spread of the per-round ratios ours / reference."""
    per_round = [o / r for o, r in zip(ours, reference)]
    return statistics.median(per_round), min(per_round), max(per_round)


def ratio_text(median, low, high):
    return f"{median:.2f} ({low:.2f}-{high:.2f})"


def close(a, b):
    if isinstance(a, tuple):
        return all(close(x, y) for x, y in zip(a, b))
    if isinstance(a, str):
        return a == b
    return (math.isnan(a) and math.isnan(b)) or abs(a - b) < 1e-12


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--fairlearn-rounds", type=int, default=2)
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
          f"{n:,} rows of int64, {args.rounds} interleaved rounds, load average {os.getloadavg()[0]:.1f}")
    print()
    print("(a) against NumPy references (ratio = zorv_core time / reference time, median (lowest-highest) of the")
    print("    per-round ratios; target <= 1.5): masks = each group's rows masked and copied, bincount = one pass")
    print(f"{'call':<40} {'zorv_core ms':>13} {'masks ms':>9} {'ratio (spread)':>18} "
          f"{'bincount ms':>12} {'ratio (spread)':>18}")
    worst = {"masks": 0.0, "bincount": 0.0}
    for name in REFERENCE:
        fn = getattr(zorv_core, name)
        cases = [
            (name, lambda fn=fn: fn(**keywords)[fn.__name__],
             lambda name=name: REFERENCE[name](pred, label), None),
            (f"metric_diff({name})", lambda fn=fn: zorv_core.metric_diff(fn, **keywords)[fn.__name__],
             lambda name=name: group_diff(np_groups, name, pred, label, protected),
             lambda name=name: group_diff(bincount_groups, name, pred, label, protected)),
            (f"metric_protected({name})", lambda fn=fn: zorv_core.metric_protected(fn, **keywords)[fn.__name__],
             lambda name=name: group_protected(np_groups, name, pred, label, protected),
             lambda name=name: group_protected(bincount_groups, name, pred, label, protected)),
        ]
        for title, ours, masks, bincount in cases:
            sides = [ours, masks] + ([bincount] if bincount else [])
            times, values = interleaved(sides, args.rounds)
            for reference_value in values[1:]:
                if not close(values[0], reference_value):
                    raise SystemExit(f"{title}: zorv_core gives {values[0]!r}, a reference {reference_value!r}")
            row = f"{title:<40} {statistics.median(times[0]) * 1e3:>13.1f}"
            for key, reference_times in zip(("masks", "bincount"), times[1:]):
                median, low, high = ratios(times[0], reference_times)
                worst[key] = max(worst[key], median)
                row += f" {statistics.median(reference_times) * 1e3:>{len(key) + 3}.1f} {ratio_text(median, low, high):>18}"
            print(row)
    print(f"worst median ratio: {worst['masks']:.2f} against masks, {worst['bincount']:.2f} against bincount")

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

    (ours_times, fl_times), (ours_value, fl_value) = interleaved([ours, fairlearn], args.fairlearn_rounds)
    ours_time, fl_time = statistics.median(ours_times), statistics.median(fl_times)
    for name, (_, privileged, _, unprivileged) in ours_value.items():
        if not (close(privileged, fl_value.loc[PRIV, name]) and close(unprivileged, fl_value.loc[UNPRIV, name])):
            raise SystemExit(f"{name}: zorv_core gives {ours_value[name]}, Fairlearn {fl_value[name].to_dict()}")
    print(f"{'three group rates, both groups':<40} {'zorv_core ms':>13} {'Fairlearn ms':>13} {'ratio':>7}")
    print(f"{'':<40} {ours_time * 1e3:>13.1f} {fl_time * 1e3:>13.1f} {fl_time / ours_time:>7.1f}")


if __name__ == "__main__":
    main()
