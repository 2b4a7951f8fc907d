"""Time and peak memory of building a DatasetLoader, next to a plain pandas copy plus
train_test_split of the same frame.

    PYTHONPATH=build-rel python bench/bench_loader.py [--rows 1000000] [--repeat 3]
        [--table synthetic|sample] [--builds DIR DIR ... [--rounds 3]]

The synthetic frame has --rows rows and 20 columns: 10 numeric (int64 and float64) and 10
text columns, one of them the label and one the protected attribute, with a few "?" markers.
--table sample takes the bundled census-income sample instead (32,561 rows, 15 columns, its
gaps written "?"). Each case runs in a fresh interpreter, so that one case's memory does not
colour the next:

- time: the best of --repeat runs, without tracing;
- peak: the most memory allocated at once during the call, above what was allocated
  before it (tracemalloc, which NumPy and pandas report their buffers to);
- kept: what is still allocated when the call has returned and its result is held;
- peak/kept: the loader aims at 2 or less, one transient copy beyond
  its result.

--builds runs every case with each build folder (as PYTHONPATH) in turn, --rounds times,
alternating the order (A B, B A, ...) so that a change in the machine's load weighs on both;
it prints every run and, per case and build, the median time with the lowest and the highest.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap

CASE_CODE = textwrap.dedent("""
    import gc, json, sys, time, tracemalloc
    import numpy as np, pandas as pd
    from sklearn.model_selection import train_test_split
    import zorv_core

    rows, case, repeat, table = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]

    def make_frame(rows):
        rng = np.random.default_rng(0)
        columns = {}
        for i in range(5):
            columns[f"count_{i}"] = rng.integers(0, 10 ** (i + 1), rows)
            columns[f"measure_{i}"] = rng.normal(size=rows) * 10 ** i
        for i in range(8):
            words = np.array([f"level_{i}_{k}" for k in range(3 + 4 * i)] + ["?"], dtype=object)
            columns[f"text_{i}"] = pd.Series(words[rng.integers(0, len(words), rows)], dtype="str")
        columns["sex"] = pd.Series(np.array(["Male", "Female"], dtype=object)[rng.integers(0, 2, rows)], dtype="str")
        columns["income"] = pd.Series(np.array([">50K", "<=50K"], dtype=object)[rng.integers(0, 2, rows)],
                                      dtype="str")
        return pd.DataFrame(columns)

    PARAMS = zorv_core.BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    TRANSFORMS = [zorv_core.ConvertUnknownToNaN, zorv_core.Dropna, zorv_core.EncodeLabels]

    def run(frame):
        if case == "pandas copy + train_test_split":
            copy = frame.copy()
            rest, test = train_test_split(copy, test_size=0.2, random_state=2)
            train, valid = train_test_split(rest, test_size=0.25, random_state=2)
            return train, valid, test
        transforms = TRANSFORMS if case == "loader with transforms" else None
        return zorv_core.dataset_loader_from_pandas(frame, label="income", bias_params=PARAMS,
                                                     transforms=transforms)

    def result_bytes(result):
        if isinstance(result, tuple):
            return sum(part.memory_usage(deep=False, index=True).sum() for part in result)
        data = result.initial_dataset
        arrays = [data.x_train, data.y_train, data.protected_train, data.x_valid, data.y_valid,
                  data.protected_valid, *result.test_data]
        return sum(a.nbytes for a in arrays)

    frame = make_frame(rows) if table == "synthetic" else zorv_core.load_sample("adult")
    frame_bytes = int(frame.memory_usage(deep=False, index=True).sum())
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = run(frame)
        times.append(time.perf_counter() - start)
        del result

    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    tracemalloc.reset_peak()
    result = run(frame)
    kept, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    print(json.dumps({"case": case, "seconds": min(times), "peak": peak - before, "kept": kept - before,
                      "array_bytes": int(result_bytes(result)), "frame_bytes": frame_bytes}))
""")

CASES = ["pandas copy + train_test_split", "loader without transforms", "loader with transforms"]


def mib(n):
    return f"{n / 2 ** 20:8.1f} MiB"


def run_case(case, args, build=None):
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = os.path.abspath(build)
    out = subprocess.run([sys.executable, "-c", CASE_CODE, str(args.rows), case, str(args.repeat), args.table],
                         check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(out.strip().splitlines()[-1])


def show(r, build=None):
    where = f" {build}" if build else ""
    print(f"{r['case']:34} {r['seconds']:7.3f}s {mib(r['peak'])} {mib(r['kept'])} {mib(r['array_bytes'])} "
          f"{r['peak'] / r['kept']:9.2f}{where}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--table", choices=["synthetic", "sample"], default="synthetic")
    parser.add_argument("--builds", nargs="+", default=[None], metavar="DIR")
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()

    rows = f"{args.rows:,} rows x 20 columns" if args.table == "synthetic" else "the census sample"
    print(rows)
    print(f"{'case':34} {'time':>8} {'peak':>12} {'kept':>12} {'result arrays':>14} {'peak/kept':>9}")
    seconds = {}
    for round_ in range(args.rounds):
        builds = args.builds if round_ % 2 == 0 else args.builds[::-1]
        for case in CASES:
            for build in builds:
                r = run_case(case, args, build)
                show(r, build if len(args.builds) > 1 else None)
                seconds.setdefault((case, build), []).append(r["seconds"])
    if len(args.builds) > 1 or args.rounds > 1:
        print("median time (lowest-highest) over the rounds")
        for case in CASES:
            for build in args.builds:
                times = seconds[(case, build)]
                print(f"{case:34} {statistics.median(times):7.3f}s ({min(times):.3f}-{max(times):.3f}) {build or ''}")


if __name__ == "__main__":
    main()
