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

and the same three for an estimator whose predict gives back its argument, which shows the
hand-off alone.
"""
import argparse
import os
import pickle
import platform
import timeit

import numpy as np
from sklearn.linear_model import LogisticRegression

import zorv_core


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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=2000)
    args = parser.parse_args()
    print(f"Python {platform.python_version()}, {os.cpu_count()} processors")

    x = np.random.default_rng(0).random((8, 4))
    for name, estimator in [("logistic regression", LogisticRegression()), ("no work", Echo())]:
        model = zorv_core.Model(estimator)
        model.fit(x, x[:, 0] > 0.5)
        fitted = model.model_fitted
        own = best_per_call(lambda: fitted.predict(x), args.repeat, args.number)
        unforked = best_per_call(lambda: model.predict(x), args.repeat, args.number)
        forked = in_child(lambda: best_per_call(lambda: model.predict(x), args.repeat, args.number))
        print(f"{name}:")
        print(f"  (a) the estimator's predict            {own:8.1f} us")
        print(f"  (b) Model.predict, unforked process    {unforked:8.1f} us")
        print(f"  (c) Model.predict, forked child        {forked:8.1f} us")


if __name__ == "__main__":
    main()
