"""Time and peak memory of building a DatasetLoader, next to a plain pandas copy plus
train_test_split of the same frame.

    PYTHONPATH=build-rel python bench/bench_loader.py [--rows 1000000] [--repeat 3]
        [--table synthetic|sample|sample-texts|ids|wide] [--builds DIR DIR ... [--rounds 3]]

The synthetic frame has --rows rows and 20 columns: 10 numeric (int64 and float64) and 10
text columns, one of them the label and one the protected attribute, with a few "?" markers.
--table sample takes the bundled census-income sample instead (32,561 rows, 15 columns, its
gaps written "?"); sample-texts is that sample written to a CSV file and read back with
dtype=str, so that its numbers are texts. Tables of numbers written as texts (the text type a
CSV file read with dtype=str gives), beside a text label and protected attribute: ids has 20
ID-like columns (integers of up to nine digits, nearly all distinct) of --rows rows, wide 200
columns of --rows rows with 10 to a million distinct values each (--rows 100000 is the usual
size). Each case runs in a fresh interpreter, so that one case's memory does not colour the
next:

- time: the best of --repeat runs, without tracing, and the processor time of the best
  (time.process_time: every thread of the process, and less of what other processes on a
  shared machine take);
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

    def groups(rng, rows):
        return {"sex": pd.Series(np.array(["Male", "Female"], dtype=object)[rng.integers(0, 2, rows)], dtype="str"),
                "income": pd.Series(np.array([">50K", "<=50K"], dtype=object)[rng.integers(0, 2, rows)],
                                    dtype="str")}

    def number_texts(rows, widths):
        rng = np.random.default_rng(0)
        columns = {f"n_{i}": pd.Series(rng.integers(0, 10 ** width, rows).astype(str), dtype="str")
                   for i, width in enumerate(widths)}
        return pd.DataFrame({**columns, **groups(rng, rows)})

    def sample_as_texts():
        import tempfile
        with tempfile.TemporaryDirectory() as folder:
            path = folder + "/adult.csv"
            zorv_core.load_sample("adult").to_csv(path, index=False)
            return pd.read_csv(path, dtype=str)

    def make_table(table, rows):
        if table == "synthetic":
            return make_frame(rows)
        if table == "sample":
            return zorv_core.load_sample("adult")
        if table == "sample-texts":
            return sample_as_texts()
        if table == "ids":
            return number_texts(rows, [9] * 20)
        return number_texts(rows, [1 + i % 6 for i in range(200)])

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

    frame = make_table(table, rows)
    frame_bytes = int(frame.memory_usage(deep=False, index=True).sum())
    times, cpu = [], []
    for _ in range(repeat):
        gc.collect()
        start, start_cpu = time.perf_counter(), time.process_time()
        result = run(frame)
        times.append(time.perf_counter() - start)
        cpu.append(time.process_time() - start_cpu)
        del result

    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    tracemalloc.reset_peak()
    result = run(frame)
    kept, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    print(json.dumps({"case": case, "seconds": min(times), "cpu": min(cpu), "peak": peak - before,
                      "kept": kept - before, "array_bytes": int(result_bytes(result)), "frame_bytes": frame_bytes}))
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
    print(f"{r['case']:34} {r['seconds']:7.3f}s {r['cpu']:7.3f}s {mib(r['peak'])} {mib(r['kept'])} "
          f"{mib(r['array_bytes'])} "
          f"{r['peak'] / r['kept']:9.2f}{where}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--table", choices=["synthetic", "sample", "sample-texts", "ids", "wide"],
                        default="synthetic")
    parser.add_argument("--builds", nargs="+", default=[None], metavar="DIR")
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()

    rows = {"synthetic": f"{args.rows:,} rows x 20 columns", "sample": "the census sample",
            "sample-texts": "the census sample read with dtype=str",
            "ids": f"{args.rows:,} rows x 20 ID-like columns of numbers written as texts",
            "wide": f"{args.rows:,} rows x 200 columns of numbers written as texts"}[args.table]
    print(rows)
    print(f"{'case':34} {'time':>8} {'cpu':>8} {'peak':>12} {'kept':>12} {'result arrays':>14} {'peak/kept':>9}")
    seconds = {}
    for round_ in range(args.rounds):
        builds = args.builds if round_ % 2 == 0 else args.builds[::-1]
        for case in CASES:
            for build in builds:
                r = run_case(case, args, build)
                show(r, build if len(args.builds) > 1 else None)
                seconds.setdefault((case, build), []).append((r["seconds"], r["cpu"]))
    if len(args.builds) > 1 or args.rounds > 1:
        print("median time and cpu (lowest-highest) over the rounds")
        for case in CASES:
            for build in args.builds:
                times, cpu = zip(*seconds[(case, build)])
                print(f"{case:34} {statistics.median(times):7.3f}s ({min(times):.3f}-{max(times):.3f}) "
                      f"{statistics.median(cpu):7.3f}s ({min(cpu):.3f}-{max(cpu):.3f}) {build or ''}")


if __name__ == "__main__":
    main()
