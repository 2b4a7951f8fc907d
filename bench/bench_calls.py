"""What one call of a package function costs, against a Python function with the same signature.

    PYTHONPATH=build-rel python bench/bench_calls.py [--repeat 7] [--number 200000]

Every call of a function or method the package defines is bound to its parameters (and a
method's receiver checked) before pybind11 converts the arguments, so that a bad call fails
in the interpreter's own words. This prints the time of good calls, in nanoseconds per call:

(a) a bound method that does nothing: `pipeline.auto_debias()` of a DataPipeline;
(b) a metric function by keyword: `accuracy(pred=p, label=l)` on 8 rows;
(c) a module function by position: `safecorrcoef(x, y)` on 8 rows;

each beside an empty Python function with the same signature, called the same way (the
interpreter's own cost of such a call). Times are the best of --repeat runs of --number
calls in one process, the calls taking turns. To compare two builds, run this file against
each in turn, several times, and compare the best figures.
"""
import argparse
import platform
import timeit

import numpy as np

import zorv_core
from zorv_core.pipelines import DataPipeline


def python_auto_debias(self):
    return None


def python_accuracy(pred=None, label=None, **kwargs):
    return None


def python_safecorrcoef(x, y):
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=200_000)
    options = parser.parse_args()

    # Made without its constructor: the method reads nothing of it.
    pipeline = DataPipeline.__new__(DataPipeline)
    rows = np.arange(8, dtype=np.float64)
    pred, label = (rows % 2).astype(np.int64), (rows % 3 == 0).astype(np.int64)
    scope = {
        "pipeline": pipeline, "python_auto_debias": python_auto_debias, "accuracy": zorv_core.accuracy,
        "python_accuracy": python_accuracy, "safecorrcoef": zorv_core.safecorrcoef,
        "python_safecorrcoef": python_safecorrcoef, "p": pred, "l": label, "x": rows, "y": rows[::-1].copy(),
    }
    cases = [
        ("(a) pipeline.auto_debias()", "pipeline.auto_debias()", "python_auto_debias(pipeline)"),
        ("(b) accuracy(pred=p, label=l)", "accuracy(pred=p, label=l)", "python_accuracy(pred=p, label=l)"),
        ("(c) safecorrcoef(x, y)", "safecorrcoef(x, y)", "python_safecorrcoef(x, y)"),
    ]
    print(f"Python {platform.python_version()}, NumPy {np.__version__}, zorv_core {zorv_core.__version__}")
    for title, call, python in cases:
        best = {call: float("inf"), python: float("inf")}
        for _ in range(options.repeat):
            for statement in (call, python):
                seconds = timeit.timeit(statement, globals=scope, number=options.number)
                best[statement] = min(best[statement], seconds / options.number * 1e9)
        print(f"{title:34s} {best[call]:9.1f} ns   (empty Python function: {best[python]:6.1f} ns)")


if __name__ == "__main__":
    main()
