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

BIAS = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1,
                  negative_outcome_label=0)
RECORD_KEYS = ["pipeline_id", "pipeline_name", "nr_issues_tested", "nr_issues_found", "percentage_fn_privileged",
               "percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel", "nr_customers_mislabeled_due_bias",
               "additional_good_customers_potential_gain", "decrease_in_diff_priv_unpriv_due_mislabel",
               "decrease_in_nr_customers_mislabeled_due_bias", "percentage_capture_additional_good_customers"]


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


def kpi_pipeline(project, label, protected, pred, fitted=True, tags=("data pipeline",)):
    n = len(label)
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
    return [record[k] for k in RECORD_KEYS[4:9]]


@pytest.mark.parametrize("counts, expected", [
    # (fn priv, positives priv, fn unpriv, positives unpriv), (P, U, D, N, G)
    ((20, 200, 30, 100), [10.0, 30.0, 20.0, 6.0, 6.0]),
    ((30, 100, 20, 200), [30.0, 10.0, 0, 0, 0]),
    ((10, 100, 20, 200), [10.0, 10.0, 0.0, 0.0, 0.0]),
    ((0, 40, 0, 50), [0.0, 0.0, 0.0, 0.0, 0.0]),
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
    assert list(record) == RECORD_KEYS
    assert record["pipeline_id"] == -1 and record["pipeline_name"] == "Baseline"
    assert [record[k] for k in RECORD_KEYS[2:4] + RECORD_KEYS[9:]] == [0] * 5
    assert kpi_values(record) == expected
    # A floored value is the whole number 0.
    assert [type(v) for v in kpi_values(record)] == [int if v == 0 and type(v) is int else float for v in expected]
    kpis = pipeline.store.kpis
    assert list(kpis) == ["nr_pipelines_run", "types_pipeline_run"] + RECORD_KEYS[4:]
    assert kpis["nr_pipelines_run"] == 1 and kpis["types_pipeline_run"] == ["data pipeline"]
    assert [kpis[k] for k in RECORD_KEYS[4:]] == [record[k] for k in RECORD_KEYS[4:]]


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
