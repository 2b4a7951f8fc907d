"""Whole pipelines against their own model work, on the bundled sample and on a frame ten times
its size.

    PYTHONPATH=build-rel python bench/bench_pipelines.py [--pairs 6] [--case NAME ...] [--scale 1|10]

on a Release build (cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
-Dpybind11_DIR=$(python -m pybind11 --cmakedir) && cmake --build build-rel).

Each case runs in a fresh interpreter of its own. In it the pipeline (P) and its baseline (B)
run interleaved, P B B P P B B P ..., so that load drifting on a shared machine falls on both
sides of every pair; each pair gives one ratio P / B, and the case reports the median of the
per-pair ratios with their spread (lowest to highest) by two clocks: the process's CPU time
(every thread's), which a machine that is shared by more busy processes than it has cores
inflates far less, and the wall clock. It also reports the median CPU time the pipeline spends
outside its own model calls, the median wall-clock time of a pipeline run, and, where the
baseline stands trees in for the issue trees, the per-pair ratio of the pipeline's CPU time
outside the model to the trees' alone. Whatever a run needs beforehand
(a data pipeline to build on, a store with an identification, the baseline's segments) is made
before its clock starts; every run starts after a garbage collection. The peak resident memory
(resource.getrusage) is that of the case's process, pipeline and baseline together.

The data:

- sample: the bundled census-income sample through dataset_loader_from_pandas with
  [ConvertUnknownToNaN, Dropna, EncodeLabels], protected attribute "sex" (Male privileged),
  favourable label ">50K";
- 10x: ten times as many rows of the sample, drawn with replacement by
  numpy.random.default_rng(0), with small normal noise on the continuous columns, through the
  same loader.

Model calls. The fit, fit_predict, predict and predict_proba methods of the estimator classes the
pipelines use (scikit-learn's RandomForestClassifier, LogisticRegression and KMeans, XGBoost's
XGBClassifier) are timed, outermost calls only (a predict that calls predict_proba counts once).
Before the timed runs the pipeline runs once untimed and its model calls are recorded: the
estimator's parameters at each fit, the estimator itself when it was fitted before the run, and
the very arrays it was given. The baseline "model work" replays exactly these calls, each fit on
a fresh clone of the estimator: the same fits on the same rows and the same predictions of the
same rows, and nothing the pipeline does not do. Every timed pipeline run is checked against the
record (classes, methods, shapes); a run that made other calls is reported, since the ratio then
compares unlike work.

Baselines and targets:

- DataPipeline, random-forest and logistic-regression presets: its model work. Random forest at
  most 1.15x on the sample and 1.10x on the 10x frame; logistic regression under 0.1 s outside
  the model on the sample.
- IdentifyBiasSources (default plan): its model work (KMeans with 10 clusters, the random-forest
  preset's fit, one predict of the segments' validation rows). At most 1.5x on the sample, 1.3x
  on the 10x frame.
- IdentifyFeatureLeakPipeline (default plan): one numpy.corrcoef of the stacked segment columns
  per segment, with the target and then with the protected attribute, over the same
  feature-level segments (made beforehand). At most 1.0x.
- RepairResamplePipeline (default plan) on the store of an identification made beforehand
  (k-means clusters and feature levels, per-segment decision trees, ranking): a literal NumPy
  implementation of its step (tests/repair_reference.py) and make_repaired_dataset on the same
  store. At most 1.2x.
- IdentifyBiasSourcesAuto (default plan): its model work plus 2F+1 scikit-learn
  DecisionTreeClassifier fits (min_samples_split 1000, depth 5, the last without a limit) on the
  training features, standing for the trees. At most 1.3x on the sample. The random-forest
  preset's fit is most of the model work and runs on every core on both sides, so the ratio of
  the whole runs moves little with the trees' own cost: the time outside the model against the
  stand-in trees alone shows it.
- IdentifyFeatureLeakPipelineAuto (default plan): the same tree fits plus one numpy.corrcoef per
  tree segment as above (segments made beforehand). At most 1.3x on the sample.
- DebiasPipeline with identify and repair phases (default plans) on a data pipeline that has
  run: its model work (the identification's, the random-forest fit on the repaired training
  rows and its predictions). At most 1.25x on the sample, 1.1x on the 10x frame. The repaired
  data set a run adds to the data pipeline's list is taken out again before the next run.
- EvaluateDebiasPipeline (default step) on a debias run made beforehand (identify and repair
  phases, default plans): its model work (the fit of the new data pipeline on the repaired data
  set, the identification's clustering and predictions with the identify model it keeps, the
  debias refit, and their predictions). At most 1.3x on the sample, 1.2x on the 10x frame.

BLAS and OpenMP run one thread per process unless the environment says otherwise: on a shared
machine, oversubscribed BLAS threads make a logistic regression on the sample take seconds.

Recording: the figures are for pipelines that are not recorded (record_to_db=False). The
"recorded" case runs the feature-leak pipeline recorded in a database in a temporary folder,
built on a recorded data pipeline, against the same pipeline unrecorded: its ratio is what
recording costs.

A later pipeline joins by adding its case to CASES: the data scale, what prepares the subject
from the loader (or None for the loader itself), the pipeline and the baseline. The pipeline and
the baseline are functions of the subject that prepare a run, untimed, and return the function
that is timed; the baseline also receives the recorded model calls.
"""
import argparse
import copy
import gc
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

CONTINUOUS = ["age", "fnlwgt", "education-num", "capital-gain", "capital-loss", "hours-per-week"]

# The estimator classes whose calls are the pipelines' model work, and the calls that count.
MODEL_CLASSES = [("sklearn.ensemble", "RandomForestClassifier"), ("sklearn.linear_model", "LogisticRegression"),
                 ("sklearn.cluster", "KMeans"), ("xgboost", "XGBClassifier")]
FITS = ("fit", "fit_predict")
PREDICTS = ("predict", "predict_proba")


class KpiReports:
    """A project stand-in that keeps the KPI reports (the benchmark records nothing)."""

    id = None

    def __init__(self):
        self.reports = []

    def update_kpis(self, **kwargs):
        self.reports.append(kwargs)


# --- model calls --------------------------------------------------------------------------

class Call:
    """One outermost model call as the pipeline made it."""

    def __init__(self, estimator, method, args, kwargs):
        self.estimator, self.method, self.args, self.kwargs = estimator, method, args, kwargs
        self.template = None  # a fit: an unfitted clone; a predict: a fitted estimator or None

    def signature(self):
        shapes = tuple(getattr(a, "shape", None) for a in self.args)
        return type(self.estimator).__name__, self.method, shapes


def clocks():
    """The wall-clock and the process's CPU time, in seconds."""
    return time.perf_counter(), time.process_time()


class ModelCalls:
    """Times the estimators' own calls and, while recording, keeps them for the replay."""

    def __init__(self):
        self.depth = 0
        self.spent = [0.0, 0.0]  # wall, cpu
        self.signatures = []
        self.recording = None

    def install(self):
        import importlib

        for module_name, class_name in MODEL_CLASSES:
            try:
                cls = getattr(importlib.import_module(module_name), class_name)
            except ImportError:
                continue
            for method in FITS + PREDICTS:
                if hasattr(cls, method):
                    setattr(cls, method, self._wrap(getattr(cls, method), method))

    def start(self, record=False):
        self.spent, self.signatures = [0.0, 0.0], []
        self.recording = [] if record else None

    def _wrap(self, function, method):
        calls = self

        def timed(estimator, *args, **kwargs):
            if calls.depth:
                return function(estimator, *args, **kwargs)
            call = Call(estimator, method, args, kwargs)
            if calls.recording is not None:
                calls._keep(call)
            calls.depth += 1
            start = clocks()
            try:
                return function(estimator, *args, **kwargs)
            finally:
                for i, (end, begin) in enumerate(zip(clocks(), start)):
                    calls.spent[i] += end - begin
                calls.depth -= 1
                calls.signatures.append(call.signature())
        return timed

    def _keep(self, call):
        from sklearn.base import clone

        if call.method in FITS:
            call.template = clone(call.estimator)
        elif not any(c.estimator is call.estimator and c.method in FITS for c in self.recording):
            # Fitted before the run: the replay predicts with a copy of it as it is now.
            earlier = [c.template for c in self.recording if c.estimator is call.estimator]
            call.template = earlier[0] if earlier else copy.deepcopy(call.estimator)
        self.recording.append(call)


def replay(calls):
    """The recorded model calls, each fit on a fresh clone of its estimator (made untimed)."""
    from sklearn.base import clone

    fresh = [clone(c.template) if c.method in FITS else None for c in calls]

    def run():
        fitted = {}
        for call, estimator in zip(calls, fresh):
            if estimator is None:
                estimator = fitted.get(id(call.estimator), call.template)
            else:
                fitted[id(call.estimator)] = estimator
            getattr(estimator, call.method)(*call.args, **call.kwargs)
    return run


# --- data -------------------------------------------------------------------------------

def sample_frame(scale):
    import numpy as np
    import zorv_core

    frame = zorv_core.load_sample("adult")
    if scale == 1:
        return frame
    rng = np.random.default_rng(0)
    frame = frame.iloc[rng.integers(0, len(frame), scale * len(frame))].reset_index(drop=True)
    for name in CONTINUOUS:
        values = frame[name].to_numpy(dtype=float)
        frame[name] = values + rng.normal(scale=0.01 * values.std(), size=len(values))
    return frame


def make_loader(scale):
    import zorv_core

    params = zorv_core.BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                                  positive_outcome_label=">50K", negative_outcome_label="<=50K")
    return zorv_core.dataset_loader_from_pandas(
        sample_frame(scale), label="income", bias_params=params,
        transforms=[zorv_core.ConvertUnknownToNaN, zorv_core.Dropna, zorv_core.EncodeLabels])


def new_data_pipeline(loader, **kwargs):
    import zorv_core

    return zorv_core.DataPipeline(loader, project=KpiReports(), record_to_db=False, **kwargs)


def completed(pipeline):
    if pipeline.state.name != "COMPLETE":
        raise SystemExit(f"{type(pipeline).__name__} ended {pipeline.state.name}")


# --- subjects (made once per case, untimed) -----------------------------------------------

def with_segments(make_segments):
    """The loader with the segments a leakage baseline measures, made once beforehand."""
    def prepare(loader):
        return loader, make_segments(loader)
    return prepare


def feature_level_segments(loader):
    """The feature-leak pipeline's segments (categorical levels)."""
    from zorv_core.pipelines.steps import GetGroupLabelStep

    data = new_data_pipeline(loader)
    GetGroupLabelStep(group_def=["cluster_level", "feature_level"]).execute(data.log, data)
    return list(data.store.segment_labels.values())


def tree_segments(loader):
    """The feature-leak-auto pipeline's segments (issue trees, proxy threshold 0.6)."""
    from zorv_core.pipelines.steps import GetTreeSegmentLabelStep

    data = new_data_pipeline(loader)
    GetTreeSegmentLabelStep(proxy_threshold=0.6).execute(data.log, data)
    return list(data.store.segment_labels.values())


def identified(loader):
    """A data pipeline's store with an identification's segment entries, for the repair case."""
    import zorv_core
    from sklearn.tree import DecisionTreeClassifier
    from zorv_core.pipelines import steps

    data = new_data_pipeline(loader)
    identify = zorv_core.RepairResamplePipeline(data, project=KpiReports(), record_to_db=False, steps=[
        steps.GetGroupLabelStep(nr_groups=20, group_def=["unsupervised", "feature_level"]),
        steps.FitSegmentStep(zorv_core.Model(DecisionTreeClassifier(max_depth=4, random_state=0))),
        steps.RankBiasedSegmentsStep()])
    identify.run()
    return identify.store


def ran_data_pipeline(loader):
    """A data pipeline that has run: its KPIs are the debias runs' baseline."""
    data = new_data_pipeline(loader)
    data.run()
    return data


def debias_run(loader):
    """A debias pipeline that has run with identify and repair phases, for the evaluation."""
    data = ran_data_pipeline(loader)
    debias = new_debias(data)
    debias.run()
    completed(debias)
    return debias


def new_debias(data):
    import zorv_core

    project = data.project
    return zorv_core.DebiasPipeline(
        data, identify_pipeline=zorv_core.IdentifyBiasSources(data, project=project, record_to_db=False),
        repair_pipeline=zorv_core.RepairResamplePipeline(data, project=project, record_to_db=False),
        project=project, record_to_db=False)


# --- pipelines: prepare a run untimed, return what is timed -----------------------------------

def data_pipeline(preset_name):
    def prepare(loader):
        import zorv_core

        model = getattr(zorv_core, preset_name)()

        def run():
            pipeline = new_data_pipeline(loader, model=model)
            pipeline.run()
            return pipeline
        return run
    return prepare


def on_data_pipeline(pipeline_name, **kwargs):
    """A pipeline built on a new data pipeline (made untimed) and run."""
    def prepare(subject):
        import zorv_core

        loader = subject[0] if isinstance(subject, tuple) else subject
        data = new_data_pipeline(loader)

        def run():
            # Its own new preset: a model with a predict of its own would be predicted segment by
            # segment instead of in one call.
            pipeline = getattr(zorv_core, pipeline_name)(data, record_to_db=False, **kwargs)
            pipeline.run()
            return pipeline
        return run
    return prepare


def repair_pipeline(store):
    import zorv_core

    if store.repaired_datasets:
        store.repaired_datasets.pop()

    def run():
        pipeline = zorv_core.RepairResamplePipeline(store=store, project=KpiReports(), record_to_db=False)
        pipeline.run()
        if not store.repaired_datasets:
            raise SystemExit("the repair made no data set")
        return pipeline
    return run


def debias_pipeline(data):
    # Every run starts from the data pipeline as it was after its own run: without repaired data
    # sets.
    data.store.repaired_datasets.clear()

    def run():
        debias = new_debias(data)
        debias.run()
        return debias
    return run


def recorded_data_pipeline(loader):
    """A data pipeline recorded in the database of the current project (a temporary folder)."""
    import zorv_core

    return zorv_core.DataPipeline(loader)


def feature_leak(record):
    def prepare(data):
        import zorv_core

        def run():
            pipeline = zorv_core.IdentifyFeatureLeakPipeline(data, record_to_db=record)
            pipeline.run()
            return pipeline
        return run
    return prepare


def unrecorded_feature_leak(data, calls):
    return feature_leak(False)(data)


def evaluate_debias_pipeline(debias):
    import zorv_core

    def run():
        evaluation = zorv_core.EvaluateDebiasPipeline(debias_pipeline=debias, project=debias.project,
                                                      record_to_db=False)
        evaluation.run()
        return evaluation
    return run


# --- baselines: receive the subject and the recorded model calls ------------------------------

def model_work(subject, calls):
    return replay(calls)


def stacked_corrcoef(x, y, p, masks):
    """One numpy.corrcoef of the stacked segment columns per segment, with the target and then with
    the protected attribute."""
    import warnings

    import numpy as np

    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            for mask in masks:
                rows = x[mask]
                np.corrcoef(np.column_stack([rows, y[mask]]), rowvar=False)
                np.corrcoef(np.column_stack([rows, p[mask]]), rowvar=False)
    return run


def corrcoef_per_segment(subject, calls):
    loader, masks = subject
    data = loader.initial_dataset
    return stacked_corrcoef(data.x_train, data.y_train, data.protected_train, masks)


def tree_fits(loader):
    """2F+1 scikit-learn decision trees on the training features (without the protected column,
    which would decide the protected trees in one split): per feature one on the protected values
    and one on the labels, depth 5, then one on the labels without a depth limit;
    min_samples_split 1000 each."""
    from sklearn.tree import DecisionTreeClassifier

    data = loader.initial_dataset
    frame = data.x_train.astype(float)

    def run():
        for _ in range(data.x_train.shape[1]):
            DecisionTreeClassifier(min_samples_split=1000, max_depth=5).fit(frame, data.protected_train)
            DecisionTreeClassifier(min_samples_split=1000, max_depth=5).fit(frame, data.y_train)
        DecisionTreeClassifier(min_samples_split=1000).fit(frame, data.y_train)
    return run


def model_work_and_tree_fits(loader, calls):
    return Parts(model=replay(calls), trees=tree_fits(loader))


def tree_fits_and_corrcoef(subject, calls):
    return Parts(trees=tree_fits(subject[0]), corrcoef=corrcoef_per_segment(subject, calls))


class Parts:
    """Runs that are timed together as one side, each also on its own (wall, cpu)."""

    def __init__(self, **runs):
        self.runs, self.seconds = runs, {}

    def __call__(self):
        for name, run in self.runs.items():
            start = clocks()
            run()
            self.seconds[name] = [end - begin for end, begin in zip(clocks(), start)]


def literal_repair(store, calls):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    import repair_reference as ref
    from zorv_core.pipelines import steps

    ds = store.dataset
    labels = ref.unbiased_labels(store.all_segment_labels, store.biased_segment_labels)
    masks = [(label, store.segment_labels[label]) for label in labels]

    def run():
        x, y, p, _ = ref.resample_segments(ds.x_train, ds.y_train, ds.protected_train, masks, store.bias_params,
                                           1, 4)
        steps.make_repaired_dataset(parent_dataset=ds, x_train_r=x, y_train_r=y, protected_train_r=p,
                                    x_valid_r=ds.x_valid, y_valid_r=ds.y_valid,
                                    protected_valid_r=ds.protected_valid, col=ds.col, name="literal")
    return run


# name: (data scale, what prepares the subject from the loader or None, pipeline, baseline)
CASES = {}
for _scale, _label in ((1, "sample"), (10, "10x")):
    CASES.update({
        f"DataPipeline RandomForest, {_label}": (
            _scale, None, data_pipeline("DefaultRandomForestClassifier"), model_work),
        f"DataPipeline LogisticRegression, {_label}": (
            _scale, None, data_pipeline("DefaultLogisticRegression"), model_work),
        f"IdentifyBiasSources, {_label}": (_scale, None, on_data_pipeline("IdentifyBiasSources"), model_work),
        f"IdentifyFeatureLeakPipeline, {_label}": (
            _scale, with_segments(feature_level_segments), on_data_pipeline("IdentifyFeatureLeakPipeline"),
            corrcoef_per_segment),
        f"RepairResamplePipeline, {_label}": (_scale, identified, repair_pipeline, literal_repair),
        f"IdentifyBiasSourcesAuto, {_label}": (
            _scale, None, on_data_pipeline("IdentifyBiasSourcesAuto"), model_work_and_tree_fits),
        f"IdentifyFeatureLeakPipelineAuto, {_label}": (
            _scale, with_segments(tree_segments), on_data_pipeline("IdentifyFeatureLeakPipelineAuto"),
            tree_fits_and_corrcoef),
        f"DebiasPipeline, {_label}": (_scale, ran_data_pipeline, debias_pipeline, model_work),
        f"EvaluateDebiasPipeline, {_label}": (_scale, debias_run, evaluate_debias_pipeline, model_work),
    })
CASES["IdentifyFeatureLeakPipeline recorded, sample"] = (
    1, recorded_data_pipeline, feature_leak(True), unrecorded_feature_leak)


def timed(prepare, *args):
    """The wall-clock and CPU seconds of one run, its result and the run itself."""
    run = prepare(*args)
    gc.collect()
    start = clocks()
    result = run()
    return [end - begin for end, begin in zip(clocks(), start)], result, run


def spread(ratios):
    return {"ratio": statistics.median(ratios), "low": min(ratios), "high": max(ratios)}


def summary(p_times, b_times, outside, trees, clock):
    result = spread([p[clock] / b[clock] for p, b in zip(p_times, b_times)])
    result.update({"pipeline": statistics.median(p[clock] for p in p_times),
                   "baseline": statistics.median(b[clock] for b in b_times),
                   "outside": statistics.median(o[clock] for o in outside)})
    if trees:
        result["outside_to_trees"] = spread([o[clock] / t[clock] for o, t in zip(outside, trees)])
    return result


def run_case(name, pairs):
    import logging

    logging.disable(logging.WARNING)  # the pipelines' progress records are not timed output
    scale, prepare, pipeline, baseline = CASES[name]
    calls = ModelCalls()
    calls.install()
    loader = make_loader(scale)
    subject = prepare(loader) if prepare else loader

    # One untimed run that records the model calls the baseline replays.
    calls.start(record=True)
    _, result, _ = timed(pipeline, subject)
    if result is not None:
        completed(result)
    recorded = calls.recording
    expected = calls.signatures
    calls.start()

    p_times, b_times, outside, trees, mismatches = [], [], [], [], 0

    def pipeline_run():
        calls.start()
        seconds, result, _ = timed(pipeline, subject)
        if result is not None:
            completed(result)
        p_times.append(seconds)
        outside.append([total - spent for total, spent in zip(seconds, calls.spent)])
        return calls.signatures != expected

    def baseline_run():
        seconds, _, run = timed(baseline, subject, recorded)
        b_times.append(seconds)
        if isinstance(run, Parts) and "trees" in run.seconds:
            trees.append(run.seconds["trees"])

    for i in range(pairs):
        # P B, then B P: a drift in the load weighs on both sides of the round alike.
        if i % 2 == 0:
            mismatches += pipeline_run()
            baseline_run()
        else:
            baseline_run()
            mismatches += pipeline_run()
    data = loader.initial_dataset
    print(json.dumps({
        "wall": summary(p_times, b_times, outside, trees, 0), "cpu": summary(p_times, b_times, outside, trees, 1),
        "pairs": pairs, "other_calls": mismatches, "model_calls": len(recorded),
        "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
        "train_rows": len(data.x_train), "valid_rows": len(data.x_valid)}))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pairs", type=int, default=6, help="pipeline/baseline pairs per case")
    parser.add_argument("--case", action="append", help="run only these cases")
    parser.add_argument("--scale", type=int, choices=(1, 10), help="run only the cases at this scale")
    parser.add_argument("--one", help=argparse.SUPPRESS)  # a single case, in the child process
    args = parser.parse_args()
    if args.one:
        run_case(args.one, args.pairs)
        return

    names = [n for n in CASES if (not args.case or n in args.case)
             and (args.scale is None or CASES[n][0] == args.scale)]
    print(f"load average {os.getloadavg()[0]:.1f}, {os.cpu_count()} cores, {args.pairs} pairs per case; ratios: "
          f"median (lowest-highest) of the pairs; times: medians, CPU outside the model, wall for a run")
    print(f"{'case':47} {'rows (train/valid)':>19} {'CPU ratio':>18} {'wall ratio':>18} {'outside s':>9} "
          f"{'run s':>8} {'outside/trees (CPU)':>19} {'peak MB':>8}")
    env = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1", **os.environ}
    # The package makes its data folder at import: a temporary one, not the user's.
    env["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="zorv-bench-pipelines-")
    for name in names:
        child = subprocess.run([sys.executable, __file__, "--one", name, "--pairs", str(args.pairs)],
                               capture_output=True, text=True, env=env)
        if child.returncode != 0:
            raise SystemExit(f"{name} failed:\n{child.stderr}")
        result = json.loads(child.stdout.strip().splitlines()[-1])
        cpu, wall = result["cpu"], result["wall"]
        rows = f"{result['train_rows']}/{result['valid_rows']}"
        trees = ratio_text(cpu["outside_to_trees"]) if "outside_to_trees" in cpu else ""
        note = f"  ({result['other_calls']} runs made other model calls)" if result["other_calls"] else ""
        print(f"{name:47} {rows:>19} {ratio_text(cpu):>18} {ratio_text(wall):>18} {cpu['outside']:9.3f} "
              f"{wall['pipeline']:8.2f} {trees:>19} {result['peak_mb']:8.0f}{note}", flush=True)


def ratio_text(r):
    return f"{r['ratio']:.2f} ({r['low']:.2f}-{r['high']:.2f})"


if __name__ == "__main__":
    main()
