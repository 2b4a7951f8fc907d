"""Whole pipelines on the bundled sample and on a frame ten times its size.

    PYTHONPATH=build python bench/bench_pipelines.py [--repeat 3] [--case NAME ...]

Every case runs in a fresh interpreter of its own, so one case's memory does not colour the
next; it reports the best of --repeat timed runs and the process's peak resident memory
(resource.getrusage). The data:

- sample: the bundled census-income sample through dataset_loader_from_pandas with
  [ConvertUnknownToNaN, Dropna, EncodeLabels], protected attribute "sex" (Male privileged),
  favourable label ">50K";
- 10x: ten times as many rows of the sample, drawn with replacement by
  numpy.random.default_rng(0), with small normal noise on the continuous columns, through the
  same loader.

A pipeline case is compared with its baseline case, the same estimator's fit and predict run
alone on the same arrays; "in model" is the time the pipeline spends inside its model's fit
and predict, so "outside" is the pipeline's own work.

Targets: the data pipeline with the random-forest preset at most 1.15 times its baseline on
the sample and 1.10 times on the 10x frame; with the logistic-regression preset, under 0.1 s
outside the model on the sample. IdentifyBiasSources with its default plan against its own
model work run alone (KMeans with 10 clusters and seed 4 on the training rows, the
random-forest preset's fit, one predict over the training rows): at most 1.5 times on the
sample, 1.3 times on the 10x frame. IdentifyFeatureLeakPipeline with its default plan against
one numpy.corrcoef of the stacked segment columns per segment, with the target and then with
the protected attribute, over the same feature-level segments: at most 1.0 times.

BLAS and OpenMP run one thread per process unless the environment says otherwise: on a shared
machine, oversubscribed BLAS threads make a logistic regression on the sample take seconds.

A later pipeline joins by adding its cases to CASES: a function that builds the pipeline from
the loader (and the project stand-in) and the name of the baseline case it is measured against;
an optional fourth entry prepares, untimed, what the timed function receives instead of the
loader.

RepairResamplePipeline (default plan) runs on the store of an identification made beforehand
(k-means clusters and feature levels, per-segment decision trees, ranking); its baseline is a
literal NumPy implementation of its step (tests/repair_reference.py) and make_repaired_dataset
on the same store. Target: at most 1.2 times the baseline.

IdentifyBiasSourcesAuto with its default plan against the random-forest preset's fit and one
predict over the training rows plus 2F+1 scikit-learn DecisionTreeClassifier fits
(min_samples_split 1000, depth 5, the last without a limit) on the trees' frame: at most 1.5
times on the sample, 1.3 times on the 10x frame. IdentifyFeatureLeakPipelineAuto against the
same tree fits plus one numpy.corrcoef per tree segment as above: at most 1.3 times.

DebiasPipeline with identify and repair phases (default plans) on a data pipeline that has run,
against the identify model work plus the random-forest preset's fit on the repaired training
rows (made beforehand by the same plans) and one predict: at most 1.25 times on the sample,
1.1 times on the 10x frame. Its repeats run on one data pipeline, so its peak memory is that
of --repeat debias runs whose repaired data sets all stay in the data pipeline's list.

EvaluateDebiasPipeline (default step) on a debias run made beforehand (identify and repair
phases, default plans), against the identify model work on the repaired data set (KMeans, the
random-forest preset's fit and one predict over its training rows) plus two random-forest fits
on the repaired training rows with one predict of its validation rows each: at most 1.3 times
on the sample, 1.2 times on the 10x frame.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

CONTINUOUS = ["age", "fnlwgt", "education-num", "capital-gain", "capital-loss", "hours-per-week"]


class KpiReports:
    """A project stand-in that keeps the KPI reports (projects are not stored yet)."""

    id = None

    def __init__(self):
        self.reports = []

    def update_kpis(self, **kwargs):
        self.reports.append(kwargs)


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


def timed_model(preset_name):
    """The preset, counting the time spent in its fit and predict."""
    import zorv_core

    preset = getattr(zorv_core, preset_name)

    class Timed(preset):
        spent = 0.0

        def fit(self, x, y):
            start = time.perf_counter()
            try:
                return super().fit(x, y)
            finally:
                Timed.spent += time.perf_counter() - start

        def predict(self, x):
            start = time.perf_counter()
            try:
                return super().predict(x)
            finally:
                Timed.spent += time.perf_counter() - start

    return Timed


# --- cases ------------------------------------------------------------------------------

def fit_predict(preset_name):
    def run(loader):
        import zorv_core

        data = loader.initial_dataset
        model = getattr(zorv_core, preset_name)()
        model.fit(data.x_train, data.y_train)
        model.predict(data.x_valid)
        return {}
    return run


def data_pipeline(preset_name):
    def run(loader):
        import zorv_core

        model_class = timed_model(preset_name)
        model = model_class()
        pipeline = zorv_core.DataPipeline(loader, model=model, project=KpiReports(), record_to_db=False)
        pipeline.run()
        if pipeline.state.name != "COMPLETE":
            raise SystemExit(f"the pipeline ended {pipeline.state.name}")
        return {"in_model": model_class.spent}
    return run


def identify_model_work(loader):
    """What IdentifyBiasSources' own models do, alone: the clustering, the fit, one predict."""
    from sklearn.cluster import KMeans
    import zorv_core

    data = loader.initial_dataset
    KMeans(n_clusters=10, random_state=4).fit(data.x_train)
    model = zorv_core.DefaultRandomForestClassifier()
    model.fit(data.x_train, data.y_train)
    model.predict(data.x_train)
    return {}


def identify_pipeline(loader):
    import zorv_core

    # The plain preset (its own new one): a model with a predict of its own would be predicted
    # segment by segment instead of in one call.
    data = zorv_core.DataPipeline(loader, project=KpiReports(), record_to_db=False)
    pipeline = zorv_core.IdentifyBiasSources(data, record_to_db=False)
    pipeline.run()
    if pipeline.state.name != "COMPLETE":
        raise SystemExit(f"the pipeline ended {pipeline.state.name}")
    return {}


_SEGMENTS = {}


def feature_level_segments(loader):
    """The feature-leak pipeline's segments (categorical levels), made once per loader."""
    if id(loader) not in _SEGMENTS:
        import zorv_core
        from zorv_core.pipelines.steps import GetGroupLabelStep

        data = zorv_core.DataPipeline(loader, project=KpiReports(), record_to_db=False)
        GetGroupLabelStep(group_def=["cluster_level", "feature_level"]).execute(data.log, data)
        _SEGMENTS[id(loader)] = list(data.store.segment_labels.values())
    return _SEGMENTS[id(loader)]


def stacked_corrcoef(loader, masks=None):
    import warnings

    import numpy as np

    data = loader.initial_dataset
    x, y, p = data.x_train, data.y_train, data.protected_train
    if masks is None:
        masks = feature_level_segments(loader)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for mask in masks:
            rows = x[mask]
            np.corrcoef(np.column_stack([rows, y[mask]]), rowvar=False)
            np.corrcoef(np.column_stack([rows, p[mask]]), rowvar=False)
    return {}


def feature_leak_pipeline(loader):
    import zorv_core

    feature_level_segments(loader)  # the baseline's own preparation, kept out of both timings
    data = zorv_core.DataPipeline(loader, project=KpiReports(), record_to_db=False)
    pipeline = zorv_core.IdentifyFeatureLeakPipeline(data, record_to_db=False)
    pipeline.run()
    if pipeline.state.name != "COMPLETE":
        raise SystemExit(f"the pipeline ended {pipeline.state.name}")
    return {}


def tree_fits(loader):
    """2F+1 scikit-learn decision trees on the issue trees' frame (the training features and the
    protected column): per feature one on the protected values and one on the labels, depth 5,
    then one on the labels without a depth limit; min_samples_split 1000 each."""
    import numpy as np
    from sklearn.tree import DecisionTreeClassifier

    data = loader.initial_dataset
    frame = np.column_stack([data.x_train, data.protected_train]).astype(float)
    for _ in range(data.x_train.shape[1]):
        DecisionTreeClassifier(min_samples_split=1000, max_depth=5).fit(frame, data.protected_train)
        DecisionTreeClassifier(min_samples_split=1000, max_depth=5).fit(frame, data.y_train)
    DecisionTreeClassifier(min_samples_split=1000).fit(frame, data.y_train)


def identify_auto_model_work(loader):
    """What IdentifyBiasSourcesAuto's own models do, alone: the random-forest preset's fit, one
    predict over the training rows, and the 2F+1 trees' fits."""
    import zorv_core

    data = loader.initial_dataset
    model = zorv_core.DefaultRandomForestClassifier()
    model.fit(data.x_train, data.y_train)
    model.predict(data.x_train)
    tree_fits(loader)
    return {}


def identify_auto_pipeline(loader):
    import zorv_core

    data = zorv_core.DataPipeline(loader, project=KpiReports(), record_to_db=False)
    pipeline = zorv_core.IdentifyBiasSourcesAuto(data, record_to_db=False)
    pipeline.run()
    if pipeline.state.name != "COMPLETE":
        raise SystemExit(f"the pipeline ended {pipeline.state.name}")
    return {}


_TREE_SEGMENTS = {}


def tree_segments(loader):
    """The feature-leak-auto pipeline's segments (issue trees, proxy threshold 0.6), made once."""
    if id(loader) not in _TREE_SEGMENTS:
        import zorv_core
        from zorv_core.pipelines.steps import GetTreeSegmentLabelStep

        data = zorv_core.DataPipeline(loader, project=KpiReports(), record_to_db=False)
        GetTreeSegmentLabelStep(proxy_threshold=0.6).execute(data.log, data)
        _TREE_SEGMENTS[id(loader)] = list(data.store.segment_labels.values())
    return _TREE_SEGMENTS[id(loader)]


def tree_fits_and_corrcoef(loader):
    """The trees' fits plus one numpy.corrcoef of the stacked segment columns per tree segment,
    with the target and then with the protected attribute."""
    tree_fits(loader)
    stacked_corrcoef(loader, tree_segments(loader))
    return {}


def feature_leak_auto_pipeline(loader):
    import zorv_core

    tree_segments(loader)  # the baseline's own preparation, kept out of both timings
    data = zorv_core.DataPipeline(loader, project=KpiReports(), record_to_db=False)
    pipeline = zorv_core.IdentifyFeatureLeakPipelineAuto(data, record_to_db=False)
    pipeline.run()
    if pipeline.state.name != "COMPLETE":
        raise SystemExit(f"the pipeline ended {pipeline.state.name}")
    return {}


def identified(loader):
    """A data pipeline's store with an identification's segment entries, for the repair cases."""
    import zorv_core
    from sklearn.tree import DecisionTreeClassifier
    from zorv_core.pipelines import steps

    data = zorv_core.DataPipeline(loader, project=KpiReports(), record_to_db=False)
    identify = zorv_core.RepairResamplePipeline(data, project=KpiReports(), record_to_db=False, steps=[
        steps.GetGroupLabelStep(nr_groups=20, group_def=["unsupervised", "feature_level"]),
        steps.FitSegmentStep(zorv_core.Model(DecisionTreeClassifier(max_depth=4, random_state=0))),
        steps.RankBiasedSegmentsStep()])
    identify.run()
    return identify.store


def repair_pipeline(store):
    import zorv_core

    zorv_core.RepairResamplePipeline(store=store, project=KpiReports(), record_to_db=False).run()
    if not store.repaired_datasets:
        raise SystemExit("the repair made no data set")
    store.repaired_datasets.pop()
    return {}


def literal_repair(store):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    import repair_reference as ref
    from zorv_core.pipelines import steps

    ds = store.dataset
    labels = ref.unbiased_labels(store.all_segment_labels, store.biased_segment_labels)
    x, y, p, _ = ref.resample_segments(ds.x_train, ds.y_train, ds.protected_train,
                                       [(label, store.segment_labels[label]) for label in labels],
                                       store.bias_params, 1, 4)
    steps.make_repaired_dataset(parent_dataset=ds, x_train_r=x, y_train_r=y, protected_train_r=p,
                                x_valid_r=ds.x_valid, y_valid_r=ds.y_valid, protected_valid_r=ds.protected_valid,
                                col=ds.col, name="literal")
    return {}


def ran_data_pipeline(loader):
    """A data pipeline that has run: its KPIs are the debias runs' baseline."""
    import zorv_core

    data = zorv_core.DataPipeline(loader, project=KpiReports(), record_to_db=False)
    data.run()
    return data


def debias_pipeline(data):
    """One debias run with identify and repair phases (default plans) on the prepared data
    pipeline; the repeats run on the same one, so the peak memory covers every run."""
    import zorv_core

    project = data.project
    debias = zorv_core.DebiasPipeline(
        data, identify_pipeline=zorv_core.IdentifyBiasSources(data, project=project, record_to_db=False),
        repair_pipeline=zorv_core.RepairResamplePipeline(data, project=project, record_to_db=False),
        project=project, record_to_db=False)
    debias.run()
    if debias.state.name != "COMPLETE":
        raise SystemExit(f"the pipeline ended {debias.state.name}")
    return {"debias_runs": len(data.store.repaired_datasets),
            "repaired_rows": len(debias.get_repaired_dataset().x_train)}


def repaired_for_baseline(loader):
    """The loader and the repaired data set a debias run makes, for the baseline's refit."""
    data = ran_data_pipeline(loader)
    debias_pipeline(data)
    return loader, data.store.repaired_datasets[-1]


def debias_model_work(subject):
    """The identify model work plus the random-forest fit on the repaired training rows and one
    predict of the validation rows."""
    import zorv_core

    loader, repaired = subject
    identify_model_work(loader)
    model = zorv_core.DefaultRandomForestClassifier()
    model.fit(repaired.x_train, repaired.y_train)
    model.predict(repaired.x_valid)
    return {}


def debias_run(loader):
    """A debias pipeline that has run with identify and repair phases, for the evaluation."""
    import zorv_core

    data = ran_data_pipeline(loader)
    project = data.project
    debias = zorv_core.DebiasPipeline(
        data, identify_pipeline=zorv_core.IdentifyBiasSources(data, project=project, record_to_db=False),
        repair_pipeline=zorv_core.RepairResamplePipeline(data, project=project, record_to_db=False),
        project=project, record_to_db=False)
    debias.run()
    return debias


def evaluate_debias_pipeline(debias):
    """One evaluation of the prepared debias run; the repeats evaluate the same run."""
    import zorv_core

    evaluation = zorv_core.EvaluateDebiasPipeline(debias_pipeline=debias, project=debias.project,
                                                  record_to_db=False)
    evaluation.run()
    if evaluation.state.name != "COMPLETE":
        raise SystemExit(f"the pipeline ended {evaluation.state.name}")
    return {"repaired_rows": len(evaluation.get_dataset().x_train)}


def evaluate_model_work(subject):
    """The identify model work on the repaired data set plus two random-forest fits on its
    training rows, each with one predict of its validation rows."""
    from sklearn.cluster import KMeans
    import zorv_core

    _, repaired = subject
    KMeans(n_clusters=10, random_state=4).fit(repaired.x_train)
    model = zorv_core.DefaultRandomForestClassifier()
    model.fit(repaired.x_train, repaired.y_train)
    model.predict(repaired.x_train)
    for _ in range(2):
        model = zorv_core.DefaultRandomForestClassifier()
        model.fit(repaired.x_train, repaired.y_train)
        model.predict(repaired.x_valid)
    return {}


# name: (data scale, what is timed, baseline case or None[, what prepares its input])
CASES = {
    "fit+predict RandomForest, sample": (1, fit_predict("DefaultRandomForestClassifier"), None),
    "DataPipeline RandomForest, sample": (1, data_pipeline("DefaultRandomForestClassifier"),
                                          "fit+predict RandomForest, sample"),
    "fit+predict LogisticRegression, sample": (1, fit_predict("DefaultLogisticRegression"), None),
    "DataPipeline LogisticRegression, sample": (1, data_pipeline("DefaultLogisticRegression"),
                                                "fit+predict LogisticRegression, sample"),
    "fit+predict RandomForest, 10x": (10, fit_predict("DefaultRandomForestClassifier"), None),
    "DataPipeline RandomForest, 10x": (10, data_pipeline("DefaultRandomForestClassifier"),
                                       "fit+predict RandomForest, 10x"),
    "identify model work, sample": (1, identify_model_work, None),
    "IdentifyBiasSources, sample": (1, identify_pipeline, "identify model work, sample"),
    "identify model work, 10x": (10, identify_model_work, None),
    "IdentifyBiasSources, 10x": (10, identify_pipeline, "identify model work, 10x"),
    "corrcoef per segment, sample": (1, stacked_corrcoef, None),
    "IdentifyFeatureLeakPipeline, sample": (1, feature_leak_pipeline, "corrcoef per segment, sample"),
    "corrcoef per segment, 10x": (10, stacked_corrcoef, None),
    "IdentifyFeatureLeakPipeline, 10x": (10, feature_leak_pipeline, "corrcoef per segment, 10x"),
    "literal repair, sample": (1, literal_repair, None, identified),
    "RepairResamplePipeline, sample": (1, repair_pipeline, "literal repair, sample", identified),
    "literal repair, 10x": (10, literal_repair, None, identified),
    "RepairResamplePipeline, 10x": (10, repair_pipeline, "literal repair, 10x", identified),
    "debias model work, sample": (1, debias_model_work, None, repaired_for_baseline),
    "DebiasPipeline, sample": (1, debias_pipeline, "debias model work, sample", ran_data_pipeline),
    "debias model work, 10x": (10, debias_model_work, None, repaired_for_baseline),
    "DebiasPipeline, 10x": (10, debias_pipeline, "debias model work, 10x", ran_data_pipeline),
    "evaluate model work, sample": (1, evaluate_model_work, None, repaired_for_baseline),
    "EvaluateDebiasPipeline, sample": (1, evaluate_debias_pipeline, "evaluate model work, sample", debias_run),
    "evaluate model work, 10x": (10, evaluate_model_work, None, repaired_for_baseline),
    "EvaluateDebiasPipeline, 10x": (10, evaluate_debias_pipeline, "evaluate model work, 10x", debias_run),
    "identify-auto model work, sample": (1, identify_auto_model_work, None),
    "IdentifyBiasSourcesAuto, sample": (1, identify_auto_pipeline, "identify-auto model work, sample"),
    "identify-auto model work, 10x": (10, identify_auto_model_work, None),
    "IdentifyBiasSourcesAuto, 10x": (10, identify_auto_pipeline, "identify-auto model work, 10x"),
    "trees + corrcoef per tree segment, sample": (1, tree_fits_and_corrcoef, None),
    "IdentifyFeatureLeakPipelineAuto, sample": (1, feature_leak_auto_pipeline,
                                                "trees + corrcoef per tree segment, sample"),
}


def run_case(name, repeat):
    import logging

    logging.disable(logging.WARNING)  # the pipelines' progress records are not timed output
    scale, run, _, *prepare = CASES[name]
    loader = make_loader(scale)
    subject = prepare[0](loader) if prepare else loader
    best, extra = float("inf"), {}
    for _ in range(repeat):
        start = time.perf_counter()
        info = run(subject)
        elapsed = time.perf_counter() - start
        if elapsed < best:
            best, extra = elapsed, info
    data = loader.initial_dataset
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"seconds": best, "peak_mb": peak_mb, "train_rows": len(data.x_train),
                      "valid_rows": len(data.x_valid), **extra}))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--case", action="append", help="run only these cases (and their baselines)")
    parser.add_argument("--one", help=argparse.SUPPRESS)  # a single case, in the child process
    args = parser.parse_args()
    if args.one:
        run_case(args.one, args.repeat)
        return

    names = list(CASES)
    if args.case:
        wanted = set(args.case) | {CASES[c][2] for c in args.case if CASES[c][2]}
        names = [n for n in names if n in wanted]
    results = {}
    print(f"{'case':42} {'rows (train/valid)':>19} {'seconds':>9} {'peak MB':>8} {'in model':>9} "
          f"{'outside':>8} {'ratio':>6}")
    for name in names:
        env = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1", **os.environ}
        child = subprocess.run([sys.executable, __file__, "--one", name, "--repeat", str(args.repeat)],
                               capture_output=True, text=True, env=env)
        if child.returncode != 0:
            raise SystemExit(f"{name} failed:\n{child.stderr}")
        result = results[name] = json.loads(child.stdout.strip().splitlines()[-1])
        baseline = CASES[name][2]
        in_model = f"{result['in_model']:9.3f}" if "in_model" in result else " " * 9
        outside = f"{result['seconds'] - result['in_model']:8.3f}" if "in_model" in result else " " * 8
        ratio = f"{result['seconds'] / results[baseline]['seconds']:6.3f}" if baseline else ""
        rows = f"{result['train_rows']}/{result['valid_rows']}"
        print(f"{name:42} {rows:>19} {result['seconds']:9.3f} {result['peak_mb']:8.0f} {in_model} {outside} {ratio}",
              flush=True)


if __name__ == "__main__":
    main()
