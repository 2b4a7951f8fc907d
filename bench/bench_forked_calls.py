"""What a model's calls cost in a forked worker, where they run in a thread of the worker's own.

    PYTHONPATH=build-rel python bench/bench_forked_calls.py [--repeat 7] [--number 2000]

In the thread that os.fork() copied into a child, `Model.fit` and `Model.predict` (and the
library's k-means) hand their call to a thread of the child's own, with the caller's settings,
and wait for it. This prints, in microseconds per call, the best of --repeat runs of --number
calls of `Model.predict` on a logistic regression of 4 features and 8 rows (a call whose own work
is small, so that the hand-off shows):

(a) the estimator's own predict, in this process;
(b) Model.predict in this process, which was not forked: the call runs where it is made;
(c) Model.predict in a forked child's copied thread: the call is handed over;
(d) Model.predict in a worker of a fork pool whose parent never imported the library, which the
    worker imports only after the fork: the call is handed over too;

and the same four for an estimator whose predict gives back its argument, which shows the
hand-off alone.
"""
import argparse
import os
import pickle
import platform
import subprocess
import sys
import timeit

import numpy as np
from sklearn.linear_model import LogisticRegression

# The library is imported where it is used: (d) runs this module in a process that must not have it.

NAMES = ["logistic regression", "no work"]

# (d): a fresh interpreter, whose pool worker imports the library after the fork.
LATE_IMPORT = """
import multiprocessing, sys
sys.path.insert(0, {folder!r})
from bench_forked_calls import model_per_call
assert "zorv_core" not in sys.modules
with multiprocessing.get_context("fork").Pool(1) as pool:
    print(pool.apply(model_per_call, ({name!r}, {repeat}, {number})))
"""


def best_per_call(call, repeat, number):
    return min(timeit.repeat(call, repeat=repeat, number=number)) / number * 1e6


def in_child(work):
    """`work()` in a forked child; gives what it returned."""
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(read_end)
        try:
            os.write(write_end, pickle.dumps(work()))
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        result = pickle.loads(pipe.read())
    os.waitpid(child, 0)
    return result


class Echo:
    """An estimator that does no work."""

    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


def fitted(name):
    """The named estimator, fitted: the wrapper and the rows it predicts."""
    import zorv_core

    x = np.random.default_rng(0).random((8, 4))
    model = zorv_core.Model(LogisticRegression() if name == "logistic regression" else Echo())
    model.fit(x, x[:, 0] > 0.5)
    return model, x


def model_per_call(name, repeat, number):
    model, x = fitted(name)
    return best_per_call(lambda: model.predict(x), repeat, number)


def late_import_per_call(name, repeat, number):
    code = LATE_IMPORT.format(folder=os.path.dirname(os.path.abspath(__file__)), name=name, repeat=repeat,
                              number=number)
    return float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                check=True).stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=2000)
    args = parser.parse_args()
    print(f"Python {platform.python_version()}, {os.cpu_count()} processors")

    for name in NAMES:
        model, x = fitted(name)
        estimator = model.model_fitted
        own = best_per_call(lambda: estimator.predict(x), args.repeat, args.number)
        unforked = best_per_call(lambda: model.predict(x), args.repeat, args.number)
        forked = in_child(lambda: best_per_call(lambda: model.predict(x), args.repeat, args.number))
        late = late_import_per_call(name, args.repeat, args.number)
        print(f"{name}:")
        print(f"  (a) the estimator's predict            {own:8.1f} us")
        print(f"  (b) Model.predict, unforked process    {unforked:8.1f} us")
        print(f"  (c) Model.predict, forked child        {forked:8.1f} us")
        print(f"  (d) the same, imported after the fork  {late:8.1f} us")


if __name__ == "__main__":
    main()
