import logging
import math

import numpy as np
import pandas as pd
import pytest

from zorv_core.biasparams import BiasParams
from zorv_core.dataset import Dataset
from zorv_core.model import Model
from zorv_core.pipeline import Pipeline, PipelineState
from zorv_core.pipelines.steps import DataPipelineKPIsStep
from zorv_core.store import Store

from public_surface import DATA_RECORD_KEYS, DEBIAS_RECORD_KEYS, DECREASE_KPIS, KPI_DECREASES, MEASURED_KPIS

BIAS = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1,
                  negative_outcome_label=0)
# The five false-negative KPIs whose values these tests work out: P, U, D, N and G.
FIVE = ["percentage_fn_privileged", "percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel",
        "nr_customers_mislabeled_due_bias", "additional_good_customers_potential_gain"]


class Fixed:
    """An estimator whose predictions are fixed in advance."""

    def __init__(self, pred):
        self.pred = pred
        self.fits = 0

    def fit(self, x, y):
        self.fits += 1
        return self

    def predict(self, x):
        return self.pred


class KpiPipeline(Pipeline):
    TYPE = "kpi-test"

    def __init__(self, model, project, store, **kwargs):
        self.model = model
        super().__init__(name="Baseline", steps=[DataPipelineKPIsStep()], store=store, project=project,
                         record_to_db=False, **kwargs)

    def get_model(self):
        return self.model


def group_rows(fn_privileged, positives_privileged, fn_unprivileged, positives_unprivileged, negatives=5):
    """Validation labels, protected values and predictions with the given false-negative counts."""
    label, protected, pred = [], [], []
    for group, fn, positives in ((1, fn_privileged, positives_privileged), (0, fn_unprivileged, positives_unprivileged)):
        label += [1] * positives + [0] * negatives
        protected += [group] * (positives + negatives)
        pred += [0] * fn + [1] * (positives - fn) + [1, 0] * (negatives // 2) + [0] * (negatives % 2)
    return np.array(label), np.array(protected), np.array(pred)


def kpi_pipeline(project, label, protected, pred, fitted=True, tags=("data pipeline",), rows=None):
    n = len(label) if rows is None else rows
    store = Store()
    store.dataset = Dataset(x_train=np.zeros((3, 1)), y_train=np.zeros(3), protected_train=np.zeros(3),
                            x_valid=np.zeros((n, 1)), y_valid=label, protected_valid=protected,
                            col={"features_col": ["f"], "cat_col": [], "cont_col": ["f"]})
    store.bias_params = BIAS
    store.kpis = {}
    store.tags = list(tags)
    estimator = Fixed(pred)
    model = Model(estimator, model_fitted=estimator if fitted else None)
    return KpiPipeline(model, project, store)


def kpi_values(record):
    return [record[k] for k in FIVE]


@pytest.mark.parametrize("counts, expected", [
    # (fn priv, positives priv, fn unpriv, positives unpriv), (P, U, D, N, G)
    ((20, 200, 30, 100), [10.0, 30.0, 20.0, 6.0, 6.0]),
    ((30, 100, 20, 200), [30.0, 10.0, 0, 0, 0]),
    ((10, 100, 20, 200), [10.0, 10.0, 0.0, 0.0, 0.0]),
    ((0, 40, 0, 50), [0.0, 0.0, 0.0, 0.0, 0.0]),
    # No unprivileged false negative against a negative difference: N and G are 0 x a negative number.
    ((10, 100, 0, 50), [10.0, 0.0, 0, 0.0, 0.0]),
    ((1, 7, 2, 3), [100 / 7, 200 / 3, 200 / 3 - 100 / 7, 2 * (200 / 3 - 100 / 7) / 100,
                     100 * (2 * (200 / 3 - 100 / 7) / 100) / 3]),
])
def test_kpis_and_record(project, caplog, counts, expected):
    label, protected, pred = group_rows(*counts)
    pipeline = kpi_pipeline(project, label, protected, pred)
    with caplog.at_level(logging.INFO, logger="zorv_core.pipeline"):
        pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]
    (update,) = project.kpi_updates
    assert list(update) == ["nr_pipelines_run", "types_pipeline_run", "data_pipeline_kpis"]
    assert update["nr_pipelines_run"] == 1 and update["types_pipeline_run"] is pipeline.store.tags
    record = update["data_pipeline_kpis"]
    assert list(record) == DATA_RECORD_KEYS
    assert record["pipeline_id"] == -1 and record["pipeline_name"] == "Baseline"
    assert [record[k] for k in ["nr_issues_tested", "nr_issues_found"] + DECREASE_KPIS] == [0] * (2 + len(DECREASE_KPIS))
    assert kpi_values(record) == expected
    # A floored value is the whole number 0.
    assert [type(v) for v in kpi_values(record)] == [int if v == 0 and type(v) is int else float for v in expected]
    # Stored and shown as 0.0, never -0.0.
    assert [math.copysign(1, v) for v in kpi_values(record)] == [1] * 5
    kpis = pipeline.store.kpis
    assert list(kpis) == ["nr_pipelines_run", "types_pipeline_run"] + MEASURED_KPIS + DECREASE_KPIS
    assert kpis["nr_pipelines_run"] == 1 and kpis["types_pipeline_run"] == ["data pipeline"]
    assert [kpis[k] for k in MEASURED_KPIS + DECREASE_KPIS] == [record[k] for k in MEASURED_KPIS + DECREASE_KPIS]


@pytest.mark.parametrize("missing_group", ["privileged", "unprivileged"])
def test_a_group_without_actual_positives_gives_not_a_number_and_a_warning(project, caplog, missing_group):
    counts = (0, 0, 3, 10) if missing_group == "privileged" else (3, 10, 0, 0)
    label, protected, pred = group_rows(*counts)
    pipeline = kpi_pipeline(project, label, protected, pred)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    record = project.kpi_updates[0]["data_pipeline_kpis"]
    values = kpi_values(record)
    assert math.isnan(values[2]) and math.isnan(values[3]) and math.isnan(values[4])
    assert math.isnan(values[0 if missing_group == "privileged" else 1])
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == [f"The {missing_group} group has no validation rows with the favourable label: its "
                        "false-negative percentage and the KPIs built on it are not a number"]


def test_the_counts_equal_numpys_on_every_kind_of_input(project):
    rng = np.random.default_rng(5)
    n = 20011
    label, protected, pred = (rng.integers(0, 2, n) for _ in range(3))
    fn_p = np.count_nonzero((pred == 0) & (label == 1) & (protected == 1))
    ap_p = np.count_nonzero((label == 1) & (protected == 1))
    fn_u = np.count_nonzero((pred == 0) & (label == 1) & (protected == 0))
    ap_u = np.count_nonzero((label == 1) & (protected == 0))
    expected = [100 * fn_p / ap_p, 100 * fn_u / ap_u]
    for predictions in (pred, pred.astype(np.float32), list(pred), pd.Series(pred), pred.astype(bool)):
        project.kpi_updates.clear()
        kpi_pipeline(project, label, protected, predictions).run()
        assert kpi_values(project.kpi_updates[0]["data_pipeline_kpis"])[:2] == expected


def test_types_keep_first_seen_order_and_the_project_gets_the_list_itself(project):
    label, protected, pred = group_rows(1, 4, 1, 4)
    tags = ["data pipeline", "b", "data pipeline", "a", "b"]
    pipeline = kpi_pipeline(project, label, protected, pred, tags=tags)
    pipeline.run()
    pipeline.run()
    assert pipeline.store.kpis["types_pipeline_run"] == ["data pipeline", "b", "a"]
    assert len(project.kpi_updates) == 2
    assert project.kpi_updates[0]["types_pipeline_run"] == tags


def test_an_unfitted_model_is_fitted_once_on_the_training_rows(project, caplog):
    label, protected, pred = group_rows(1, 4, 1, 4)
    pipeline = kpi_pipeline(project, label, protected, pred, fitted=False)
    with caplog.at_level(logging.INFO, logger="zorv_core.pipeline"):
        pipeline.run()
    assert pipeline.model.model_architecture.fits == 1
    assert "Fitting model on the baseline pipeline dataset" in caplog.messages


def guarded_messages(caplog):
    return [(r.levelname, r.getMessage(), r.exc_info and r.exc_info[0]) for r in caplog.records
            if r.levelno >= logging.ERROR]


def test_without_a_dataset_the_step_logs_and_returns(project, caplog):
    label, protected, pred = group_rows(1, 4, 1, 4)
    pipeline = kpi_pipeline(project, label, protected, pred)
    del pipeline.store._db["dataset"]
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and project.kpi_updates == []
    assert guarded_messages(caplog) == [
        ("ERROR", "There is no dataset available for the baseline pipeline", AttributeError)]
    assert pipeline.store.kpis == {"nr_pipelines_run": 1, "types_pipeline_run": ["data pipeline"]}


def test_the_model_guard_covers_the_lookup_not_the_fit(project, caplog):
    label, protected, pred = group_rows(1, 4, 1, 4)
    pipeline = kpi_pipeline(project, label, protected, pred)

    class NoModel(Pipeline):
        TYPE = "no-model"

    bare = NoModel(name="Bare", steps=[DataPipelineKPIsStep()], store=pipeline.store, project=project,
                   record_to_db=False)
    bare.run()
    assert bare.state is PipelineState.COMPLETE and project.kpi_updates == []
    assert guarded_messages(caplog) == [
        ("ERROR", "There is no model available for the baseline pipeline", AttributeError)]

    # An attribute error raised inside the fit is the model's own failure: it ends the run.
    caplog.clear()

    class Broken:
        def fit(self, x, y):
            raise AttributeError("broken estimator")

    pipeline.model = Model(Broken())
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    assert "Execution failed." in caplog.messages and project.kpi_updates == []


@pytest.mark.parametrize("entry", ["tags", "kpis", "bias_params"])
def test_unchecked_entries_fail_the_run(project, entry):
    label, protected, pred = group_rows(1, 4, 1, 4)
    pipeline = kpi_pipeline(project, label, protected, pred)
    del pipeline.store._db[entry]
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED and project.kpi_updates == []


def test_an_empty_validation_part_fails_the_run(project):
    empty = np.array([], dtype=int)
    pipeline = kpi_pipeline(project, empty, empty, empty)
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED and project.kpi_updates == []
    with pytest.raises(ZeroDivisionError):
        DataPipelineKPIsStep().execute(pipeline.log, pipeline)


def test_constructor_and_signature():
    step = DataPipelineKPIsStep()
    assert vars(step) == {"type": "data pipeline"}
    with pytest.raises(TypeError):
        DataPipelineKPIsStep(1)
    with pytest.raises(TypeError):
        step.execute(None, None, extra=1)


# --- DebiasPipelineKPIsStep -------------------------------------------------------------------

from zorv_core.pipelines.steps import DebiasPipelineKPIsStep  # noqa: E402

# The decreases of D, N and G, whose values these tests work out.
DECREASES = ["decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
             "percentage_capture_additional_good_customers"]
# The data pipeline's map: a value for each KPI a decrease compares, D, N and G as worked out.
BASELINE = {**{measured: 1.0 for _, measured, _ in KPI_DECREASES}, "diff_priv_unpriv_due_mislabel": 20.0,
            "nr_customers_mislabeled_due_bias": 6.0, "additional_good_customers_potential_gain": 6.0,
            "percentage_fn_privileged": 10.0}
NO_SUMMARY = ("There is no issues_summary in pipeline.store for the debias pipeline: its identify phase made no "
              "issue summary, so no KPIs are computed or reported")


class DebiasStandIn(Pipeline):
    """What the debias KPI step reads of a debias pipeline."""
    TYPE = "debias"

    def __init__(self, data, model, project, labels):
        self.model, self.data_pipeline, self.labels = model, data, labels
        super().__init__(name="Debias", steps=[DebiasPipelineKPIsStep()], store=Store(parent_store=data.store),
                         project=project, record_to_db=False)

    def get_model(self):
        return self.model

    def get_identify_segment_all_labels(self):
        if self.labels is None:
            raise AttributeError("there is no mask available for the segment")
        return self.labels


def summary(*segment_lists):
    return pd.DataFrame({"issue": ["sampling_issue"] * len(segment_lists), "features": [[]] * len(segment_lists),
                         "segments": list(segment_lists)})


def debias_pipeline(project, counts=(25, 100, 30, 100), baseline=BASELINE, repaired=(), issues=None,
                    labels=("a", "b", "c", "d"), fitted=True):
    """A debias stand-in on a data stand-in whose KPI map holds `baseline`. The debias model predicts so that
    (by default) D = 5.0, N = 1.5 and G = 1.5."""
    label, protected, pred = group_rows(*counts)
    data = kpi_pipeline(project, label, protected, pred)
    data.store.kpis = dict(baseline)
    data.store.repaired_datasets = list(repaired)
    estimator = Fixed(pred)
    model = Model(estimator, model_fitted=estimator if fitted else None)
    pipeline = DebiasStandIn(data, model, project, None if labels is None else list(labels))
    pipeline.store.issues_summary = summary(["a", "b"], ["c"], ["a", "b", "d"]) if issues is None else issues
    pipeline.store.nr_issues_tested = 6
    return pipeline


def test_debias_kpis_the_worked_example(project):
    pipeline = debias_pipeline(project)
    data_map = pipeline.data_pipeline.store.kpis
    pipeline.store.tags.append("debias pipeline")
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    (update,) = project.kpi_updates
    assert list(update) == ["types_pipeline_run", "nr_pipelines_run", "nr_issues_found", "nr_issues_tested",
                            "debias_pipeline_kpis", "pipeline_object"]
    record = update["debias_pipeline_kpis"]
    assert list(record) == DEBIAS_RECORD_KEYS
    assert [record[k] for k in ["pipeline_id", "pipeline_name", "nr_issues_found", "nr_issues_tested"] + FIVE +
            DECREASES] == [-1, "Debias", 6, 24, 25.0, 30.0, 5.0, 1.5, 1.5, 75.0, 75.0, 75.0]
    assert update["nr_pipelines_run"] == 0 and update["pipeline_object"] is pipeline
    assert update["types_pipeline_run"] is pipeline.store.tags
    # The pipeline's own map, complete; the data pipeline's map keeps its baseline.
    own = pipeline.store._db["kpis"]
    assert list(own) == ["nr_issues_found", "nr_issues_tested", "nr_pipelines_run", "types_pipeline_run",
                         *MEASURED_KPIS, *DECREASE_KPIS]
    assert own["types_pipeline_run"] == ["data pipeline", "debias pipeline"] and own["nr_pipelines_run"] == 0
    assert all(own[k] == record[k] for k in DEBIAS_RECORD_KEYS[2:])
    assert pipeline.data_pipeline.store.kpis is data_map and data_map == BASELINE


def test_a_second_debias_run_measures_against_the_data_pipelines_baseline(project):
    pipeline = debias_pipeline(project)
    pipeline.run()
    pipeline.run()
    first, second = (u["debias_pipeline_kpis"] for u in project.kpi_updates)
    assert [second[k] for k in DECREASES] == [first[k] for k in DECREASES] == [75.0, 75.0, 75.0]


@pytest.mark.parametrize("baseline, counts, expected", [
    # A baseline of 0 gives 0 whatever the current value.
    (0, (25, 100, 30, 100), [0, 0, 0]),
    # A current value of 0 gives 100.0; one above the baseline a negative decrease.
    (4.0, (30, 100, 30, 100), [100.0, 100.0, 100.0]),
    (2.5, (25, 100, 30, 100), [-100.0, 100 * (2.5 - 1.5) / 2.5, 100 * (2.5 - 1.5) / 2.5]),
    (math.nan, (25, 100, 30, 100), [math.nan] * 3),
])
def test_percent_decreases(project, baseline, counts, expected):
    pipeline = debias_pipeline(project, counts=counts, baseline={k: baseline for _, k, _ in KPI_DECREASES})
    pipeline.run()
    got = [project.kpi_updates[0]["debias_pipeline_kpis"][k] for k in DECREASES]
    assert [type(v) for v in got] == [type(v) for v in expected]
    assert all(g == e or (math.isnan(g) and math.isnan(e)) for g, e in zip(got, expected))


def test_without_an_issue_summary_it_says_so_and_reports_nothing(project, caplog):
    pipeline = debias_pipeline(project)
    del pipeline.store.issues_summary
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and project.kpi_updates == []
    assert "kpis" not in pipeline.store._db
    (record,) = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert record.getMessage() == NO_SUMMARY and record.exc_info[0] is AttributeError


@pytest.mark.parametrize("change, error, text", [
    # A feature-leak identification: a list of leakage records and no nr_issues_tested.
    (lambda p: setattr(p.store, "issues_summary", [("all", "age", 0.95, "target_leakage_issue", 10, "no_issue")]),
     TypeError, "not a table with a 'segments' column"),
    (lambda p: delattr(p.store, "nr_issues_tested"), AttributeError, "nr_issues_tested"),
    (lambda p: setattr(p.store, "nr_issues_tested", [6]), TypeError, "must be a whole number, not list"),
    (lambda p: setattr(p, "labels", None), AttributeError, "there is no mask available for the segment"),
    (lambda p: p.data_pipeline.store.kpis.pop("nr_customers_mislabeled_due_bias"), RuntimeError,
     "The data pipeline Baseline has no KPIs of its own yet (no nr_customers_mislabeled_due_bias in its store "
     "map kpis): run it before the debias pipeline, whose KPIs are measured against them"),
])
def test_bad_inputs_fail_the_run_before_anything_is_written(project, caplog, change, error, text):
    pipeline = debias_pipeline(project)
    change(pipeline)
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED and project.kpi_updates == []
    assert "kpis" not in pipeline.store._db
    failure = [r for r in caplog.records if r.exc_info][-1].exc_info[1]
    assert type(failure) is error and text in str(failure)


def test_without_a_model_it_logs_and_writes_nothing(project, caplog):
    pipeline = debias_pipeline(project)
    pipeline.model = None  # get_model() gives None, which has no model_fitted
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and project.kpi_updates == []
    assert "kpis" not in pipeline.store._db
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        "The pipeline does not have an available model"]


def repaired_copy(dataset, name):
    return Dataset(x_train=dataset.x_train, y_train=dataset.y_train, protected_train=dataset.protected_train,
                   x_valid=dataset.x_valid, y_valid=dataset.y_valid, protected_valid=dataset.protected_valid,
                   col=dataset.col, name=name)


def test_without_a_repair_phase_the_newest_repaired_data_set_else_the_store_data_set(project, caplog):
    pipeline = debias_pipeline(project, fitted=False)
    dataset = pipeline.data_pipeline.store.dataset
    estimator = pipeline.model.model_architecture
    with caplog.at_level(logging.INFO):
        pipeline.run()
    assert estimator.fits == 1 and "Fitting model on the repaired dataset" in caplog.messages
    newest = repaired_copy(dataset, "newest")
    pipeline.data_pipeline.store.repaired_datasets[:] = [repaired_copy(dataset, "old"), newest]
    seen = []
    pipeline.model.predict = lambda x: seen.append(x) or estimator.pred
    pipeline.run()
    assert seen == [newest.x_valid] and pipeline.state is PipelineState.COMPLETE


def test_a_repair_phase_that_made_no_repaired_data_set_fails_the_run_unmeasured(project, caplog):
    from zorv_core.pipelines.debias_pipeline import DebiasPipeline

    pipeline = debias_pipeline(project)
    older = repaired_copy(pipeline.data_pipeline.store.dataset, "older")
    pipeline.data_pipeline.store.repaired_datasets.append(older)
    # A repair phase that appends nothing; the debias pipeline's init_steps counts the data sets.
    # The stand-in becomes a DebiasPipeline, whose methods apply to DebiasPipeline objects only.
    pipeline.repair_pipeline = object()
    pipeline.__class__ = type("DebiasStandInSteps", (DebiasStandIn, DebiasPipeline), {})
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED and project.kpi_updates == []
    assert "kpis" not in pipeline.store._db
    assert "This run of the pipeline made no repaired dataset" in caplog.text


def test_debias_step_constructor():
    step = DebiasPipelineKPIsStep()
    assert vars(step) == {"type": "debias pipeline"} and DebiasPipelineKPIsStep.__doc__


# --- arrays of both KPI steps: one entry per validation row -----------------------------------------

MISSHAPEN = {
    "a column (n, 1)": lambda values: values.reshape(-1, 1),
    "two columns": lambda values: np.column_stack([values, values]),
    "one entry": lambda values: values[:1],
    "a single value": lambda values: np.asarray(values[0]),
    "one short": lambda values: values[:-1],
}
WHAT_IT_HOLDS = {
    "a column (n, 1)": "shape (310, 1)", "two columns": "shape (310, 2)", "one entry": "1 {}",
    "a single value": "shape ()", "one short": "309 {}s",
}
# The array made wrong, its name in the error and what one entry of it is.
ARRAYS = {"pred": ("predict(x_valid)", "prediction"), "label": ("y_valid", "label"),
          "protected": ("protected_valid", "protected value")}


def with_validation_arrays(dataset, **arrays):
    """A copy of `dataset` whose validation labels and protected values are replaced as given."""
    return Dataset(x_train=dataset.x_train, y_train=dataset.y_train, protected_train=dataset.protected_train,
                   x_valid=dataset.x_valid, y_valid=arrays.get("label", dataset.y_valid),
                   protected_valid=arrays.get("protected", dataset.protected_valid), col=dataset.col)


@pytest.mark.parametrize("kpi_step", ["data", "debias"])
@pytest.mark.parametrize("array", ARRAYS)
@pytest.mark.parametrize("shape", MISSHAPEN)
def test_every_array_must_hold_one_entry_per_validation_row(project, caplog, shape, array, kpi_step):
    # Broadcast against the others, a column of labels or a single protected value gives KPIs
    # that look plausible (61.7 for 30.0) or not-a-number, and they were reported.
    rows = dict(zip(("label", "protected", "pred"), group_rows(20, 200, 30, 100)))
    wrong = MISSHAPEN[shape](rows[array])
    if kpi_step == "data":
        pipeline = kpi_pipeline(project, **dict(rows, **{array: wrong}), rows=310)
    else:
        pipeline = debias_pipeline(project, counts=(20, 200, 30, 100))
        if array == "pred":
            pipeline.model.model_fitted.pred = wrong
        else:
            store = pipeline.data_pipeline.store
            store.dataset = with_validation_arrays(store.dataset, **{array: wrong})
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED and project.kpi_updates == []
    assert "percentage_fn_privileged" not in pipeline.store._db.get("kpis", {})
    failure = [r for r in caplog.records if r.exc_info][-1].exc_info[1]
    name, item = ARRAYS[array]
    assert type(failure) is ValueError
    assert str(failure) == f"{name} must hold one {item} per validation row: 310 rows, " + \
        WHAT_IT_HOLDS[shape].format(item)


def test_a_short_feature_table_is_the_array_named(project, caplog):
    label, protected, pred = group_rows(20, 200, 30, 100)
    pipeline = kpi_pipeline(project, label, protected, pred)
    pipeline.store.dataset = Dataset(x_train=np.zeros((3, 1)), y_train=np.zeros(3), protected_train=np.zeros(3),
                                     x_valid=np.zeros((309, 1)), y_valid=label, protected_valid=protected,
                                     col=pipeline.store.dataset.col)
    pipeline.model.model_fitted.pred = pred[:-1]
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED and project.kpi_updates == []
    failure = [r for r in caplog.records if r.exc_info][-1].exc_info[1]
    assert str(failure) == ("x_valid must hold one row per validation row: 310 rows in y_valid and protected_valid, "
                            "309 in x_valid")


@pytest.mark.parametrize("kind", [list, pd.Series, lambda pred: pred.astype(float)])
def test_predictions_one_per_row_of_any_kind_are_measured(project, kind):
    label, protected, pred = group_rows(20, 200, 30, 100)
    pipeline = kpi_pipeline(project, label, protected, kind(pred))
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert kpi_values(project.kpi_updates[0]["data_pipeline_kpis"]) == [10.0, 30.0, 20.0, 6.0, 6.0]
