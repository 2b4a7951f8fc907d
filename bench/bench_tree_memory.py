"""Peak resident memory of the issue-tree segmentation as the rows grow.

    PYTHONPATH=build-rel python bench/bench_tree_memory.py [--scale 1 2 4 8] [--case NAME ...]
                                                       [--noise 0.01] [--rows 100000 ...]
                                                       [--builds DIR ...] [--repeat 1]

Each case and scale runs in a fresh interpreter of its own. In it the data (a loader and a data
pipeline on it) is made first, with every module the run uses imported; then a garbage
collection, the process's peak resident size is reset (writing "5" to /proc/self/clear_refs, so
that VmHWM restarts from the current VmRSS), the resident size is read (VmRSS), the subject runs
once, and the peak (VmHWM) is read. Before the reset, malloc_trim(0) hands the C library's free
heap back to the system, so that the run cannot fill memory that earlier work left resident and
free (which would hide more of a small run's memory than of a large one's). A case reports the
peak's growth over the resident size before the run, in MB (10^6 bytes), and how many segments
the run made, and the CPU time (user and system) of the run. Linux only.

The cases:

- GetTreeSegmentLabelStep: one execute of the step with its defaults on the data pipeline (2F+1
  issue trees on the training rows, their segments into the store);
- IdentifyBiasSourcesAuto and IdentifyFeatureLeakPipelineAuto: one run of the pipeline (default
  plan, a new random-forest preset, not recorded) built on the data pipeline;
- deep-skew-tree: one SkewIssueDecisionTree without a depth limit on a table where the skew
  between the groups changes steadily along a continuous column, so that the tree peels off one
  end at a time and grows a hundred levels deep and more. Its scales are --rows (not --scale): a
  table of that many rows, the columns "a" and "b" uniform on [0, 1) and "sex" 0 or 1, and
  y = 1 with the probability 0.5 + (a - 0.5)(2 sex - 1), all drawn by numpy.random.default_rng(0);
  min_samples 1000, threshold 0.2, both continuous columns. Besides the peak (in MiB, 2^20 bytes,
  here) it reports the tree's depth, what the tree holds while it lives (the resident growth
  once its segments' masks are built, after a garbage collection and malloc_trim), those masks'
  size, and the budget the tree is held to: its masks, the table's own size and 8 bytes a row.
  It also reports, right after the growth, the arrays of rows the tree's nodes hold (their masks
  and the arrays their positions view, each once) and their bytes, the size of the tree's pickle,
  and the same arrays and bytes of the tree loaded from that pickle.

The data: the bundled census-income sample through dataset_loader_from_pandas with
[ConvertUnknownToNaN, Dropna, EncodeLabels], protected attribute "sex" (Male privileged),
favourable label ">50K". At scale k the sample's rows are repeated k times (k copies of each
row), and each continuous column gets normal noise of --noise times its standard deviation,
drawn by numpy.random.default_rng(0); scale 1 is the sample itself.

The targets: at 4x the rows, the step's peak growth is at most 5 times the sample's and at most
100 MB; the deep tree's peak at 400,000 rows at most 120 MiB, each doubling of its rows at most
doubles its peak (+10%), and what it holds stays within its budget.

--builds runs every case in each of the given build folders (as PYTHONPATH) in turn, --repeat
times, interleaved (A B A B ...), and prints each run: the way to compare two builds' time and
memory on a loaded machine.

BLAS and OpenMP run one thread per process unless the environment says otherwise, as in the
other benchmarks.
"""
import argparse
import gc
import json
import os
import pickle
import subprocess
import sys
import tempfile
import time

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

from bench_pipelines import CONTINUOUS, KpiReports  # noqa: E402  (after the thread settings)

DEEP = "deep-skew-tree"
CASES = ["GetTreeSegmentLabelStep", "IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto", DEEP]
TARGET_RATIO = 5.0
TARGET_MB = 100.0
DEEP_TARGET_MIB = 120.0
DEEP_TARGET_ROWS = 400_000
DEEP_DOUBLING = 2.2
MIB = 2 ** 20


# --- data ------------------------------------------------------------------------------------

def sample_frame(scale, noise):
    import numpy as np
    import pandas as pd
    import zorv_core

    frame = zorv_core.load_sample("adult")
    if scale == 1:
        return frame
    frame = pd.concat([frame] * scale, ignore_index=True)
    rng = np.random.default_rng(0)
    for name in CONTINUOUS:
        values = frame[name].to_numpy(dtype=float)
        frame[name] = values + rng.normal(scale=noise * values.std(), size=len(values))
    return frame


def make_data_pipeline(scale, noise):
    import zorv_core

    params = zorv_core.BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                                  positive_outcome_label=">50K", negative_outcome_label="<=50K")
    loader = zorv_core.dataset_loader_from_pandas(
        sample_frame(scale, noise), label="income", bias_params=params,
        transforms=[zorv_core.ConvertUnknownToNaN, zorv_core.Dropna, zorv_core.EncodeLabels])
    return zorv_core.DataPipeline(loader, project=KpiReports(), record_to_db=False)


def deep_table(rows):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(0)
    sex = rng.integers(0, 2, rows)
    a = rng.random(rows)
    x = pd.DataFrame({"a": a, "b": rng.random(rows), "sex": sex})
    y = (rng.random(rows) < np.clip(0.5 + (a - .5) * (2 * sex - 1), 0, 1)).astype(int)
    return x, y


def rows_held(root):
    """The arrays of rows the nodes of a tree hold (their masks, and the arrays their positions
    view, each counted once) and their bytes."""
    import numpy as np

    arrays, stack = {}, [root]
    while stack:
        node = stack.pop()
        for name in ("mask", "_rows"):
            held = vars(node).get(name)
            if held is not None:
                owner = held.base if isinstance(held.base, np.ndarray) else held
                arrays[id(owner)] = owner
        stack.extend(node.children)
    return len(arrays), sum(a.nbytes for a in arrays.values())


def tree_depth(root):
    deepest, stack = 0, [root]
    while stack:
        node = stack.pop()
        deepest = max(deepest, node.depth)
        stack.extend(node.children)
    return deepest


# --- the process's memory ----------------------------------------------------------------------

def status_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit(f"no {field} in /proc/self/status")


def trim_heap():
    import ctypes

    ctypes.CDLL("libc.so.6").malloc_trim(0)


def reset_peak():
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


# --- one case in this process --------------------------------------------------------------

def subject(case, data):
    """The run to measure, prepared (not run)."""
    import zorv_core
    from zorv_core.pipelines.steps import GetTreeSegmentLabelStep

    if case == "GetTreeSegmentLabelStep":
        step = GetTreeSegmentLabelStep()

        def run():
            step.execute(data.log, data)
            return data.store
        return run
    pipeline_class = getattr(zorv_core, case)

    def run():
        pipeline = pipeline_class(data, record_to_db=False)
        pipeline.run()
        if pipeline.state.name != "COMPLETE":
            raise SystemExit(f"{case} ended {pipeline.state.name}")
        return pipeline.store
    return run


def measure_deep(rows):
    from zorv_core import SkewIssueDecisionTree

    x, y = deep_table(rows)
    gc.collect()
    trim_heap()
    reset_peak()
    before = status_kb("VmRSS")
    cpu = time.process_time()
    tree = SkewIssueDecisionTree(x, y, min_samples=1000, categorical=[], continuous=["a", "b"], encoders=None,
                                 threshold=0.2, protected="sex", privileged=1, unprivileged=0,
                                 positive_class=1, negative_class=0)
    cpu = time.process_time() - cpu
    peak = status_kb("VmHWM")
    # The rows held and stored right after the growth, before any segment's mask is built.
    grown_arrays, grown_bytes = rows_held(tree)
    stored = pickle.dumps(tree)
    loaded_arrays, loaded_bytes = rows_held(pickle.loads(stored))
    stored_bytes = len(stored)
    del stored
    segments = tree.get_segments()
    masks = sum(mask.nbytes for mask in {id(m): m for m in segments.values()}.values())
    del segments
    gc.collect()
    trim_heap()
    held = status_kb("VmRSS") - before
    table = int(x.memory_usage(deep=True).sum()) + y.nbytes
    return {"case": DEEP, "scale": rows, "rows": rows, "depth": tree_depth(tree), "cpu_s": cpu,
            "growth_mib": (peak - before) * 1024 / MIB, "held_mib": held * 1024 / MIB,
            "masks_mib": masks / MIB, "budget_mib": (masks + table + 8 * rows) / MIB,
            "segments": len(tree.get_segments()), "grown_arrays": grown_arrays, "grown_mb": grown_bytes / 1e6,
            "loaded_arrays": loaded_arrays, "loaded_mb": loaded_bytes / 1e6, "pickle_mib": stored_bytes / MIB,
            "table_mb": table / 1e6}


def measure(case, scale, noise):
    if case == DEEP:
        return measure_deep(scale)
    # The modules the runs use, imported before the peak is reset.
    import sklearn.cluster  # noqa: F401
    import sklearn.ensemble  # noqa: F401
    import sklearn.tree  # noqa: F401
    import xgboost  # noqa: F401

    data = make_data_pipeline(scale, noise)
    run = subject(case, data)
    gc.collect()
    trim_heap()
    reset_peak()
    before = status_kb("VmRSS")
    cpu = time.process_time()
    store = run()
    cpu = time.process_time() - cpu
    peak = status_kb("VmHWM")
    return {"case": case, "scale": scale, "rows": len(data.store.dataset.x_train), "cpu_s": cpu,
            "growth_mb": (peak - before) * 1024 / 1e6, "segments": len(store.get("segment_labels", {}))}


# --- driver -------------------------------------------------------------------------------------

def run_case(case, scale, noise, data_home, build=None):
    command = [sys.executable, __file__, "--child", case, str(scale), "--noise", str(noise)]
    # The package makes its data folder at import: a temporary one, not the user's.
    env = {**os.environ, "XDG_DATA_HOME": data_home}
    if build is not None:
        env["PYTHONPATH"] = os.path.abspath(build)
    result = subprocess.run(command, capture_output=True, text=True, check=False, env=env)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        raise SystemExit(f"{case} at {scale} failed")
    return json.loads(result.stdout.strip().splitlines()[-1])


def load():
    return f"load {os.getloadavg()[0]:.1f}"


def show(r, build):
    where = f" {build}" if build is not None else ""
    if r["case"] == DEEP:
        print(f"{DEEP:34} {r['rows']:>8} depth {r['depth']:>4} {r['growth_mib']:>8.1f} MiB peak "
              f"{r['held_mib']:>7.1f} MiB held (masks {r['masks_mib']:.1f}, budget {r['budget_mib']:.1f}) "
              f"{r['segments']:>4} segments {r['cpu_s']:>7.2f} s CPU  {load()}{where}", flush=True)
        print(f"{'':34} {'':>8} rows held: grown {r['grown_arrays']} arrays {r['grown_mb']:.1f} MB; pickled "
              f"{r['pickle_mib']:.1f} MiB (table {r['table_mb']:.1f} MB), loaded {r['loaded_arrays']} arrays "
              f"{r['loaded_mb']:.1f} MB", flush=True)
    else:
        print(f"{r['case']:34} {r['scale']:>4}x {r['rows']:>8} {r['growth_mb']:>9.1f} MB {r['segments']:>8} "
              f"{r['cpu_s']:>7.2f} s CPU  {load()}{where}", flush=True)


def verdicts(step, deep):
    if 1 in step and 4 in step:
        ratio = step[4] / step[1]
        held = ratio <= TARGET_RATIO and step[4] <= TARGET_MB
        print(f"step at 4x: {step[4]:.1f} MB, {ratio:.2f}x the sample's "
              f"(target: at most {TARGET_RATIO:g}x and {TARGET_MB:g} MB): {'met' if held else 'MISSED'}")
    if not deep:
        return
    rows = sorted(deep)
    if DEEP_TARGET_ROWS in deep:
        peak = deep[DEEP_TARGET_ROWS]["growth_mib"]
        print(f"deep tree at {DEEP_TARGET_ROWS} rows: {peak:.1f} MiB peak (target: at most "
              f"{DEEP_TARGET_MIB:g} MiB): {'met' if peak <= DEEP_TARGET_MIB else 'MISSED'}")
    for low, high in zip(rows, rows[1:]):
        if high == 2 * low:
            ratio = deep[high]["growth_mib"] / deep[low]["growth_mib"]
            print(f"deep tree from {low} to {high} rows: the peak grows {ratio:.2f}x (target: at most "
                  f"{DEEP_DOUBLING:g}x): {'met' if ratio <= DEEP_DOUBLING else 'MISSED'}")
    over = [r for r in rows if deep[r]["held_mib"] > deep[r]["budget_mib"]]
    print(f"deep tree held within its budget (masks + table + 8 bytes a row): "
          f"{'met' if not over else 'MISSED at ' + ', '.join(map(str, over)) + ' rows'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--rows", type=int, nargs="+", default=[100_000, 200_000, 400_000, 800_000])
    parser.add_argument("--case", nargs="+", choices=CASES, default=CASES)
    parser.add_argument("--noise", type=float, default=0.01)
    parser.add_argument("--builds", nargs="+", default=[None], metavar="DIR")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--child", nargs=2, metavar=("CASE", "SCALE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.child[0], int(args.child[1]), args.noise)))
        return

    print(f"noise {args.noise} std; {load()} on {os.cpu_count()} cores")
    print(f"{'case':34} {'scale':>5} {'rows':>8} {'peak growth':>12} {'segments':>8} {'CPU':>9}")
    step, deep = {}, {}
    data_home = tempfile.mkdtemp(prefix="zorv-bench-tree-memory-")
    for case in args.case:
        for scale in args.rows if case == DEEP else args.scale:
            for _ in range(args.repeat):
                for build in args.builds:
                    r = run_case(case, scale, args.noise, data_home, build)
                    show(r, build if len(args.builds) > 1 else None)
                    if build == args.builds[0] and case == "GetTreeSegmentLabelStep":
                        step[scale] = r["growth_mb"]
                    if build == args.builds[0] and case == DEEP:
                        deep[scale] = r
    if len(args.builds) > 1:
        print(f"verdicts for the first build, {args.builds[0]}, its last run:")
    verdicts(step, deep)


if __name__ == "__main__":
    main()
