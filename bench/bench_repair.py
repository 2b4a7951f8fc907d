"""ResampleUnbiasedSegmentsStep against a literal NumPy implementation of the same repair.

    PYTHONPATH=build-rel python bench/bench_repair.py [--rows 1000000] [--features 20] [--repeat 3]

The training set has --rows rows of --features float64 features, 0/1 labels and protected
values, and 80 overlapping segments (40 cluster labels and 40 feature levels, so every row
lies in two segments), 8 of them flagged biased. Both cases resample the other 72 with
ratio 1 and build the repaired Dataset:

- step: the library's ResampleUnbiasedSegmentsStep in a RepairResamplePipeline;
- literal: per segment x[mask], y[mask], p[mask], the four group masks, a fresh
  default_rng(seed) with choice per group, the gathers and a concatenate per segment, then a
  concatenate over the segments (tests/repair_reference.py), and make_repaired_dataset.

Each case runs in a fresh interpreter. time: the best of --repeat runs. peak: the most
resident memory (VmHWM, which counts every allocation, C++ buffers included) above the
resident memory before the call, over the bytes of the repaired x, y and protected arrays;
targets: step/literal time <= 0.4, step peak <= 1.2.

RepairResamplePipeline on the bundled sample is measured in bench_pipelines.py.
"""
import argparse
import json
import os
import subprocess
import sys
import textwrap

CASE_CODE = textwrap.dedent("""
    import gc, json, sys, time
    from types import SimpleNamespace
    import numpy as np
    sys.path.insert(0, "tests")
    import repair_reference as ref
    import zorv_core
    from zorv_core.pipelines import steps
    from zorv_core.pipelines.repair_pipeline import RepairResamplePipeline
    from zorv_core.store import Store

    import logging
    logging.disable(logging.INFO)  # the pipelines' progress lines would only fill the output
    rows, features, case, repeat, seed = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), 4)
    BIAS = zorv_core.BiasParams("group", 1, 0, 1, 0)

    def world():
        rng = np.random.default_rng(0)
        x = rng.normal(size=(rows, features))
        y, p = rng.integers(0, 2, rows), (rng.random(rows) < 0.3).astype(np.int64)
        dataset = zorv_core.Dataset(x_train=x, y_train=y, protected_train=p, x_valid=x[:1000], y_valid=y[:1000],
                                    protected_valid=p[:1000], col={"features_col": [f"f{i}" for i in range(features)]})
        clusters, levels = rng.integers(0, 40, rows), rng.integers(0, 40, rows)
        masks = {k: clusters == k for k in range(40)}
        masks.update({f"{k}__level": levels == k for k in range(40)})
        labels = list(masks)
        store = Store()
        store.dataset, store.bias_params, store.repaired_datasets = dataset, BIAS, []
        store.segment_labels, store.all_segment_labels, store.biased_segment_labels = masks, labels, labels[::10]
        return store

    def run_step(store):
        RepairResamplePipeline(store=store, random_seed=seed, project=SimpleNamespace(id=1), record_to_db=False).run()
        return store.repaired_datasets.pop()

    def run_literal(store):
        ds = store.dataset
        labels = ref.unbiased_labels(store.all_segment_labels, store.biased_segment_labels)
        x, y, p, indx = ref.resample_segments(ds.x_train, ds.y_train, ds.protected_train,
                                              [(label, store.segment_labels[label]) for label in labels],
                                              store.bias_params, 1, seed)
        return steps.make_repaired_dataset(parent_dataset=ds, x_train_r=x, y_train_r=y, protected_train_r=p,
                                           x_valid_r=ds.x_valid, y_valid_r=ds.y_valid,
                                           protected_valid_r=ds.protected_valid, col=ds.col, name="literal")

    def resident_kb(field):
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field):
                    return int(line.split()[1])

    store = world()
    run = run_step if case == "step" else run_literal
    times = []
    for i in range(repeat):
        gc.collect()
        before = resident_kb("VmRSS:")
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        start = time.perf_counter()
        repaired = run(store)
        times.append(time.perf_counter() - start)
        peak = (resident_kb("VmHWM:") - before) * 1024
        kept = repaired.x_train.nbytes + repaired.y_train.nbytes + repaired.protected_train.nbytes
        if i == 0:
            first_peak = peak
        del repaired
    print(json.dumps({"time": min(times), "peak": first_peak, "repaired": kept}))
""")


def run_case(rows, features, case, repeat):
    proc = subprocess.run([sys.executable, "-c", CASE_CODE, str(rows), str(features), case, str(repeat)],
                          capture_output=True, text=True, env=dict(os.environ), check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--features", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    results = {case: run_case(args.rows, args.features, case, args.repeat) for case in ("literal", "step")}
    repaired = results["step"]["repaired"]
    print(f"{args.rows:,} rows x {args.features} features, 72 of 80 overlapping segments resampled, "
          f"repaired arrays {repaired / 2**20:,.0f} MiB")
    for case, r in results.items():
        print(f"  {case:8s} time {r['time']:7.3f} s   peak {r['peak'] / 2**20:7,.0f} MiB "
              f"= {r['peak'] / r['repaired']:.2f}x the repaired arrays")
    print(f"  step / literal time: {results['step']['time'] / results['literal']['time']:.2f} (target <= 0.4); "
          f"step peak: {results['step']['peak'] / repaired:.2f}x (target <= 1.2)")


if __name__ == "__main__":
    main()
