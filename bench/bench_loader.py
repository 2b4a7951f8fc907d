"""Time and peak memory of building a DatasetLoader, next to a plain pandas copy plus
train_test_split of the same frame.

    PYTHONPATH=build-rel python bench/bench_loader.py [--rows 1000000] [--repeat 3]

The frame has 20 columns: 10 numeric (int64 and float64) and 10 text columns, one of them
the label and one the protected attribute, with a few "?" markers. Each case runs in a
fresh interpreter, so that one case's memory does not colour the next:

- time: the best of --repeat runs, without tracing;
- peak: the most memory allocated at once during the call, above what was allocated
  before it (tracemalloc, which NumPy and pandas report their buffers to);
- kept: what is still allocated when the call has returned and its result is held;
- peak/kept: the loader aims at 2 or less, one transient copy beyond
  its result.
"""
import argparse
import json
import subprocess
import sys
import textwrap

CASE_CODE = textwrap.dedent("""
    import gc, json, sys, time, tracemalloc
    import numpy as np, pandas as pd
    from sklearn.model_selection import train_test_split
    import zorv_core

    rows, case, repeat = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])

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

    frame = make_frame(rows)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    results = []
    for case in CASES:
        out = subprocess.run([sys.executable, "-c", CASE_CODE, str(args.rows), case, str(args.repeat)],
                             check=True, capture_output=True, text=True).stdout
        results.append(json.loads(out.strip().splitlines()[-1]))

    print(f"{args.rows:,} rows x 20 columns; frame (shallow) {mib(results[0]['frame_bytes']).strip()}")
    print(f"{'case':34} {'time':>8} {'peak':>12} {'kept':>12} {'result arrays':>14} {'peak/kept':>9}")
    for r in results:
        print(f"{r['case']:34} {r['seconds']:7.2f}s {mib(r['peak'])} {mib(r['kept'])} {mib(r['array_bytes'])} "
              f"{r['peak'] / r['kept']:9.2f}")


if __name__ == "__main__":
    main()
