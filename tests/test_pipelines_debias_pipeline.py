"""DebiasPipeline: construction, plans, runs, reports and the threshold table."""
import json
import logging
import math
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

import zorv_core
from zorv_core import metrics
from zorv_core.model import DefaultRandomForestClassifier, Model
from zorv_core.pipeline import Pipeline, PipelineState, Step
from zorv_core.pipelines import steps
from zorv_core.pipelines.data_pipeline import DataPipeline
from zorv_core.pipelines.debias_pipeline import DebiasPipeline
from zorv_core.pipelines.identify_pipeline import IdentifyBiasSources, IdentifyFeatureLeakPipeline
from zorv_core.pipelines.repair_pipeline import RepairResamplePipeline
from zorv_core.store import Store
from conftest import PythonPipeline, sample_loader
from public_surface import DECREASE_KPIS, KPI_DECREASES, MEASURED_KPIS

LEAK_WARNING = (
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results")
DEFINITIONS = {
    "index_threshold": "%, used in profiler method: if a group indexes for a feature above this threshold relative "
                       "to the average, then it is highlighted as such",
    "limited_features_threshold": "ratio, used in IdentifyBiasSources pipeline: if the true positive rate for "
                                  "unpriviledged class is lower than that for the priviledged class by more than "
                                  "this threshold, then issue detected",
    "group_threshold": "integer, used in IdentifyBiasSources pipeline: if the group volume is lower than this "
                       "threshold, then any findings for this group are inconclusive",
    "sampling_threshold": "%, used in IdentifyBiasSources pipeline: if the % volume of unpriviledged class in this "
                          "group is outside this threshold then issue found",
    "skew_threshold": "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive unpriviledged out of "
                      "total unpriviledged vs. its priviledge equivalent is outside this threshold of difference "
                      "then issue found",
    "correlation_threshold": "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and "
                             "target for unpriviledged group vs. priviledged group outside this threshold then issue "
                             "identified, see docs",
    "proxy_threshold": "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and demographic "
                       "outside this threshold then feature possible proxy for demographic, see docs",
}
KPI_KEYS = ["nr_issues_found", "nr_issues_tested", "nr_pipelines_run", "types_pipeline_run"] + MEASURED_KPIS + \
    DECREASE_KPIS


@pytest.fixture(scope="module")
def loader():
    """The whole bundled sample."""
    return sample_loader()


def quick_model():
    return Model(DecisionTreeClassifier(max_depth=6, random_state=0))


@pytest.fixture
def data(loader, project):
    return DataPipeline(loader, model=quick_model(), project=project, record_to_db=False)


def make(data, **kwargs):
    kwargs.setdefault("project", data.project)
    kwargs.setdefault("record_to_db", False)
    return DebiasPipeline(data, **kwargs)


def identify(data):
    return IdentifyBiasSources(data, identify_model=quick_model(), record_to_db=False)


def repair(data):
    return RepairResamplePipeline(data, project=data.project, record_to_db=False)


# --- construction -----------------------------------------------------------------------------

def test_defaults_store_and_tag(data):
    debias = make(data)
    assert DebiasPipeline.TYPE == "debias" and re.fullmatch(r"DebiasPipeline\d{4}", debias.name)
    assert type(debias.model) is DefaultRandomForestClassifier and debias.model.model_fitted is None
    assert debias.metrics == [metrics.true_pos_rate] and debias.random_seed == 4
    assert (debias.data_pipeline, debias.identify_pipeline, debias.repair_pipeline) == (data, None, None)
    assert debias.steps is None and debias.parent_id == data.id and debias.state is PipelineState.IDLE
    store = debias.store
    assert store._parent_store is data.store
    for shared in ("repaired_datasets", "computed_metrics", "protected_metrics", "diff_metrics", "kpis", "tags"):
        assert getattr(store, shared) is getattr(data.store, shared) and shared not in store._db
    assert store._db["thresholds"] == [] and store._db["compared_pred_metrics"] == {}
    assert data.store.tags == ["data pipeline", "debias pipeline"]
    assert debias.get_algorithm_class_name() == "RandomForest" and debias.init_steps() is None
    assert (debias.auto_debias(), debias.get_debias_params_by_key("protected")) == (None, None)


@pytest.mark.parametrize("falsy", [None, 0, []])
def test_a_data_pipeline_is_required(falsy, bus):
    created = []
    from zorv_core.db.events import Events, register_handler
    register_handler(Events.PIPELINE_CREATED, created.append)
    with pytest.raises(ValueError) as raised:
        DebiasPipeline(falsy, record_to_db=False)
    assert str(raised.value) == ("The DebiasPipeline needs a DataPipeline object that stores the dataset to be "
                                 "evaluated") and created == []


def test_falsy_model_and_metrics_take_the_defaults(data):
    debias = make(data, model=None, metrics=[])
    assert type(debias.model) is DefaultRandomForestClassifier and debias.metrics == [metrics.true_pos_rate]
    model, chosen = quick_model(), [metrics.accuracy]
    debias = make(data, model=model, metrics=chosen)
    assert debias.get_model() is debias.model is model and debias.metrics is chosen


def test_the_four_plans(data):
    mine = [steps.BinningStep()]
    ident, rep = identify(data), repair(data)
    both = make(data, identify_pipeline=ident, repair_pipeline=rep, steps=mine)
    assert [type(s) for s in both.steps] == [
        IdentifyBiasSources, RepairResamplePipeline, steps.FitRepairedModelStep, steps.CalculateRepairedMetricsStep,
        steps.CalculatePipelineChangeStatsStep, steps.DebiasPipelineKPIsStep]
    assert both.steps[0] is ident and both.steps[1] is rep and both.steps[4].baseline_pipeline is data
    fit = both.steps[2]
    assert (fit.repaired_dataset_index, fit.repaired_dataset_id, fit.refit) == (None, None, True)

    only_identify = make(data, identify_pipeline=ident, steps=mine)
    assert [type(s) for s in only_identify.steps] == [IdentifyBiasSources, steps.FitModelStep,
                                                      steps.CalculateMetricsStep, steps.DebiasPipelineKPIsStep]
    dataset = data.store.dataset
    fit, measure = only_identify.steps[1:3]
    assert fit.x is dataset.x_train and fit.y is dataset.y_train and fit.refit is True
    assert (measure.x, measure.label, measure.protected, measure.pred) == (
        dataset.x_valid, dataset.y_valid, dataset.protected_valid, None)
    assert measure.bias_params is data.store.bias_params and measure.metrics is only_identify.metrics

    only_repair = make(data, repair_pipeline=rep, steps=mine)
    assert [type(s) for s in only_repair.steps] == [RepairResamplePipeline, steps.FitRepairedModelStep,
                                                    steps.CalculateRepairedMetricsStep,
                                                    steps.CalculatePipelineChangeStatsStep]
    assert make(data, steps=mine).steps is mine


def test_sub_pipelines_get_a_parent_id_only_when_they_have_none(data, project):
    ident, rep = identify(data), RepairResamplePipeline(project=project, record_to_db=False)
    make(data, identify_pipeline=ident, repair_pipeline=rep)
    assert ident.parent_id == data.id and rep.parent_id == -1  # linked to the unrecorded debias pipeline's id
    # A truthy object that is no pipeline selects its plan and runs as a step.

    class Appends(Step):
        def execute(self, log, pipeline):
            pipeline.store.repaired_datasets.append(pipeline.store.dataset)
    step = Appends()
    as_step = make(data, repair_pipeline=step)
    assert as_step.steps[0] is step and not hasattr(step, "parent_id")


def test_parent_pipeline_given_twice_fails_as_in_a_python_subclass(data):
    class PythonDebias(PythonPipeline):
        TYPE = "debias"

        def __init__(self, data_pipeline, **kwargs):
            super().__init__(steps=[], parent_pipeline=data_pipeline, store=Store(), **kwargs)

    with pytest.raises(TypeError) as expected:
        PythonDebias(data, record_to_db=False, parent_pipeline=None)
    with pytest.raises(TypeError) as raised:
        make(data, parent_pipeline=None)
    assert raised.value.args == expected.value.args and "multiple values" in raised.value.args[0]
    with pytest.raises(TypeError, match=r"^Pipeline\.__init__\(\) got an unexpected keyword argument 'bogus'$"):
        make(data, bogus=1)


def test_a_fitted_model_warns_once_after_the_tag(data, caplog):
    fitted = quick_model()
    dataset = data.store.dataset
    fitted.fit(dataset.x_train, dataset.y_train)
    with caplog.at_level(logging.WARNING):
        make(data, model=fitted)
        make(data, model=quick_model())
    assert [r.getMessage() for r in caplog.records if r.getMessage().startswith("Warning")] == [LEAK_WARNING]


def test_without_steps_the_run_fails_and_an_empty_list_completes(data):
    none = make(data)
    none.run()
    assert none.state is PipelineState.FAILED
    empty = make(data, steps=[])
    empty.run()
    assert empty.state is PipelineState.COMPLETE


# --- the main road on the sample ------------------------------------------------------------

@pytest.fixture(scope="module")
def road(loader):
    """A data pipeline run, then two debias pipelines with identify and repair phases on it."""
    from conftest import RecordingProject

    project = RecordingProject()
    data = DataPipeline(loader, model=quick_model(), project=project, record_to_db=False)
    data.run()
    baseline = dict(data.store.kpis)
    runs = []
    for name in ("First", "Second"):
        debias = DebiasPipeline(data, model=quick_model(), identify_pipeline=identify(data),
                                repair_pipeline=repair(data), name=name, project=project, record_to_db=False)
        debias.run()
        runs.append(debias)
    return data, baseline, runs, project


def test_the_main_road(road):
    data, baseline, (first, second), project = road
    assert [p.state for p in (data, first, second)] == [PipelineState.COMPLETE] * 3
    assert [p.state for p in (first.identify_pipeline, first.repair_pipeline)] == [PipelineState.COMPLETE] * 2
    # Both repaired data sets land in the data pipeline's list; each pipeline measured its own.
    made = data.store.repaired_datasets
    assert len(made) == 2 and first.get_repaired_dataset() is made[0] and second.get_repaired_dataset() is made[1]
    assert first.model.model_fitted is not None and first.model is not second.model
    for debias in (first, second):
        assert set(data.store.computed_metrics) >= {data.name, debias.name}
        assert debias.store.compared_pred_metrics and "compared_pred_metrics" not in data.store._db
    # The baseline stays the data pipeline's; each debias pipeline keeps its own KPI map.
    assert dict(data.store.kpis) == baseline
    records = [u["debias_pipeline_kpis"] for u in project.kpi_updates if "debias_pipeline_kpis" in u]
    assert [r["pipeline_name"] for r in records] == ["First", "Second"]
    for debias, record in zip((first, second), records):
        kpis = debias.get_kpis()
        assert list(kpis) == KPI_KEYS and kpis is debias.store._db["kpis"]
        for key, base_key, _ in KPI_DECREASES:
            b, c = baseline[base_key], record[base_key]
            assert record[key] == (100 * (b - c) / b if b != 0 else 0) == kpis[key]
        assert record["nr_issues_found"] == sum(len(s) for s in debias.get_issues_summary()["segments"])
        assert record["nr_issues_tested"] == 6 * len(debias.get_identify_segment_all_labels())
    assert "debias pipeline" in first.get_kpis()["types_pipeline_run"]


def test_reports_after_a_run(road):
    data, _, (first, _), _ = road
    assert first.get_dataset() is data.store.dataset and first.get_debias_params_all() is data.store.bias_params
    assert first.get_model_architecture() is first.model.model_architecture
    assert first.get_model_fit() is first.model.model_fitted
    for getter, key in (("get_profiler", "profiler_dataframe_clean"), ("get_profiler_top5", "profiler_dataframe_top5"),
                        ("get_issues_summary", "issues_summary"), ("get_issues_list", "issues_dataframe_final"),
                        ("get_sampling_summary", "sampling_dataframe_clean"),
                        ("get_proxy_summary", "proxy_dataframe_clean"), ("get_corr_summary", "corr_dataframe_clean")):
        assert getattr(first, getter)() is first.store._db[key]
    report = first.get_thresholds()
    # The identify phase's profiler and protected-statistics settings, seven names, each once.
    assert list(report.columns) == ["threshold", "value", "definition"]
    assert list(report["threshold"]) == ["index_threshold", "limited_features_threshold", "group_threshold",
                                         "sampling_threshold", "skew_threshold", "correlation_threshold",
                                         "proxy_threshold"]
    assert list(report["value"]) == [20, 0.2, 1000, 80, 0.2, 0.2, 0.5]
    assert list(report["definition"]) == [DEFINITIONS[n] for n in report["threshold"]]
    assert list(report.index) == list(range(7)) and pd.get_option("display.max_colwidth") == 200
    as_json = json.loads(first.get_thresholds_json())
    assert as_json == json.loads(report.to_json(orient="split")) and as_json["index"] == list(range(7))

    labels = first.get_identify_segment_all_labels()
    assert labels is first.store.all_segment_labels
    x, y, p = first.get_identify_segment_by_label(labels[0])
    mask = first.store.segment_labels[labels[0]]
    dataset = data.store.dataset
    assert np.array_equal(x, dataset.x_train[mask]) and np.array_equal(y, dataset.y_train[mask])
    assert np.array_equal(p, dataset.protected_train[mask])


def test_identify_on_the_repaired_data_set_of_a_debias_run(road):
    data, _, (first, second), project = road
    again = IdentifyBiasSources.from_debias_pipeline(first, quick_model(), record_to_db=False)
    # The data set the pipeline's own run made, not the newest in the shared list.
    assert again.get_dataset() is first.get_repaired_dataset() is data.store.repaired_datasets[0]
    assert again.store._parent_store is first.store and again.parent_id == data.id and again.project is project
    again.run()
    assert again.state is PipelineState.COMPLETE
    assert again.store._db["all_segment_labels"] and again.get_issues() is again.store._db["issues_summary"]


# --- a repair phase that fails or makes nothing ---------------------------------------------

class Fails(Step):
    def execute(self, log, pipeline):
        raise RuntimeError("the repair broke")


class AppendsThenFails(Step):
    def execute(self, log, pipeline):
        pipeline.store.repaired_datasets.append(pipeline.store.dataset)
        raise RuntimeError("the repair broke after appending")


@pytest.mark.parametrize("plan", [[Fails()], [AppendsThenFails()], [steps.ResampleUnbiasedSegmentsStep()]])
def test_a_failed_or_empty_repair_phase_measures_and_reports_nothing(data, project, caplog, plan):
    data.run()
    data.store.repaired_datasets.append(data.store.dataset)  # an older data set, not this run's
    baseline = dict(data.store.kpis)
    reports = len(project.kpi_updates)
    # No identification ran before the repair here, so the unbiased-segment step finds no segment list.
    rep = RepairResamplePipeline(data, steps=plan, project=project, record_to_db=False)
    debias = make(data, model=quick_model(), identify_pipeline=Pipeline(steps=[steps.BinningStep()],
                                                                        project=project, record_to_db=False),
                  repair_pipeline=rep)
    debias.run()
    assert debias.state is PipelineState.FAILED and len(project.kpi_updates) == reports
    assert debias.model.model_fitted is None and data.name in data.store.computed_metrics
    assert debias.name not in data.store.computed_metrics and "kpis" not in debias.store._db
    assert dict(data.store.kpis) == baseline
    assert "This run of the pipeline made no repaired dataset" in caplog.text
    # Without a data set of its own, the getter falls back to the oldest.
    assert debias.get_repaired_dataset() is data.store.repaired_datasets[0]


# --- a data pipeline that has not run -----------------------------------------------------------

class Counts(Step):
    def __init__(self):
        self.runs = 0

    def execute(self, log, pipeline):
        self.runs += 1


NOT_RUN = ("The data pipeline {} has no KPIs of its own yet (no diff_priv_unpriv_due_mislabel in its store map "
           "kpis): run it before the debias pipeline, whose KPIs are measured against them")

PLANS_WITH_THE_KPI_STEP = {
    "identify and repair": lambda data: dict(identify_pipeline=identify(data), repair_pipeline=repair(data)),
    "identify only": lambda data: dict(identify_pipeline=identify(data)),
    "own steps": lambda data: dict(steps=[Counts(), steps.DebiasPipelineKPIsStep()]),
}


@pytest.mark.parametrize("plan", PLANS_WITH_THE_KPI_STEP.values(), ids=PLANS_WITH_THE_KPI_STEP)
def test_a_plan_measured_against_a_data_pipeline_that_has_not_run_fails_before_anything_runs(
        data, project, caplog, plan):
    debias = make(data, model=quick_model(), **plan(data))
    debias.run()
    assert debias.state is PipelineState.FAILED
    failure = [r for r in caplog.records if r.exc_info][-1].exc_info[1]
    assert type(failure) is RuntimeError and str(failure) == NOT_RUN.format(data.name)
    # No phase ran, nothing was fitted, appended or reported.
    assert all(item.state is PipelineState.IDLE for item in debias.steps if isinstance(item, Pipeline))
    assert all(item.runs == 0 for item in debias.steps if isinstance(item, Counts))
    assert debias.model.model_fitted is None and data.model.model_fitted is None
    assert data.store.repaired_datasets == [] and project.kpi_updates == [] and "kpis" not in debias.store._db


class Fails(Step):
    def execute(self, log, pipeline):
        raise ValueError("the user's step failed")


NO_KPIS = ("The data pipeline {} has no KPIs of its own (no diff_priv_unpriv_due_mislabel in its store map kpis): {} "
           "before the debias pipeline, whose KPIs are measured against them")


@pytest.mark.parametrize("data_steps, reason", [
    pytest.param([Fails()], "its run FAILED; fix the error it logged and run it again", id="failed"),
    pytest.param([Counts()], "its run completed without computing them; run DataPipelineKPIsStep in it",
                 id="complete-without-kpis"),
])
def test_a_debias_run_on_a_data_pipeline_that_ran_says_how_it_ended(loader, project, caplog, data_steps, reason):
    data = DataPipeline(loader, model=quick_model(), steps=data_steps, project=project, record_to_db=False)
    data.run()
    debias = make(data, model=quick_model(), identify_pipeline=identify(data), repair_pipeline=repair(data))
    debias.run()
    assert debias.state is PipelineState.FAILED
    failure = [r for r in caplog.records if r.exc_info][-1].exc_info[1]
    assert type(failure) is RuntimeError and str(failure) == NO_KPIS.format(data.name, reason)


def test_plans_without_the_kpi_step_or_after_the_data_run_run_as_before(data, project):
    counted = Counts()
    debias = make(data, steps=[counted])
    debias.run()
    assert debias.state is PipelineState.COMPLETE and counted.runs == 1
    rep = repair(data)
    make(data, model=quick_model(), repair_pipeline=rep).run()
    assert rep.state is PipelineState.COMPLETE  # the phase ran

    data.run()
    measured = make(data, steps=[counted, steps.DebiasPipelineKPIsStep()])
    measured.run()
    assert measured.state is PipelineState.COMPLETE and counted.runs == 2


# --- the threshold report and the segment lookups on a prepared store ------------------------

def test_the_threshold_report_before_a_run_is_empty(data):
    report = make(data).get_thresholds()
    assert list(report.columns) == ["threshold", "value", "definition"] and len(report) == 0
    assert json.loads(make(data).get_thresholds_json())["data"] == []


def test_the_threshold_report_selects_and_keeps_first_seen_order(data):
    debias = make(data)
    debias.store.thresholds.extend([
        ("RankBiasedSegmentsStep", "cutoff", 0.4),
        ("ProtectedStatsStep", "group_threshold", 500),
        ("ProfilerStep", "descriptive_metric", np.mean),
        ("ProfilerStep", "group_threshold", 1000),
        ("TargetLeakageStep", "group_threshold", 7),
        ("ProfilerStep", "index_threshold", 20),
        ("ProtectedStatsStep", "group_threshold", 500),
        ("ProtectedStatsStep", "unknown_threshold", 1),
        ("NearestNeighborsStep", "scale_data", True),
    ])
    report = debias.get_thresholds()
    assert [tuple(r) for r in report[["threshold", "value"]].itertuples(index=False)] == [
        ("group_threshold", 500), ("group_threshold", 1000), ("index_threshold", 20)]
    assert list(report["definition"]) == [DEFINITIONS[n] for n in report["threshold"]]
    debias.store.thresholds.append(("ProfilerStep", "index_threshold"))
    with pytest.raises(ValueError):
        debias.get_thresholds()


def test_only_other_steps_give_an_empty_report(data):
    debias = make(data)
    debias.store.thresholds.extend([("RankBiasedSegmentsStep", "cutoff", 0.4),
                                    ("ResampleUnbiasedSegmentsStep", "ratio_resample", 1)])
    assert len(debias.get_thresholds()) == 0


def test_segment_lookups(data):
    debias = make(data)
    with pytest.raises(AttributeError) as raised:
        debias.get_identify_segment_all_labels()
    assert raised.value.args == ("there is no mask available for the segment",)
    with pytest.raises(AttributeError) as raised:
        debias.get_identify_segment_by_label(0)
    assert raised.value.args == ("all_segment_labels",)

    debias.store.all_segment_labels = [np.int32(0), "3__workclass"]
    with pytest.raises(ValueError) as raised:
        debias.get_identify_segment_by_label("7__age")
    assert str(raised.value) == "7__age not in the segments definedby the identify method"
    with pytest.raises(AttributeError) as raised:
        debias.get_identify_segment_by_label(0)
    assert raised.value.args == ("There is no mask available for the segment",)

    n = len(data.store.dataset.x_train)
    mask = np.zeros(n, dtype=bool)
    mask[[1, 5, 8]] = True
    debias.store.segment_labels = {0: mask, "3__workclass": np.ones(3, dtype=bool)}
    x, y, p = debias.get_identify_segment_by_label(0)  # the integer 0 finds the stored cluster number 0
    assert np.array_equal(x, data.store.dataset.x_train[[1, 5, 8]]) and len(y) == len(p) == 3
    with pytest.raises(IndexError):
        debias.get_identify_segment_by_label("3__workclass")
    debias.store.all_segment_labels.append("missing")
    with pytest.raises(KeyError):
        debias.get_identify_segment_by_label("missing")


def test_the_getters_return_live_objects(data):
    debias = make(data)
    debias.get_kpis()["marker"] = 1
    assert data.store.kpis["marker"] == 1
    with pytest.raises(IndexError):
        debias.get_repaired_dataset()
    data.store.repaired_datasets.extend(["first", "second"])
    assert debias.get_repaired_dataset() == "first"


def test_an_identify_only_plan_measures_on_the_data_pipelines_data_set(data, project):
    data.run()
    debias = make(data, model=quick_model(), identify_pipeline=identify(data))
    debias.run()
    assert debias.state is PipelineState.COMPLETE
    record = project.kpi_updates[-1]["debias_pipeline_kpis"]
    # The same model class on the same rows: the same KPIs, so no decrease at all.
    for key in ("decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias"):
        assert record[key] == 0 or math.isclose(record[key], 0.0, abs_tol=1e-9)
    assert isinstance(debias.identify_pipeline, IdentifyBiasSources)


def test_a_feature_leak_identification_fails_the_run_clearly(data, project, caplog):
    data.run()
    reports = len(project.kpi_updates)
    debias = make(data, model=quick_model(), identify_pipeline=IdentifyFeatureLeakPipeline(data, record_to_db=False))
    debias.run()
    assert debias.state is PipelineState.FAILED and len(project.kpi_updates) == reports
    assert "not a table with a 'segments' column" in caplog.text


# --- analyses side by side on one data pipeline -------------------------------------------------

class RecordingModel(Model):
    """A quick model that remembers the training tables it was fitted on."""

    def __init__(self):
        super().__init__(DecisionTreeClassifier(max_depth=4, random_state=0))
        self.fitted_on = []

    def fit(self, x, y):
        self.fitted_on.append(x)
        return super().fit(x, y)


def test_a_debias_run_measures_its_own_repair_when_a_handler_runs_another_meanwhile(data, project, bus):
    # A handler of the end of the first repair phase runs a second analysis, which appends its
    # own repaired data set before the first one refits: the first must still refit on, measure
    # and report its own.
    from zorv_core.db.events import Events, register_handler

    data.run()
    first, second = (make(data, model=RecordingModel(), identify_pipeline=identify(data),
                          repair_pipeline=repair(data), name=name) for name in ("First", "Second"))
    appended = {}

    def after_a_run(pipeline):
        if pipeline is first.repair_pipeline and not appended:
            appended["first"] = data.store.repaired_datasets[-1]
            second.run()
            appended["second"] = data.store.repaired_datasets[-1]

    register_handler(Events.PIPELINE_FINISHED, after_a_run)
    first.run()
    assert first.state is second.state is PipelineState.COMPLETE
    assert appended["first"] is not appended["second"]
    for debias in (first, second):
        own = appended[debias.name.lower()]
        assert debias.get_repaired_dataset() is own
        assert [x is own.x_train for x in debias.model.fitted_on] == [True]
    records = [u["debias_pipeline_kpis"]["pipeline_name"] for u in project.kpi_updates if "debias_pipeline_kpis" in u]
    assert records == ["Second", "First"]


class WaitsForTheOthers(Step):
    """The last step of a repair phase: every repair has appended its data set before any refits."""

    def __init__(self, barrier):
        self.barrier = barrier

    def execute(self, log, pipeline):
        self.barrier.wait()


def test_debias_runs_in_threads_each_measure_their_own_repair(data, project):
    import threading

    data.run()
    rows = len(data.store.dataset.x_train)
    count = 4
    barrier = threading.Barrier(count, timeout=60)
    runs = []
    segments = {}
    for i in range(count):
        # Each repair resamples its own segment, rows no other segment holds.
        mask = np.zeros(rows, bool)
        mask[50 * i * i:50 * (i + 1) * (i + 1)] = True
        segments[f"Debias{i}"] = mask
        rep = RepairResamplePipeline(data, steps=[steps.ResampleCustomSegmentsStep(segment_masks={"s": mask}),
                                                  WaitsForTheOthers(barrier)],
                                     project=project, record_to_db=False)
        runs.append(make(data, model=RecordingModel(), repair_pipeline=rep, name=f"Debias{i}"))
    threads = [threading.Thread(target=debias.run) for debias in runs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    made = data.store.repaired_datasets
    assert len(made) == count and len({len(d.x_train) for d in made}) == count
    for debias in runs:
        assert debias.state is PipelineState.COMPLETE
        # The data set its own repair made: every training row drawn from its own segment.
        own = debias.get_repaired_dataset()
        assert any(own is d for d in made) and [x is own.x_train for x in debias.model.fitted_on] == [True]
        segment_rows = {row.tobytes() for row in data.store.dataset.x_train[segments[debias.name]]}
        assert {row.tobytes() for row in own.x_train} <= segment_rows
