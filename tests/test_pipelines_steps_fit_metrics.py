import logging
import math

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression

import zorv_core
from zorv_core import metrics
from zorv_core.biasparams import BiasParams
from zorv_core.model import Model
from zorv_core.pipeline import Pipeline, PipelineState
from zorv_core.pipelines.steps import CalculateMetricsStep, FitModelStep
from zorv_core.store import Store

BIAS = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1,
                  negative_outcome_label=0)


class CountingModel(Model):
    """A logistic regression that counts its fits and predictions."""

    def __init__(self):
        super().__init__(LogisticRegression())
        self.fits = self.predictions = 0

    def fit(self, x, y):
        self.fits += 1
        super().fit(x, y)

    def predict(self, x):
        self.predictions += 1
        return super().predict(x)


class StepPipeline(Pipeline):
    """A pipeline with a model and the three metric maps, as the data pipeline offers them."""
    TYPE = "test"

    def __init__(self, steps, model, project, name="Measured", store=None):
        self.model = model
        store = store or Store()
        for key in ("computed_metrics", "protected_metrics", "diff_metrics"):
            store.set_default(key, {})
        super().__init__(name=name, steps=steps, store=store, project=project, record_to_db=False)

    def get_model(self):
        return self.model


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(120, 3))
    protected = rng.integers(0, 2, 120)
    y = ((x[:, 0] + 0.8 * protected + rng.normal(scale=0.5, size=120)) > 0.4).astype(int)
    return x[:80], y[:80], x[80:], y[80:], protected[80:]


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records]


@pytest.mark.parametrize("refit, fitted_before, message, fits", [
    (True, False, "Fitting model", 1),
    (False, False, "Fitting model", 1),
    (True, True, "Refitting model", 1),
    (False, True, None, 0),
])
def test_fit_model_step(data, project, caplog, refit, fitted_before, message, fits):
    x, y = data[0], data[1]
    model = CountingModel()
    if fitted_before:
        model.fit(x, y)
        model.fits = 0
    step = FitModelStep(x, y, refit=refit)
    assert step.x is x and step.y is y and step.refit is refit
    pipeline = StepPipeline([step], model, project)
    with caplog.at_level(logging.INFO, logger="zorv_core.pipeline"):
        step.execute(pipeline.log, pipeline, ignored="keyword")
    assert model.fits == fits and model.model_fitted is not None
    assert [text for level, text in records(caplog)] == ([message] if message else [])


def test_constructors_keep_their_arguments_as_given():
    x, y, levels = [[1]], [0], []
    fit = FitModelStep(x, y)
    assert vars(fit) == {"x": x, "y": y, "refit": True} and fit.x is x and fit.y is y
    assert repr(fit) == "<Step: FitModelStep>"
    a, b = CalculateMetricsStep(), CalculateMetricsStep(x=x, pred=levels)
    assert list(vars(a)) == ["x", "pred", "label", "protected", "bias_params", "metrics"]
    # Steps built without metrics share one list, holding the metric function itself.
    assert a.metrics is b.metrics and a.metrics == [metrics.true_pos_rate]
    assert b.x is x and b.pred is levels
    assert FitModelStep.__doc__ == "Step for training the model" and CalculateMetricsStep.__doc__ is None
    assert issubclass(FitModelStep, zorv_core.Step)
    with pytest.raises(TypeError):
        FitModelStep(x)


def named(name):
    def metric(pred=None, **kwargs):
        return {name: float(np.mean(pred))}
    metric.__name__ = name
    return metric


ROUTES = [
    # metric, routed into (computed, protected, diff)
    (metrics.accuracy, (1, 1, 0)),
    (metrics.true_pos_rate, (1, 1, 0)),
    (metrics.true_neg_rate, (1, 1, 0)),
    (metrics.demographic_parity, (1, 1, 1)),
    (metrics.equal_odds_tpr, (0, 1, 1)),
    (metrics.equal_odds_tnr, (0, 1, 1)),
    (metrics.equal_opportunity, (0, 1, 1)),
    (named("mean_prediction"), (1, 1, 1)),
    # Routing goes by the function's name, not by the function.
    (named("accuracy"), (1, 1, 0)),
]


@pytest.mark.parametrize("metric, routes", ROUTES, ids=[m.__name__ for m, _ in ROUTES])
def test_metrics_are_routed_by_name(data, project, metric, routes):
    _, _, x, y, protected = data
    pred = (x[:, 0] > 0).astype(int)
    step = CalculateMetricsStep(x=x, pred=pred, label=y, protected=protected, bias_params=BIAS, metrics=[metric])
    pipeline = StepPipeline([step], None, project)
    step.execute(pipeline.log, pipeline)
    store, name = pipeline.store, metric.__name__
    kwargs = dict(pred=pred, label=y, protected=protected, data=x, privileged=1, unprivileged=0,
                  positive_outcome_label=1, negative_outcome_label=0)
    expected = ([metric(**kwargs)] * routes[0], [metrics.metric_protected(metric, **kwargs)] * routes[1],
                [metrics.metric_diff(metric, **kwargs)] * routes[2])
    got = tuple(getattr(store, key)["Measured"] for key in ("computed_metrics", "protected_metrics", "diff_metrics"))
    assert got == expected
    assert all(list(entry) == [name] for lists in got for entry in lists)


def test_individual_fairness_cf_enters_only_the_computed_list(data, project):
    _, _, x, y, protected = data
    pred = (x[:, 0] > 0).astype(int)
    step = CalculateMetricsStep(x=x, pred=pred, label=y, protected=protected, bias_params=BIAS,
                                metrics=[metrics.individual_fairness_cf])
    pipeline = StepPipeline([step], None, project)
    step.execute(pipeline.log, pipeline)
    assert list(pipeline.store.computed_metrics["Measured"][0]) == ["individual_fairness_cf"]
    assert pipeline.store.protected_metrics["Measured"] == pipeline.store.diff_metrics["Measured"] == []


def test_lists_keep_metric_order_and_other_pipelines_entries(data, project, caplog):
    _, _, x, y, protected = data
    pred = (x[:, 0] > 0).astype(int)
    store = Store()
    store.computed_metrics = {"Other": ["kept"], "Measured": ["replaced"]}
    step = CalculateMetricsStep(x=x, pred=pred, label=y, protected=protected, bias_params=BIAS,
                                metrics=[metrics.demographic_parity, metrics.accuracy, metrics.equal_opportunity])
    pipeline = StepPipeline([step], None, project, store=store)
    with caplog.at_level(logging.INFO, logger="zorv_core.pipeline"):
        pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    computed = store.computed_metrics
    assert computed["Other"] == ["kept"]
    assert [list(m) for m in computed["Measured"]] == [["demographic_parity"], ["accuracy"]]
    assert [list(m) for m in store.protected_metrics["Measured"]] == [
        ["demographic_parity"], ["accuracy"], ["equal_opportunity"]]
    assert [list(m) for m in store.diff_metrics["Measured"]] == [["demographic_parity"], ["equal_opportunity"]]
    assert ("INFO", "Computed metrics for the initial dataset") in records(caplog)


def test_an_empty_metric_list_stores_three_empty_lists(data, project, caplog):
    _, _, x, y, protected = data
    step = CalculateMetricsStep(x=x, pred=np.ones(len(y), int), label=y, protected=protected, bias_params=BIAS,
                                metrics=[])
    pipeline = StepPipeline([step], None, project)
    with caplog.at_level(logging.INFO, logger="zorv_core.pipeline"):
        step.execute(pipeline.log, pipeline)
    assert [getattr(pipeline.store, k)["Measured"] for k in ("computed_metrics", "protected_metrics", "diff_metrics")] \
        == [[], [], []]
    assert records(caplog) == [("INFO", "Computed metrics for the initial dataset")]


def test_every_run_predicts_with_the_model_as_it_is_now(data, project):
    x_train, y_train, x, y, protected = data
    model = CountingModel()
    step = CalculateMetricsStep(x=x, label=y, protected=protected, bias_params=BIAS,
                                metrics=[metrics.demographic_parity])
    pipeline = StepPipeline([FitModelStep(x_train, y_train), step], model, project)
    pipeline.run()
    first = pipeline.store.computed_metrics["Measured"]
    assert step.pred is None and model.predictions == 1
    # Refitted on other rows, the model predicts differently; the next run measures that.
    pipeline.steps[0] = FitModelStep(x_train, 1 - y_train)
    pipeline.run()
    second = pipeline.store.computed_metrics["Measured"]
    assert model.predictions == 2 and step.pred is None
    expected = metrics.demographic_parity(pred=model.predict(x), positive_outcome_label=1)
    assert second == [expected] and second != first


def test_a_given_prediction_is_measured_without_the_model(data, project):
    _, _, x, y, protected = data
    pred = np.ones(len(y), int)
    step = CalculateMetricsStep(x=x, pred=pred, label=y, protected=protected, bias_params=BIAS)
    pipeline = StepPipeline([step], CountingModel(), project)  # never fitted
    pipeline.run()
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and pipeline.model.predictions == 0 and step.pred is pred
    positives = y == 1
    assert pipeline.store.computed_metrics["Measured"] == [{"true_pos_rate": float(np.mean(pred[positives] == 1))}]


def test_a_failing_metric_leaves_the_maps_and_fails_the_run(data, project, caplog):
    _, _, x, y, protected = data

    def broken(**kwargs):
        raise ZeroDivisionError("broken metric")

    store = Store()
    store.computed_metrics = {"Measured": ["earlier"]}
    step = CalculateMetricsStep(x=x, pred=np.ones(len(y), int), label=y, protected=protected, bias_params=BIAS,
                                metrics=[metrics.accuracy, broken])
    pipeline = StepPipeline([step], None, project, store=store)
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    assert store.computed_metrics == {"Measured": ["earlier"]} and store.diff_metrics == {}
    assert "Execution failed." in caplog.text


def test_a_missing_metric_map_fails_at_its_own_assignment(data, project):
    _, _, x, y, protected = data
    store = Store()
    store.computed_metrics = {}
    step = CalculateMetricsStep(x=x, pred=np.ones(len(y), int), label=y, protected=protected, bias_params=BIAS)

    class Bare(Pipeline):
        TYPE = "bare"

    pipeline = Bare(name="Measured", steps=[step], store=store, project=project, record_to_db=False)
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    assert list(store.computed_metrics) == ["Measured"]
    with pytest.raises(AttributeError):
        store.protected_metrics


def test_metric_maps_read_through_to_the_parent_store(data, project):
    _, _, x, y, protected = data
    parent = Store()
    for key in ("computed_metrics", "protected_metrics", "diff_metrics"):
        setattr(parent, key, {})
    step = CalculateMetricsStep(x=x, pred=np.ones(len(y), int), label=y, protected=protected, bias_params=BIAS)
    pipeline = StepPipeline([step], None, project, store=Store(parent))
    step.execute(pipeline.log, pipeline)
    assert list(parent.computed_metrics) == ["Measured"] and not math.isnan(
        parent.computed_metrics["Measured"][0]["true_pos_rate"])


# The arrays a measurement reads, made wrong one at a time: broadcast against the others, a
# column of n predictions or labels compares n x n pairs and gives plausible wrong rates.
WRONG_ROWS = {
    "predictions in a column": ("pred", lambda a: a.reshape(-1, 1), "pred must hold one prediction per measured "
                                "row: 40 rows, shape (40, 1)"),
    "labels in a column": ("label", lambda a: a.reshape(-1, 1), "label must hold one label per measured row: "
                           "40 rows, shape (40, 1)"),
    "one protected value": ("protected", lambda a: a[:1], "protected must hold one protected value per measured "
                            "row: 40 rows, 1 protected value"),
    "a short table": ("x", lambda a: a[:-1], "x must hold one row per measured row: 40 rows in label and "
                      "protected, 39 in x"),
}


@pytest.mark.parametrize("case", WRONG_ROWS)
@pytest.mark.parametrize("given_pred", [True, False], ids=["given predictions", "predicted"])
def test_every_array_measured_holds_one_entry_per_row(data, project, caplog, case, given_pred):
    _, _, x, y, protected = data
    model = CountingModel()
    model.fit(*data[:2])
    arrays = {"x": x, "label": y, "protected": protected, "pred": model.predict(x) if given_pred else None}
    name, wrong, text = WRONG_ROWS[case]
    if name == "pred" and not given_pred:
        model.predict = lambda rows: wrong(Model.predict(model, rows))
    else:
        arrays[name] = wrong(arrays[name])
    pipeline = StepPipeline([CalculateMetricsStep(**arrays, bias_params=BIAS, metrics=[metrics.accuracy,
                                                                                     metrics.demographic_parity])],
                            model, project)
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    assert pipeline.store.protected_metrics == {} and pipeline.store.diff_metrics == {}
    failure = [r for r in caplog.records if r.exc_info][-1].exc_info[1]
    assert type(failure) is ValueError and str(failure) == text
