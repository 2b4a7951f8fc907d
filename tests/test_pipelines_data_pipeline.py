import logging

import numpy as np
import pytest
from sklearn.ensemble import (AdaBoostClassifier, BaggingClassifier, ExtraTreesClassifier, GradientBoostingClassifier,
                              RandomForestClassifier)
from sklearn.tree import DecisionTreeClassifier

import zorv_core
from zorv_core import metrics
from zorv_core.model import DefaultRandomForestClassifier, Model
from zorv_core.pipeline import Pipeline, PipelineState, Step
from zorv_core.pipelines.data_pipeline import DataPipeline
from zorv_core.pipelines.steps import BinningStep, CalculateMetricsStep, DataPipelineKPIsStep, FitModelStep
from zorv_core.store import Store

LEAK_WARNING = (
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results")
PROTECTED_WARNING = (
    "Zorv removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can "
    "be found in the protected_train or protected_valid fields of each dataset")


def make(project, *args, **kwargs):
    kwargs.setdefault("project", project)
    kwargs.setdefault("record_to_db", False)
    return DataPipeline(*args, **kwargs)


def tree():
    """A small, quick, single-threaded model."""
    return Model(DecisionTreeClassifier(max_depth=5, random_state=0))


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]


def test_class_surface():
    assert issubclass(DataPipeline, Pipeline) and DataPipeline.TYPE == "data"
    assert zorv_core.pipelines.DataPipeline is DataPipeline and zorv_core.DataPipeline is DataPipeline


def test_from_a_loader(loader, project, caplog):
    ignored = zorv_core.BiasParams("sex", 5, 6, 7, 8)
    pipeline = make(project, loader, bias_params=ignored)
    store = pipeline.store
    assert store.dataset is loader.initial_dataset and store.bias_params is loader.bias_params
    assert store.encoder is loader.encoder and pipeline.dataset_loader is loader
    assert store.model is None and isinstance(pipeline.model, DefaultRandomForestClassifier)
    assert pipeline.metrics == [metrics.true_pos_rate]
    assert store.repaired_datasets == [] and store.tags == ["data pipeline"]
    for key in ("computed_metrics", "protected_metrics", "diff_metrics", "kpis"):
        assert getattr(store, key) == {}
    assert pipeline.name.startswith("DataPipeline") and pipeline.id == -1 and pipeline.project is project
    assert warnings_of(caplog) == [PROTECTED_WARNING]
    assert not hasattr(pipeline, "random_seed")
    # Getters read the store and the model at call time.
    assert pipeline.get_dataset() is loader.initial_dataset and pipeline.get_debias_params_all() is loader.bias_params
    assert pipeline.get_model() is pipeline.model and pipeline.get_model_fit() is None
    assert pipeline.get_model_architecture() is pipeline.model.model_architecture
    assert pipeline.get_debias_params_by_key("privileged") is None and pipeline.auto_debias() is None


def test_a_given_dataset_wins_over_the_loader(loader, project):
    dataset, params = loader.initial_dataset, zorv_core.BiasParams("sex", 1, 0, 1, 0)
    for given_loader in (None, loader):
        pipeline = make(project, given_loader, dataset, params)
        assert pipeline.store.dataset is dataset and pipeline.store.bias_params is params
        assert not hasattr(pipeline.store, "encoder") and pipeline.dataset_loader is given_loader


@pytest.mark.parametrize("kwargs, message", [
    ({}, "A DataPipeline object needs a Dataset or a Dataset Loader object to read data from"),
    ({"metrics": [metrics.accuracy]}, "A DataPipeline object needs a Dataset or a Dataset Loader object to read data "
                                      "from"),
    ({"dataset": "set"}, "A DataPipeline object needs bias parameters passed in the bias_params variable"),
    ({"dataset": "set", "dataset_loader": "loader"}, "A DataPipeline object needs bias parameters passed in the "
                                                     "bias_params variable"),
])
def test_missing_data_or_bias_parameters(project, kwargs, message):
    with pytest.raises(ValueError) as error:
        make(project, **kwargs)
    assert str(error.value) == message


def test_keywords_go_to_the_base(loader, project):
    parent = Store()
    pipeline = make(project, loader, inherit_store=parent, name="Named")
    assert pipeline.name == "Named" and pipeline.store._parent_store is None
    with pytest.raises(TypeError, match=r"^Pipeline\.__init__\(\) got an unexpected keyword argument 'random_seed'$"):
        make(project, loader, random_seed=4)


def test_fresh_objects_and_empty_lists(loader, project):
    a, b = make(project, loader, metrics=[], steps=[]), make(project, loader)
    assert a.model is not b.model and a.metrics is not b.metrics and a.metrics == [metrics.true_pos_rate]
    given = [metrics.accuracy]
    assert make(project, loader, metrics=given).metrics is given


def test_a_callers_store_shares_what_it_shows(loader, project):
    parent = Store()
    parent.kpis = {"kept": 1}
    parent.tags = ["earlier"]
    store = Store(parent)
    pipeline = make(project, loader, store=store)
    assert pipeline.store is store and store.kpis is parent.kpis
    assert parent.tags == ["earlier", "data pipeline"] and "dataset" in store._db
    assert store._db["computed_metrics"] == {}


def test_a_fitted_model_warns_and_is_refitted(loader, project, caplog):
    model = tree()
    data = loader.initial_dataset
    model.fit(data.x_train, data.y_train)
    with caplog.at_level(logging.INFO, logger="zorv_core.pipeline"):
        pipeline = make(project, loader, model=model)
        assert warnings_of(caplog) == [LEAK_WARNING, PROTECTED_WARNING]
        assert pipeline.store.model is model
        pipeline.run()
    assert "Refitting model" in caplog.messages and "Fitting model" not in caplog.messages


ENSEMBLES = [RandomForestClassifier, ExtraTreesClassifier, GradientBoostingClassifier, BaggingClassifier,
             AdaBoostClassifier]


@pytest.mark.parametrize("ensemble", ENSEMBLES, ids=lambda e: e.__name__)
def test_a_scikit_learn_ensemble_runs_as_the_model(ensemble, loader, project, caplog):
    # Its truth test raises until it is fitted: it is given, and not trained yet.
    model = Model(ensemble(n_estimators=10, random_state=0))
    with caplog.at_level(logging.INFO, logger="zorv_core.pipeline"):
        pipeline = make(project, loader, model=model)
        pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and pipeline.model is model
    assert LEAK_WARNING not in warnings_of(caplog) and "Fitting model" in caplog.messages
    data = loader.initial_dataset
    own = ensemble(n_estimators=10, random_state=0).fit(data.x_train, data.y_train)
    assert np.array_equal(model.predict(data.x_valid), own.predict(data.x_valid))


def test_an_unfitted_ensemble_given_as_trained_is_fitted_without_the_leak_warning(loader, project, caplog):
    architecture = DecisionTreeClassifier(max_depth=5, random_state=0)
    model = Model(architecture, model_fitted=RandomForestClassifier())
    data = loader.initial_dataset
    with caplog.at_level(logging.INFO, logger="zorv_core.pipeline"):
        pipeline = make(project, loader, model=model, steps=[FitModelStep(data.x_train, data.y_train)])
        pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and LEAK_WARNING not in warnings_of(caplog)
    assert "Fitting model" in caplog.messages and model.model_fitted is architecture


def test_a_run_with_the_default_steps(loader, project, caplog):
    pipeline = make(project, loader, model=tree(), name="Baseline")
    assert pipeline.steps is None
    with caplog.at_level(logging.INFO, logger="zorv_core.pipeline"):
        pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    steps = pipeline.steps
    assert [type(s) for s in steps] == [FitModelStep, CalculateMetricsStep, DataPipelineKPIsStep, BinningStep]
    data, store = loader.initial_dataset, pipeline.store
    assert steps[0].x is data.x_train and steps[0].y is data.y_train and steps[0].refit is True
    assert steps[1].x is data.x_valid and steps[1].label is data.y_valid and steps[1].protected is data.protected_valid
    assert steps[1].pred is None and steps[1].bias_params is store.bias_params and steps[1].metrics is pipeline.metrics
    assert steps[3].binning_quantiles == [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
    assert caplog.messages[:4] == [PROTECTED_WARNING, "Starting pipeline", "Fitting model",
                                   "Computed metrics for the initial dataset"]

    pred = pipeline.model.predict(data.x_valid)
    params = store.bias_params
    kwargs = dict(pred=pred, label=data.y_valid, protected=data.protected_valid, privileged=params.privileged,
                  unprivileged=params.unprivileged, positive_outcome_label=params.positive_outcome_label)
    assert store.computed_metrics == {"Baseline": [metrics.true_pos_rate(**kwargs)]}
    assert store.protected_metrics == {"Baseline": [metrics.metric_protected(metrics.true_pos_rate, **kwargs)]}
    assert store.diff_metrics == {"Baseline": []}
    assert pipeline.get_metrics_for_pipeline() is store.computed_metrics

    (update,) = project.kpi_updates
    record = update["data_pipeline_kpis"]
    assert record["pipeline_name"] == "Baseline" and store.kpis["nr_pipelines_run"] == 1
    assert store.kpis["types_pipeline_run"] == ["data pipeline"]
    assert store.binned_dataset.history[:-1] == data.history
    assert list(store.feature_thresholds) == list(data.col["cont_col"])

    # A second run reuses the steps, refits and adds a second record.
    first_steps = list(steps)
    with caplog.at_level(logging.INFO, logger="zorv_core.pipeline"):
        pipeline.run()
    assert pipeline.steps == first_steps and len(project.kpi_updates) == 2
    assert "Refitting model" in caplog.messages


def test_user_steps_run_unchanged(loader, project):
    class Mark(Step):
        def execute(self, log, pipeline, **kwargs):
            pipeline.store.marked = True

    steps = [Mark()]
    pipeline = make(project, loader, steps=steps)
    pipeline.run()
    assert pipeline.steps is steps and pipeline.store.marked is True and project.kpi_updates == []


def test_the_default_plan_needs_a_dataset(loader, project):
    pipeline = make(project, loader)
    del pipeline.store._db["dataset"]
    with pytest.raises(AttributeError, match="dataset"):
        pipeline.run()
    assert pipeline.state is PipelineState.IDLE and pipeline.steps is None


def test_a_run_on_a_given_dataset(loader, project):
    pipeline = make(project, dataset=loader.initial_dataset, bias_params=loader.bias_params, model=tree())
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert isinstance(pipeline.get_model_fit(), DecisionTreeClassifier)


@pytest.mark.parametrize("key, change, text", [
    ("y_valid", lambda a: a.reshape(-1, 1), "label must hold one label per measured row: {n} rows, shape ({n}, 1)"),
    ("protected_valid", lambda a: a.reshape(-1, 1),
     "protected must hold one protected value per measured row: {n} rows, shape ({n}, 1)"),
    ("protected_valid", lambda a: a[:1], "protected must hold one protected value per measured row: {n} rows, "
     "1 protected value"),
])
def test_mis_shaped_validation_arrays_fail_the_run_before_any_kpi_is_reported(loader, project, caplog, key, change,
                                                                               text):
    # Broadcast, they gave wrong KPIs (61.7 where 30.0 is right) that were reported to the project. The
    # metric step, first to read them, names them by its own parameters.
    given = loader.initial_dataset
    arrays = {name: getattr(given, name) for name in ("x_train", "y_train", "protected_train", "x_valid", "y_valid",
                                                       "protected_valid")}
    arrays[key] = change(arrays[key])
    dataset = zorv_core.Dataset(**arrays, col=given.col)
    pipeline = make(project, dataset=dataset, bias_params=loader.bias_params, model=tree())
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED and project.kpi_updates == []
    failure = [r for r in caplog.records if r.exc_info][-1].exc_info[1]
    assert type(failure) is ValueError and str(failure) == text.format(n=len(given.x_valid))


def test_a_loader_without_data_is_refused_where_the_pipeline_is_built(loader, project):
    # What a spawn, forkserver or joblib worker receives: the loader's settings without its data.
    import pickle

    received = pickle.loads(pickle.dumps(loader))
    assert received.initial_dataset is None
    with pytest.raises(ValueError) as refused:
        make(project, received)
    assert str(refused.value) == (
        "The DatasetLoader holds no data: a pickled loader keeps only its settings, so one sent to another process "
        "(a spawn, forkserver or joblib worker) arrives without its data sets. Send the table instead and build the "
        "loader where it is used, or send the loader's data set and encoded bias parameters (loader.initial_dataset "
        "and loader.bias_params, not the BiasParams built with the table's own values) and pass them as dataset= "
        "and bias_params=")
    # What the text says to send instead works: the data set and its encoded bias parameters, through pickle.
    dataset, params = pickle.loads(pickle.dumps((loader.initial_dataset, loader.bias_params)))
    pipeline = make(project, received, dataset=dataset, bias_params=params, model=tree())
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE


NOT_A_LOADER = (
    "A DataPipeline reads its data from a DatasetLoader (dataset_loader, its first argument), not from an object of "
    "type {}: build a loader from a table with dataset_loader_from_pandas or dataset_loader_from_csv, or pass a "
    "Dataset as dataset= with its encoded bias parameters (the loader's bias_params) as bias_params=")


@pytest.mark.parametrize("given, kind", [
    (lambda loader: loader.initial_dataset, "Dataset"),
    (lambda loader: zorv_core.load_sample("adult").head(), "DataFrame"),
    (lambda loader: loader.initial_dataset.x_train, "ndarray"),
    (lambda loader: True, "bool"),
], ids=["Dataset", "DataFrame", "ndarray", "bool"])
def test_what_stands_where_the_loader_goes_is_named(loader, project, given, kind):
    with pytest.raises(TypeError) as refused:
        make(project, given(loader))
    assert str(refused.value) == NOT_A_LOADER.format(kind)
    # What the text says works; a given data set wins, and the loader's place is not read then.
    pipeline = make(project, given(loader), dataset=loader.initial_dataset, bias_params=loader.bias_params)
    assert pipeline.store.dataset is loader.initial_dataset and pipeline.store.bias_params is loader.bias_params


NOT_A_DATASET = (
    "A DataPipeline reads a given data set (dataset=) from a Dataset, not from an object of type {}: build a loader "
    "from a table with dataset_loader_from_pandas or dataset_loader_from_csv, or pass a Dataset as dataset= with its "
    "encoded bias parameters (the loader's bias_params) as bias_params=")


@pytest.mark.parametrize("given, kind", [
    (lambda loader: zorv_core.load_sample("adult").head(), "DataFrame"),
    (lambda loader: loader.initial_dataset.x_train, "ndarray"),
    (lambda loader: loader, "DatasetLoader"),
    (lambda loader: True, "bool"),
], ids=["DataFrame", "ndarray", "DatasetLoader", "bool"])
def test_what_stands_where_the_data_set_goes_is_named(loader, project, given, kind):
    # Before, a table or an array there gave NumPy's or pandas' "truth value ... is ambiguous".
    with pytest.raises(TypeError) as refused:
        make(project, loader, dataset=given(loader), bias_params=loader.bias_params)
    assert str(refused.value) == NOT_A_DATASET.format(kind)


@pytest.mark.parametrize("missing", [None, False, 0, []], ids=["None", "False", "zero", "empty-list"])
def test_a_source_that_is_not_supplied_is_missing(loader, project, missing):
    # As for every optional argument of a pipeline, a value that is not truthy counts as not given.
    with pytest.raises(ValueError, match="^A DataPipeline object needs a Dataset or a Dataset Loader object to read "
                                         "data from$"):
        make(project, missing, dataset=missing)
    pipeline = make(project, loader, dataset=missing)
    assert pipeline.store.dataset is loader.initial_dataset


# --- bias values that match nothing in a given data set -----------------------------------------

def failure_of(caplog):
    return [r for r in caplog.records if r.exc_info][-1].exc_info[1]


def with_labels(dataset, change):
    """`dataset` with its training labels changed by `change`."""
    arrays = {name: getattr(dataset, name) for name in ("x_train", "y_train", "protected_train", "x_valid", "y_valid",
                                                         "protected_valid")}
    arrays["y_train"] = change(arrays["y_train"].copy())
    return zorv_core.Dataset(**arrays, col=dataset.col)


def third_label(labels):
    labels[::50] = 2
    return labels


NATURAL = zorv_core.BiasParams("sex", "Male", "Female", ">50K", "<=50K")
OF = "of the protected column 'sex' of the data set"
# A text asked of a column of numbers: the data set holds codes.
CODES = (". The data set holds numbers where bias_params holds a text: a loader's data set (loader.initial_dataset) "
         "holds the codes of its encoded columns; pass the loader's bias_params, which hold them, as bias_params=")


@pytest.mark.parametrize("params, change, message", [
    pytest.param(NATURAL, None,
                 f"The privileged value 'Male' of bias_params is not among the 2 values {OF}: 0, 1{CODES}",
                 id="the-users-values-beside-encoded-data"),
    pytest.param(zorv_core.BiasParams("sex", "1", "0", 1, 0), None,
                 f"The privileged value '1' of bias_params is not among the 2 values {OF}: 0, 1{CODES}", id="texts"),
    pytest.param(zorv_core.BiasParams("sex", 1, 0, 1, 2), None,
                 "The negative_outcome_label value 2 of bias_params is not among the 2 values of the label column of "
                 "the data set: 0, 1", id="a-label-not-present"),
    pytest.param(zorv_core.BiasParams("sex", 0, 0, 1, 0), None,
                 f"The privileged value 0 and the unprivileged value 0 of bias_params are the same value {OF}: the two "
                 "groups must be different values", id="equal-groups"),
    pytest.param(zorv_core.BiasParams("sex", 1, 0, 1, 0), third_label,
                 "The label column of the data set holds values besides the positive_outcome_label 1 and the "
                 "negative_outcome_label 0 of bias_params: 2. A model of two outcomes needs exactly these two labels: "
                 "map the other values onto them or drop their rows", id="a-third-label"),
])
def test_a_data_set_whose_bias_values_match_nothing_fails_before_any_step(loader, project, caplog, params, change,
                                                                          message):
    # Before, the run ended COMPLETE with NaN KPIs (or a model of three classes).
    dataset = loader.initial_dataset if change is None else with_labels(loader.initial_dataset, change)
    pipeline = make(project, dataset=dataset, bias_params=params, model=tree())
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    failure = failure_of(caplog)
    assert type(failure) is ValueError and str(failure) == message
    assert pipeline.model.model_fitted is None and project.kpi_updates == [] and pipeline.store.kpis == {}


def test_the_check_reads_the_store_at_each_run(loader, project, caplog):
    # As sent to a worker: the data set and the bias parameters through pickle; first the user's own.
    import pickle

    dataset, natural, encoded = pickle.loads(pickle.dumps((loader.initial_dataset, NATURAL, loader.bias_params)))
    pipeline = make(project, loader, dataset=dataset, bias_params=natural, model=tree())
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED and "'Male'" in str(failure_of(caplog))
    # The second run, with the encoded ones in the store, measures.
    pipeline.store.bias_params = encoded
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert all(np.isfinite(value) for value in pipeline.store.kpis.values() if isinstance(value, float))


def test_a_subclass_with_its_own_plan_is_checked_too(project, caplog, loader):
    class Mark(Step):
        def execute(self, log, pipeline, **kwargs):
            pipeline.store.marked = True

    class Marking(DataPipeline):
        def init_steps(self):
            self.steps = [Mark()]

    pipeline = Marking(dataset=loader.initial_dataset, bias_params=NATURAL, project=project, record_to_db=False)
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED and not hasattr(pipeline.store, "marked")
    assert "'Male'" in str(failure_of(caplog))


def nullable_integers(values):
    import pandas as pd

    return pd.array(values, dtype="Int64")


@pytest.mark.parametrize("extra, params", [
    pytest.param({"y": [True, True, False, False] * 100}, zorv_core.BiasParams("sex", 1, 0, True, False),
                 id="bool-label"),
    pytest.param({"sex": [True, False, False] * 133 + [True]}, zorv_core.BiasParams("sex", True, False, 1, 0),
                 id="bool-protected"),
    pytest.param({"flag": [True, False] * 200, "n": nullable_integers([1, None] * 200)},
                 zorv_core.BiasParams("sex", 1, 0, 1, 0), id="bool-and-nullable-integer-features"),
])
def test_a_numeric_table_with_booleans_or_nullable_integers_runs(project, extra, params):
    # Before, the table loaded as Python objects and the model refused its labels ("Unknown label type").
    import pandas as pd

    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"sex": np.arange(400) % 2, "age": rng.normal(40, 9, 400),
                          "y": (rng.random(400) < 0.4).astype(int)}).assign(**extra)
    loader = zorv_core.dataset_loader_from_pandas(frame, label="y", bias_params=params)
    pipeline = make(project, loader, model=tree())
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert all(np.isfinite(value) for value in pipeline.store.kpis.values() if isinstance(value, float))


# --- feature columns of texts --------------------------------------------------------------------

def credit_file(tmp_path, rows=60, markers=False):
    """A file like the German credit data: codes of words, amounts, a protected column and a
    label of 1 and 0; with markers, "?" for two missing ages."""
    import pandas as pd

    rng = np.random.default_rng(7)
    frame = pd.DataFrame({"status": rng.choice(["A11", "A12", "A14"], rows), "duration": rng.integers(4, 60, rows),
                          "purpose": rng.choice(["A40", "A43"], rows), "amount": rng.integers(250, 15000, rows),
                          "sex": ["male", "female"] * (rows // 2), "age": rng.integers(19, 75, rows).astype(object),
                          "credit": [1, 1, 0] * (rows // 3)})
    if markers:
        frame.loc[[3, 17], "age"] = "?"
    path = tmp_path / "credit.csv"
    frame.to_csv(path, index=False)
    return path


def credit_table(tmp_path, rows=60):
    """The credit file read with dtype=str."""
    import pandas as pd

    return pd.read_csv(credit_file(tmp_path, rows), dtype=str)


UNUSABLE = "Columns that hold texts, which the models and the bias statistics cannot use: {}. "
CREDIT_NUMBERS = (UNUSABLE.format("the feature columns 'duration', 'amount', 'age'") +
                  "Their texts are numbers: convert them to numbers before loading (pd.to_numeric), or read the file "
                  "without dtype=str if it was read with it.")
README_TRANSFORMS = [zorv_core.ConvertUnknownToNaN, zorv_core.Dropna, zorv_core.EncodeLabels]


@pytest.mark.parametrize("roles, transforms, message", [
    pytest.param({"cat_col": ["status", "purpose", "sex", "credit"], "cont_col": ["duration", "amount", "age"]},
                 README_TRANSFORMS, CREDIT_NUMBERS, id="declared-continuous-numbers"),
    pytest.param({"cat_col": ["sex", "credit"], "cont_col": ["status", "duration", "purpose", "amount", "age"]},
                 README_TRANSFORMS, CREDIT_NUMBERS + " " + UNUSABLE.format("the feature columns 'status', 'purpose'") +
                 "EncodeLabels codes only the columns of cat_col: list them there, or encode them before loading.",
                 id="declared-continuous-words"),
    # The guess took the numbers for levels: their advice is the load warning's.
    pytest.param({}, [zorv_core.ConvertUnknownToNaN, zorv_core.Dropna],
                 UNUSABLE.format("the feature columns 'status', 'purpose'") +
                 "Add EncodeLabels to the transforms, or encode them before loading. " + CREDIT_NUMBERS,
                 id="levels-not-encoded"),
])
def test_a_data_set_with_feature_columns_of_texts_fails_at_once_naming_them(tmp_path, project, caplog, roles,
                                                                           transforms, message):
    # Before, the labels were Python objects beside the texts, and the run failed blaming them
    # ("Unknown label type"), or where the model met a word.
    import warnings

    from zorv_core.pipelines.identify_pipeline import IdentifyBiasSources

    params = zorv_core.BiasParams("sex", "male", "female", "1", "0")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        loader = zorv_core.dataset_loader_from_pandas(credit_table(tmp_path), label="credit", bias_params=params,
                                                      transforms=transforms, **roles)
    dataset = loader.initial_dataset
    if zorv_core.EncodeLabels in transforms:
        # The loader's warnings said the same; the labels and the protected values are codes.
        assert " ".join(str(w.message) for w in caught if str(w.message).startswith("Columns that hold texts")) == message
        for codes in (dataset.y_train, dataset.protected_train, loader.test_data[1], loader.test_data[2]):
            assert codes.dtype == "int64" and set(codes) == {0, 1}
    data = make(project, loader, model=tree())
    identify = IdentifyBiasSources(data, project=project, record_to_db=False)
    for pipeline in (data, identify):
        pipeline.run()
        assert pipeline.state is PipelineState.FAILED
        failure = failure_of(caplog)
        assert type(failure) is ValueError and str(failure) == message
    assert data.model.model_fitted is None and project.kpi_updates == [] and data.store.kpis == {}


# The refusal's advice, followed as worded: each of its texts names columns and says what to do.
WORDS, NUMBERS = ["status", "purpose"], ["duration", "amount", "age"]
DECLARED = {"cat_col": WORDS + ["sex", "credit"], "cont_col": NUMBERS}
WORDS_CONTINUOUS = {"cat_col": ["sex", "credit"], "cont_col": WORDS + NUMBERS}
ADD_ENCODE_LABELS = "Add EncodeLabels to the transforms, or encode them before loading."
LIST_AND_ADD = ("EncodeLabels codes only the columns of cat_col: list them there and add EncodeLabels to the transforms, "
                "or encode them before loading.")
AGE_MARKERS = (UNUSABLE.format("the feature column 'age'") + "Their texts are numbers and '?' for missing values: read "
               "the file with na_values='?' (in pd.read_csv or dataset_loader_from_csv){}, or convert them before "
               "loading with pd.to_numeric(..., errors='coerce'), which turns '?' into missing values.")
WITHOUT_STR = ", and without dtype=str if it was read with it"


def follow(refusal, path, options, roles, transforms, way):
    """The table, roles and transforms the refusal's texts lead to, each as worded: numbers are
    read as it says (way "read": its pd.read_csv options, without dtype=str where it says so)
    or converted with pd.to_numeric as it says (way "convert")."""
    import ast
    import re

    import pandas as pd

    options, transforms = dict(options), list(transforms or [])
    roles = {key: list(names) for key, names in roles.items()}
    conversions = []
    start = UNUSABLE.split("{}")[0]
    for text in refusal.split(start)[1:]:
        columns, advice = text.split(". ", 1)
        names = re.findall(r"'([^']*)'", columns)
        if advice.startswith(ADD_ENCODE_LABELS):
            transforms.append(zorv_core.EncodeLabels)
        elif advice.startswith(LIST_AND_ADD):
            roles["cat_col"] += names
            roles["cont_col"] = [name for name in roles["cont_col"] if name not in names]
            transforms.append(zorv_core.EncodeLabels)
        else:
            assert advice.startswith("Their texts are numbers") and " more" not in columns, text
            if way == "read" and "ead the file with" in advice:
                options.update({key: ast.literal_eval(value) for key, value in
                                re.findall(r"(thousands|decimal|na_values)=('[^']*'|\[[^\]]*\])", advice)})
            if way == "read" and "without dtype=str if it was read with it" in advice:
                options.pop("dtype", None)
            else:
                conversions.append((names, "errors='coerce'" in advice))
    frame = pd.read_csv(path, **options)
    for names, coerce in conversions:
        for name in names:
            frame[name] = pd.to_numeric(frame[name], errors="coerce" if coerce else "raise")
    return frame, roles, transforms


def credit_loader(frame, **kwargs):
    """The loader of a credit table, with its bias values as the table holds them."""
    import warnings

    params = zorv_core.BiasParams("sex", "male", "female", frame["credit"].iloc[0], frame["credit"].iloc[2])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return zorv_core.dataset_loader_from_pandas(frame, label="credit", bias_params=params, **kwargs)


def completed_kpis(project, *args, **kwargs):
    pipeline = make(project, *args, model=tree(), **kwargs)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    return pipeline.store.kpis


def numbers_kpis(project, path, roles, transforms):
    """The KPIs of the file's numbers: the table with pd.to_numeric applied to them ("?" missing)."""
    import pandas as pd

    frame = pd.read_csv(path)
    frame[NUMBERS] = frame[NUMBERS].apply(pd.to_numeric, errors="coerce")
    return completed_kpis(project, credit_loader(frame, transforms=transforms, **roles))


def refusals(project, caplog, loader):
    """The refusal of each run on the loader's data set, that of the data pipeline first."""
    from zorv_core.pipelines.identify_pipeline import IdentifyBiasSources
    from zorv_core.pipelines.identify_pipeline_auto import IdentifyBiasSourcesAuto

    data = make(project, loader, model=tree())
    given = make(project, dataset=loader.initial_dataset, bias_params=loader.bias_params, model=tree())
    messages = []
    for pipeline in (data, given, IdentifyBiasSources(data, project=project, record_to_db=False),
                     IdentifyBiasSourcesAuto(data, project=project, record_to_db=False)):
        pipeline.run()
        assert pipeline.state is PipelineState.FAILED
        failure = failure_of(caplog)
        assert type(failure) is ValueError
        messages.append(str(failure))
    return messages


@pytest.mark.parametrize("markers, options, roles, transforms, refusal", [
    # The column guess took the numbers for levels: not "Add EncodeLabels" for them, which codes
    # '10' before '9', but the load warning's advice.
    pytest.param(False, {"dtype": str}, {}, None,
                 UNUSABLE.format("the feature columns 'status', 'purpose'") + ADD_ENCODE_LABELS + " " + CREDIT_NUMBERS,
                 id="numbers-the-guess-took-for-levels"),
    pytest.param(False, {"dtype": str, "dtype_backend": "pyarrow"}, {}, None,
                 UNUSABLE.format("the feature columns 'status', 'purpose'") + ADD_ENCODE_LABELS + " " + CREDIT_NUMBERS,
                 id="arrow-numbers-the-guess-took-for-levels"),
    pytest.param(True, {}, {}, None,
                 UNUSABLE.format("the feature columns 'status', 'purpose'") + ADD_ENCODE_LABELS + " " +
                 AGE_MARKERS.format(""), id="numbers-and-markers-the-guess-took-for-levels"),
    # "?" that the transforms made gaps and dropped: the advice is that of the file's ages, which
    # pd.to_numeric alone does not read.
    pytest.param(True, {"dtype": str}, DECLARED, README_TRANSFORMS,
                 UNUSABLE.format("the feature columns 'duration', 'amount'") + "Their texts are numbers: convert them "
                 "to numbers before loading (pd.to_numeric), or read the file without dtype=str if it was read with it. "
                 + AGE_MARKERS.format(WITHOUT_STR), id="markers-the-transforms-removed"),
    pytest.param(True, {}, DECLARED, README_TRANSFORMS, AGE_MARKERS.format(""),
                 id="markers-the-transforms-removed-in-a-file-read-as-it-is"),
    # Converted as it says, Arrow's texts give Arrow floats that hold NaN as a value, which
    # pandas' own dropna kept.
    pytest.param(True, {"dtype_backend": "pyarrow"}, DECLARED, README_TRANSFORMS, AGE_MARKERS.format(""),
                 id="arrow-markers-the-transforms-removed"),
    pytest.param(True, {"dtype": str, "dtype_backend": "pyarrow"}, DECLARED, README_TRANSFORMS,
                 UNUSABLE.format("the feature columns 'duration', 'amount'") + "Their texts are numbers: convert them "
                 "to numbers before loading (pd.to_numeric), or read the file without dtype=str if it was read with it. "
                 + AGE_MARKERS.format(WITHOUT_STR), id="arrow-markers-the-transforms-removed-read-as-texts"),
    # Words declared continuous without EncodeLabels: listed in cat_col they would still be texts.
    pytest.param(False, {}, WORDS_CONTINUOUS, [zorv_core.ConvertUnknownToNaN, zorv_core.Dropna],
                 UNUSABLE.format("the feature columns 'status', 'purpose'") + LIST_AND_ADD,
                 id="words-declared-continuous"),
    pytest.param(False, {"dtype": str}, WORDS_CONTINUOUS, None,
                 CREDIT_NUMBERS + " " + UNUSABLE.format("the feature columns 'status', 'purpose'") + LIST_AND_ADD,
                 id="words-and-numbers-declared-continuous"),
])
def test_the_refusals_advice_followed_gives_the_numbers_kpis(tmp_path, project, caplog, markers, options, roles,
                                                             transforms, refusal):
    # Before, the advice was "Add EncodeLabels" for numbers the guess took for levels (it codes
    # '10' before '9'), "pd.to_numeric" for ages whose "?" the transforms had removed (it fails
    # on the file), and "list them in cat_col" for words without EncodeLabels (which then
    # still fails).
    import pandas as pd

    path = credit_file(tmp_path, markers=markers)
    loader = credit_loader(pd.read_csv(path, **options), transforms=transforms, **roles)
    assert refusals(project, caplog, loader) == [refusal] * 4
    for way in ("read", "convert"):
        frame, followed_roles, followed_transforms = follow(refusal, path, options, roles, transforms, way)
        followed = completed_kpis(project, credit_loader(frame, transforms=followed_transforms, **followed_roles))
        assert followed == numbers_kpis(project, path, followed_roles, followed_transforms)


def test_nan_in_arrow_floats_is_missing_through_the_main_road(tmp_path, project):
    # The file read with Arrow's types, its ages converted as the advice says, and a ratio of the
    # user's own with 0/0 in it: pandas keeps those NaN apart from missing values, so Dropna kept
    # their rows, the data pipeline measured other rows and the identification failed in
    # scikit-learn ("Input X contains NaN"). Now both give what the file read with
    # na_values='?' gives.
    import pandas as pd

    from zorv_core.pipelines.identify_pipeline import IdentifyBiasSources

    def ratio(frame):
        short = frame["duration"] < 10
        return frame["amount"].where(~short, 0) / frame["duration"].where(~short, 0)

    path = credit_file(tmp_path, rows=300, markers=True)
    arrow = pd.read_csv(path, dtype_backend="pyarrow")
    arrow["age"] = pd.to_numeric(arrow["age"], errors="coerce")
    arrow["ratio"] = ratio(arrow)
    numpy = pd.read_csv(path, na_values="?").assign(ratio=ratio)
    roles = {"cat_col": WORDS + ["sex", "credit"], "cont_col": NUMBERS + ["ratio"]}
    runs = []
    for frame in (arrow, numpy):
        data = make(project, credit_loader(frame, transforms=README_TRANSFORMS, **roles), model=tree())
        identify = IdentifyBiasSources(data, identify_model=tree(), project=project, record_to_db=False)
        for pipeline in (data, identify):
            pipeline.run()
            assert pipeline.state is PipelineState.COMPLETE
        runs.append((data.store.dataset, data.store.kpis, identify.get_issues()))
    (arrow_set, arrow_kpis, arrow_issues), (numpy_set, numpy_kpis, numpy_issues) = runs
    assert np.array_equal(arrow_set.x_train, numpy_set.x_train) and arrow_kpis == numpy_kpis
    pd.testing.assert_frame_equal(arrow_issues, numpy_issues)


def test_numbers_of_a_categorical_type_declared_continuous_are_told_to_be_converted(tmp_path, project, caplog):
    # The loader said to list them in cat_col, which codes '10' before '9', for columns declared
    # continuous; the run says what the loader says.
    import pandas as pd

    path = credit_file(tmp_path)
    frame = pd.read_csv(path, dtype=str).astype({name: "category" for name in NUMBERS})
    loader = credit_loader(frame, transforms=README_TRANSFORMS, **DECLARED)
    refusal = (UNUSABLE.format("the feature columns 'duration', 'amount', 'age'") +
               "Their texts are numbers: convert them to numbers before loading (pd.to_numeric).")
    assert refusals(project, caplog, loader) == [refusal] * 4
    frame[NUMBERS] = frame[NUMBERS].apply(pd.to_numeric)
    assert completed_kpis(project, credit_loader(frame, transforms=README_TRANSFORMS, **DECLARED)) == \
        numbers_kpis(project, path, DECLARED, README_TRANSFORMS)


@pytest.mark.parametrize("listed", [list, tuple, set, np.array, "Index", "Series"])
def test_words_listed_in_cat_col_of_a_users_own_data_set_are_levels(tmp_path, project, caplog, listed):
    # A list, a tuple or a set of names was compared with each name as a whole, and the words
    # listed there were told to be listed there.
    import pandas as pd

    listed = getattr(pd, listed) if isinstance(listed, str) else listed
    frame = pd.read_csv(credit_file(tmp_path))
    features = [name for name in frame.columns if name not in ("sex", "credit")]
    rows = [list(range(40)), list(range(40, 50)), list(range(50, 60))]

    def own_dataset(table):
        x = table[features].to_numpy()
        return zorv_core.Dataset(x_train=x[rows[0]], y_train=frame["credit"].to_numpy()[rows[0]],
                                 protected_train=frame["sex"].to_numpy()[rows[0]], x_valid=x[rows[1]],
                                 y_valid=frame["credit"].to_numpy()[rows[1]],
                                 protected_valid=frame["sex"].to_numpy()[rows[1]],
                                 col={"features_col": features, "cat_col": listed(WORDS), "cont_col": NUMBERS})

    params = zorv_core.BiasParams("sex", "male", "female", 1, 0)
    pipeline = make(project, dataset=own_dataset(frame), bias_params=params, model=tree())
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    assert str(failure_of(caplog)) == UNUSABLE.format("the feature columns 'status', 'purpose'") + ADD_ENCODE_LABELS
    # Encoded before loading, as it says: the KPIs of the loader that encodes them.
    encoded, _ = zorv_core.EncodeLabels.encode(data=frame, cat_col=WORDS, cont_col=NUMBERS + ["sex", "credit"])
    loader = credit_loader(frame, transforms=[zorv_core.EncodeLabels], train_valid_test_splits=rows, **DECLARED)
    assert completed_kpis(project, dataset=own_dataset(encoded), bias_params=params) == \
        completed_kpis(project, loader)


def test_one_name_as_the_cat_col_of_a_users_own_data_set_is_that_column(tmp_path, project, caplog):
    # It was read letter by letter: the refusal told the user to list in cat_col the column it
    # named, and once the column was encoded the identification's level segments failed
    # ("index 0 is out of bounds").
    import pandas as pd

    from zorv_core.pipelines.identify_pipeline import IdentifyBiasSources

    frame = pd.read_csv(credit_file(tmp_path, rows=300)).drop(columns="purpose")
    features = ["status", "duration", "amount", "age"]
    rows = [list(range(200)), list(range(200, 250))]

    def own_dataset(table, cat_col, cont_col):
        x = table[features].to_numpy()
        return zorv_core.Dataset(x_train=x[rows[0]], y_train=table["credit"].to_numpy()[rows[0]],
                                 protected_train=(table["sex"] == "male").to_numpy(int)[rows[0]], x_valid=x[rows[1]],
                                 y_valid=table["credit"].to_numpy()[rows[1]],
                                 protected_valid=(table["sex"] == "male").to_numpy(int)[rows[1]],
                                 col={"features_col": features, "cat_col": cat_col, "cont_col": cont_col})

    params = zorv_core.BiasParams("sex", 1, 0, 1, 0)
    pipeline = make(project, dataset=own_dataset(frame, "status", NUMBERS), bias_params=params, model=tree())
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    assert str(failure_of(caplog)) == UNUSABLE.format("the feature column 'status'") + ADD_ENCODE_LABELS
    # Encoded before loading, as it says: the results of the list of that name.
    encoded, _ = zorv_core.EncodeLabels.encode(data=frame, cat_col=["status"], cont_col=NUMBERS + ["sex", "credit"])
    runs = []
    for cat_col, cont_col in (("status", "age"), (["status"], ["age"])):
        data = make(project, dataset=own_dataset(encoded, cat_col, cont_col), bias_params=params, model=tree())
        identify = IdentifyBiasSources(data, identify_model=tree(), project=project, record_to_db=False)
        for run in (data, identify):
            run.run()
            assert run.state is PipelineState.COMPLETE
        runs.append((data.store.kpis, data.store.binned_dataset.x_train.tolist(), list(identify.store.segment_labels),
                     identify.get_issues()))
    assert runs[0][:3] == runs[1][:3]
    pd.testing.assert_frame_equal(runs[0][3], runs[1][3])


def test_a_table_of_numbers_alone_with_arrow_texts_loads_and_runs_without_a_warning(project):
    # pandas 2 with future.infer_string (pandas 3's texts): EncodeLabels, with no categorical
    # column, joined the continuous columns' labels with the empty ones of its coded part, and
    # pandas warned that such a join is deprecated.
    import contextlib
    import warnings

    import pandas as pd

    from conftest import warnings_shown

    rng = np.random.default_rng(3)
    columns = {"sex": [1, 0] * 100, "age": rng.normal(40, 9, 200), "hours": rng.integers(10, 60, 200),
               "y": (rng.random(200) < 0.4).astype(int)}
    params = zorv_core.BiasParams("sex", 1, 0, 1, 0)
    arrow_texts = (pd.option_context("future.infer_string", True) if int(pd.__version__.split(".")[0]) < 3
                   else contextlib.nullcontext())
    with arrow_texts, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frame = pd.DataFrame(columns)
        assert frame.columns.dtype == "str"
        loader = zorv_core.dataset_loader_from_pandas(frame, label="y", bias_params=params,
                                                      transforms=README_TRANSFORMS)
        kpis = completed_kpis(project, loader)
        # The transforms leave a table of numbers as it is.
        untransformed = completed_kpis(project, zorv_core.dataset_loader_from_pandas(frame, label="y",
                                                                                     bias_params=params))
    assert warnings_shown(caught) == []
    assert loader.encoder == {} and kpis == untransformed
