"""Fitting, measuring and comparing on repaired data sets."""
import logging
import threading
from types import SimpleNamespace

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier

from zorv_core import BiasParams, Dataset, Model
from zorv_core.metrics import accuracy, demographic_parity, metric_diff, metric_protected, predictions_changed, true_pos_rate
from zorv_core.pipeline import Pipeline, PipelineState, Step, _RepairedDatasets
from zorv_core.pipelines import steps
from zorv_core.store import Store

PROJECT = SimpleNamespace(id=5, name="Stand-in project")
BIAS = BiasParams("group", 1, 0, 1, 0)
FIT_MISSING = "No repaired datasets are available in the                pipeline store for the FitRepairedModelStep"
METRICS_MISSING = " There is no repaired dataset available for CalculateRepairedMetricsStep"


class Recording:
    """An estimator that remembers what it was fitted on and predicts a fixed rule."""

    def __init__(self):
        self.fitted_on = []

    def fit(self, x, y):
        self.fitted_on.append(x)
        return self

    def predict(self, x):
        return (np.asarray(x)[:, 0] > 0).astype(int)


def dataset(seed, rows=60, name=None):
    rng = np.random.default_rng(seed)
    x, y, p = rng.normal(size=(rows, 2)), rng.integers(0, 2, rows), rng.integers(0, 2, rows)
    return Dataset(x_train=x, y_train=y, protected_train=p, x_valid=x[:30].copy(), y_valid=y[:30].copy(),
                   protected_valid=p[:30].copy(), col={"features_col": ["a", "b"]}, name=name)


DEFAULT = object()
FITTED = Model(Recording(), model_fitted=Recording())


class Measured(Pipeline):
    """A pipeline with what the repaired steps read: a model and metrics."""
    TYPE = "debias"

    def __init__(self, model=DEFAULT, metrics=None, **kwargs):
        self.model = model if model is not DEFAULT else Model(Recording())
        self.metrics = metrics if metrics is not None else [true_pos_rate]
        super().__init__(project=PROJECT, record_to_db=False, **kwargs)

    def get_model(self):
        return self.model


@pytest.fixture
def world():
    store = Store()
    store.dataset = dataset(0, name="initial")
    store.bias_params = BIAS
    store.repaired_datasets = [dataset(1, name="older"), dataset(2, name="newer")]
    for key in ("computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"):
        setattr(store, key, {})
    return store


def run(store, *step_list, **kwargs):
    pipeline = Measured(store=store, steps=list(step_list), **kwargs)
    pipeline.run()
    return pipeline


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]


# --- choosing the repaired data set -----------------------------------------------------------

@pytest.mark.parametrize("index, id_of, expected", [
    (None, None, 1),          # the newest
    (0, None, 0),             # index 0 is the oldest, not "unset"
    (-2, None, 0),
    (None, 0, 0),             # by the UUID
    (None, "text 0", 0),      # by its text
    (1, 0, 0),                # the id wins
])
def test_both_steps_choose_the_same_data_set(world, index, id_of, expected):
    listed = world.repaired_datasets
    id_ = {None: None, 0: listed[0].id, "text 0": str(listed[0].id).upper()}[id_of]
    chosen = listed[expected]
    fit = steps.FitRepairedModelStep(repaired_dataset_index=index, repaired_dataset_id=id_)
    measure = steps.CalculateRepairedMetricsStep(repaired_dataset_index=index, repaired_dataset_id=id_)
    pipeline = run(world, fit, measure)
    assert pipeline.state == PipelineState.COMPLETE
    assert pipeline.model.model_architecture.fitted_on == [chosen.x_train]
    pred = Recording().predict(chosen.x_valid)
    assert world.computed_metrics[pipeline.name] == [true_pos_rate(pred=pred, label=chosen.y_valid,
                                                                    positive_outcome_label=1)]


@pytest.mark.parametrize("settings, error", [
    ({"repaired_dataset_index": 2}, "There is no repaired dataset at index 2: the pipeline store holds 2"),
    ({"repaired_dataset_id": "not an id"}, "There is no repaired dataset with the id 'not an id'"),
    ({"repaired_dataset_id": "00000000-0000-4000-8000-000000000000"}, "There is no repaired dataset with the id"),
])
def test_a_choice_that_matches_nothing_fails_the_run(world, caplog, settings, error):
    pipeline = run(world, steps.FitRepairedModelStep(**settings))
    assert pipeline.state == PipelineState.FAILED
    assert error in caplog.text
    assert pipeline.model.model_architecture.fitted_on == []


@pytest.mark.parametrize("replaced, text", [
    ({"y_valid": lambda d: d.y_valid.reshape(-1, 1)},
     "y_valid must hold one label per validation row: 30 rows, shape (30, 1)"),
    ({"protected_valid": lambda d: d.protected_valid[:1]},
     "protected_valid must hold one protected value per validation row: 30 rows, 1 protected value"),
    ({"x_valid": lambda d: d.x_valid[:-1]},
     "x_valid must hold one row per validation row: 30 rows in y_valid and protected_valid, 29 in x_valid"),
])
def test_the_repaired_validation_arrays_hold_one_entry_per_row(world, caplog, replaced, text):
    newest = world.repaired_datasets[-1]
    arrays = {key: getattr(newest, key) for key in ("x_train", "y_train", "protected_train", "x_valid", "y_valid",
                                                    "protected_valid")}
    arrays.update({key: change(newest) for key, change in replaced.items()})
    world.repaired_datasets[-1] = Dataset(**arrays, col=newest.col)
    pipeline = run(world, steps.CalculateRepairedMetricsStep(), model=FITTED)
    assert pipeline.state == PipelineState.FAILED and world.computed_metrics == {}
    failure = [r for r in caplog.records if r.exc_info][-1].exc_info[1]
    assert type(failure) is ValueError and str(failure) == text


@pytest.mark.parametrize("list_state", ["missing", "empty"])
def test_without_repaired_data_sets_both_steps_log_and_return(world, caplog, list_state):
    store = Store()
    store.bias_params = BIAS
    if list_state == "empty":
        store.repaired_datasets = []
    pipeline = run(store, steps.FitRepairedModelStep(), steps.CalculateRepairedMetricsStep())
    assert pipeline.state == PipelineState.COMPLETE
    fit_message = FIT_MISSING if list_state == "missing" else "There were no repaired datasets available"
    assert errors(caplog) == [fit_message, METRICS_MISSING]
    assert all(r.exc_info for r in caplog.records if r.levelno >= logging.ERROR)
    assert pipeline.model.model_fitted is None


def test_the_data_set_made_on_behalf_of_the_run(world):
    # A run works on the data set appended on its behalf, not on one appended meanwhile from
    # outside it (here by a thread that does not share the run's context) ...
    world.repaired_datasets = _RepairedDatasets(world.repaired_datasets)
    made, meanwhile = dataset(3, name="made"), dataset(4, name="meanwhile")

    class Append(Step):
        def execute(self, log, pipeline):
            pipeline.store.repaired_datasets.append(made)
            thread = threading.Thread(target=pipeline.store.repaired_datasets.append, args=(meanwhile,))
            thread.start()
            thread.join()

    pipeline = Measured(store=world, steps=[Append(), steps.FitRepairedModelStep()])
    pipeline.run()
    assert world.repaired_datasets[-1] is meanwhile and pipeline.state == PipelineState.COMPLETE
    assert pipeline.model.model_architecture.fitted_on == [made.x_train]

    # ... and, outside a debias run whose runs made none, on the newest.
    pipeline = Measured(store=world, steps=[steps.FitRepairedModelStep()])
    pipeline.run()
    assert pipeline.model.model_architecture.fitted_on == [meanwhile.x_train]


# --- FitRepairedModelStep ------------------------------------------------------------------------

def test_fitting_follows_the_model_state(world, caplog):
    caplog.set_level(logging.INFO)
    model = Model(DecisionTreeClassifier(random_state=0))
    pipeline = run(world, steps.FitRepairedModelStep(), steps.FitRepairedModelStep(),
                   steps.FitRepairedModelStep(refit=False), model=model)
    assert [r.getMessage() for r in caplog.records if r.getMessage().endswith("model")] == [
        "Fitting model", "Refitting model"]
    newest = world.repaired_datasets[-1]
    assert np.array_equal(model.predict(newest.x_train),
                          DecisionTreeClassifier(random_state=0).fit(newest.x_train, newest.y_train).predict(
                              newest.x_train))
    assert pipeline.state == PipelineState.COMPLETE
    assert vars(steps.FitRepairedModelStep()) == {"repaired_dataset_index": None, "repaired_dataset_id": None,
                                                  "refit": True}


# --- CalculateRepairedMetricsStep --------------------------------------------------------------

def test_metrics_are_routed_and_stored_under_the_pipeline_name(world, caplog):
    caplog.set_level(logging.INFO)
    world.computed_metrics["other"] = ["kept"]
    pipeline = run(world, steps.CalculateRepairedMetricsStep(step_metrics=[demographic_parity, true_pos_rate]),
                   metrics=[true_pos_rate, accuracy, true_pos_rate], model=FITTED)
    newest = world.repaired_datasets[-1]
    pred = Recording().predict(newest.x_valid)
    keywords = dict(pred=pred, label=newest.y_valid, protected=newest.protected_valid, data=newest.x_valid,
                    privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    assert world.computed_metrics[pipeline.name] == [
        true_pos_rate(**keywords), accuracy(**keywords), demographic_parity(**keywords)]
    assert world.protected_metrics[pipeline.name] == [
        metric_protected(metric, **keywords) for metric in (true_pos_rate, accuracy, demographic_parity)]
    assert world.diff_metrics[pipeline.name] == [metric_diff(demographic_parity, **keywords)]
    assert world.computed_metrics["other"] == ["kept"]
    assert "Computed metrics for the repaired dataset" in caplog.text

    # Without step metrics the pipeline's list is measured as it is, repeats included.
    pipeline = run(world, steps.CalculateRepairedMetricsStep(step_metrics=[]), metrics=[true_pos_rate, true_pos_rate],
                   model=FITTED)
    assert len(world.computed_metrics[pipeline.name]) == 2 and world.diff_metrics[pipeline.name] == []


def test_predictions_are_made_on_every_run_unless_given(world):
    measure = steps.CalculateRepairedMetricsStep()
    pipeline = run(world, measure, model=FITTED)
    first = world.computed_metrics[pipeline.name]
    assert measure.pred is None
    world.repaired_datasets.append(dataset(9))
    pipeline.run()
    assert world.computed_metrics[pipeline.name] != first

    given = np.ones(30, dtype=int)

    class Unusable:
        def predict(self, x):
            raise AssertionError("the model is not used when a prediction is given")

    pipeline = run(world, steps.CalculateRepairedMetricsStep(pred=given), model=Unusable())
    newest = world.repaired_datasets[-1]
    assert world.computed_metrics[pipeline.name] == [true_pos_rate(pred=given, label=newest.y_valid,
                                                                    positive_outcome_label=1)]


# --- CalculatePipelineChangeStatsStep ----------------------------------------------------------

class Fixed:
    def __init__(self, predictions):
        self.predictions = np.asarray(predictions)

    def fit(self, x, y):
        return self

    def predict(self, x):
        return self.predictions


def baseline(store, model):
    return Measured(store=store, model=model)


def change_world(world, before, after, fitted=True):
    base = baseline(Store(world), Model(Fixed(before), model_fitted=Fixed(before) if fitted else None))
    model = Model(Fixed(after), model_fitted=Fixed(after) if fitted else None)
    return base, model


def test_change_counts(world, caplog):
    caplog.set_level(logging.INFO)
    base, model = change_world(world, [1, 1, 0, 0], [0, 1, 1, 1])
    pipeline = run(world, steps.CalculatePipelineChangeStatsStep(baseline_pipeline=base), model=model)
    assert world.compared_pred_metrics == {"pos_outcome_changed": 1, "neg_outcome_changed": 2,
                                           "all_outcome_changed": 3, "count_all_pos_changed": 1,
                                           "count_all_neg_changed": -1}
    assert "Fitting model" not in caplog.text and pipeline.state == PipelineState.COMPLETE
    assert [r.args for r in caplog.records if r.getMessage() == "Compare pipeline predictions"] == [()]


def test_change_fits_unfitted_models_and_merges_every_metric(world, caplog):
    caplog.set_level(logging.INFO)
    base, model = change_world(world, [1, 0], [1, 1], fitted=False)

    def agreement(predi, predf, **kwargs):
        return {"agreement": int((predi == predf).sum())}

    step = steps.CalculatePipelineChangeStatsStep(baseline_pipeline=base, metrics=[predictions_changed, agreement])
    run(world, step, model=model)
    messages = [r.getMessage() for r in caplog.records]
    assert messages.index("Fitting model on the repaired dataset") < messages.index(
        "Fitting model on the baseline pipeline dataset")
    assert messages.count("Compare pipeline predictions") == 2
    assert world.compared_pred_metrics["agreement"] == 1 and world.compared_pred_metrics["neg_outcome_changed"] == 1
    assert steps.CalculatePipelineChangeStatsStep(metrics=[]).metrics == [predictions_changed]


@pytest.mark.parametrize("case, message, state", [
    ("empty list", "There are no repaired datasets to compare to the initial dataset", PipelineState.COMPLETE),
    ("no baseline", "There is no dataset available for the baseline pipeline", PipelineState.COMPLETE),
    ("baseline without model", "There is no model available for the baseline pipeline", PipelineState.COMPLETE),
    ("no model", "The pipeline does not have an available model", PipelineState.COMPLETE),
    ("failing fit", None, PipelineState.FAILED),
    ("other lengths", "The length of the array with model predictions for the baseline pipeline validation dataset "
                      "is different than the length", PipelineState.FAILED),
])
def test_change_guards(world, caplog, case, message, state):
    base, model = change_world(world, [1, 0], [1, 1])
    if case == "empty list":
        world.repaired_datasets.clear()
    elif case == "no baseline":
        base = None
    elif case == "baseline without model":
        base = Pipeline(store=Store(world), project=PROJECT, record_to_db=False)
    elif case == "no model":
        model = None
    elif case == "failing fit":
        class Failing(Fixed):
            def fit(self, x, y):
                raise AttributeError("inside the estimator")
        model = Model(Failing([1, 1]))
    else:
        model = Model(Fixed([1, 1, 1]), model_fitted=Fixed([1, 1, 1]))
    pipeline = run(world, steps.CalculatePipelineChangeStatsStep(baseline_pipeline=base), model=model)
    assert pipeline.state == state
    if message:
        assert message in caplog.text
    assert "The pipeline does not have an available model" not in caplog.text or case == "no model"
    assert world.compared_pred_metrics == {}
