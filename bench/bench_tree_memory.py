"""Peak resident memory of the issue-tree segmentation as the rows grow.

    PYTHONPATH=build-rel python bench/bench_tree_memory.py [--scale 1 2 4 8] [--case NAME ...]
                                                       [--noise 0.01]

Each case and scale runs in a fresh interpreter of its own. In it the data (a loader and a data
pipeline on it) is made first, with every module the run uses imported; then a garbage
collection, the process's peak resident size is reset (writing "5" to /proc/self/clear_refs, so
that VmHWM restarts from the current VmRSS), the resident size is read (VmRSS), the subject runs
once, and the peak (VmHWM) is read. Before the reset, malloc_trim(0) hands the C library's free
heap back to the system, so that the run cannot fill memory that earlier work left resident and
free (which would hide more of a small run's memory than of a large one's). A case reports the
peak's growth over the resident size before the run, in MB (10^6 bytes), and how many segments
the run made. Linux only.

The cases:

- GetTreeSegmentLabelStep: one execute of the step with its defaults on the data pipeline (2F+1
  issue trees on the training rows, their segments into the store);
- IdentifyBiasSourcesAuto and IdentifyFeatureLeakPipelineAuto: one run of the pipeline (default
  plan, a new random-forest preset, not recorded) built on the data pipeline.

The data: the bundled census-income sample through dataset_loader_from_pandas with
[ConvertUnknownToNaN, Dropna, EncodeLabels], protected attribute "sex" (Male privileged),
favourable label ">50K". At scale k the sample's rows are repeated k times (k copies of each
row), and each continuous column gets normal noise of --noise times its standard deviation,
drawn by numpy.random.default_rng(0); scale 1 is the sample itself.

The target: at 4x the rows, the step's peak growth is at most 5 times the sample's and at most
100 MB.

BLAS and OpenMP run one thread per process unless the environment says otherwise, as in the
other benchmarks.
"""
import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

from bench_pipelines import CONTINUOUS, KpiReports  # noqa: E402  (after the thread settings)

CASES = ["GetTreeSegmentLabelStep", "IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto"]
TARGET_RATIO = 5.0
TARGET_MB = 100.0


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


def measure(case, scale, noise):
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
    store = run()
    peak = status_kb("VmHWM")
    return {"case": case, "scale": scale, "rows": len(data.store.dataset.x_train),
            "growth_mb": (peak - before) * 1024 / 1e6, "segments": len(store.get("segment_labels", {}))}


# --- driver -------------------------------------------------------------------------------------

def run_case(case, scale, noise, data_home):
    command = [sys.executable, __file__, "--child", case, str(scale), "--noise", str(noise)]
    # The package makes its data folder at import: a temporary one, not the user's.
    env = {**os.environ, "XDG_DATA_HOME": data_home}
    result = subprocess.run(command, capture_output=True, text=True, check=False, env=env)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        raise SystemExit(f"{case} at {scale}x failed")
    return json.loads(result.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--case", nargs="+", choices=CASES, default=CASES)
    parser.add_argument("--noise", type=float, default=0.01)
    parser.add_argument("--child", nargs=2, metavar=("CASE", "SCALE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.child[0], int(args.child[1]), args.noise)))
        return

    print(f"noise {args.noise} std; load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"{'case':34} {'scale':>5} {'rows':>8} {'peak growth':>12} {'segments':>8}")
    step = {}
    data_home = tempfile.mkdtemp(prefix="zorv-bench-tree-memory-")
    for case in args.case:
        for scale in args.scale:
            r = run_case(case, scale, args.noise, data_home)
            print(f"{case:34} {scale:>4}x {r['rows']:>8} {r['growth_mb']:>9.1f} MB {r['segments']:>8}",
                  flush=True)
            if case == "GetTreeSegmentLabelStep":
                step[scale] = r["growth_mb"]
    if 1 in step and 4 in step:
        ratio = step[4] / step[1]
        held = ratio <= TARGET_RATIO and step[4] <= TARGET_MB
        print(f"step at 4x: {step[4]:.1f} MB, {ratio:.2f}x the sample's "
              f"(target: at most {TARGET_RATIO:g}x and {TARGET_MB:g} MB): {'met' if held else 'MISSED'}")


if __name__ == "__main__":
    main()
