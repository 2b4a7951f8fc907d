"""The pipelines package: its imports, its public name list, the steps module's members and what
every pipeline class shares."""
import importlib
import inspect
import types
import typing

import pytest

import zorv_core
from zorv_core import pipelines
from conftest import PythonPipeline, help_page, warnings_shown
from zorv_core.pipelines import (data_pipeline, debias_pipeline, evaluate_debias_pipeline, identify_pipeline,
                                 identify_pipeline_auto, repair_pipeline, steps)
from public_surface import PIPELINES_NAMES as PUBLIC
from public_surface import STEPS_MEMBERS

STEPS_FUNCTIONS = {name for name in STEPS_MEMBERS if name[0].islower()}


def test_the_public_names_are_the_modules_own_objects():
    assert pipelines.__all__ == [name for name, _ in PUBLIC]
    namespace = {}
    exec("from zorv_core.pipelines import *", namespace)
    assert sorted(n for n in namespace if n != "__builtins__") == sorted(name for name, _ in PUBLIC)
    for name, module in PUBLIC:
        defined_in = importlib.import_module("zorv_core.pipelines." + module)
        assert getattr(pipelines, name) is getattr(defined_in, name) is getattr(zorv_core, name)
        assert name in zorv_core.__all__
    # The package defines nothing of its own: besides its modules it holds only these names.
    own = {n for n, v in vars(pipelines).items() if not n.startswith("__") and not isinstance(v, types.ModuleType)}
    assert own == {name for name, _ in PUBLIC}


def test_two_steps_members_stay_in_the_steps_module():
    for name in ("GetTreeSegmentLabelStep", "generate_cluster_labels"):
        assert hasattr(steps, name)
        assert not hasattr(pipelines, name) and name not in zorv_core.__all__ and not hasattr(zorv_core, name)


def test_the_steps_module_declares_its_members_in_order():
    members = [n for n in vars(steps) if not n.startswith("_")]
    assert members == STEPS_MEMBERS
    step_base = zorv_core.pipeline.Step
    for name in STEPS_MEMBERS:
        member = getattr(steps, name)
        if name in STEPS_FUNCTIONS:
            assert callable(member) and not isinstance(member, type)
        else:
            assert member.__bases__ == (step_base,) and member.__module__ == "zorv_core.pipelines.steps"


# --- what every pipeline class shares -----------------------------------------------------------

def _debias_on(data, **kwargs):
    from zorv_core.pipelines.debias_pipeline import DebiasPipeline

    return DebiasPipeline(data, identify_pipeline=identify_pipeline.IdentifyBiasSources(data),
                          repair_pipeline=repair_pipeline.RepairResamplePipeline(data), **kwargs)


def _debias_with_a_repaired_set(data):
    debias = _debias_on(data)
    debias.store.repaired_datasets.append(data.store.dataset)
    return debias


def _identify_from_debias(data):
    return identify_pipeline.IdentifyBiasSources.from_debias_pipeline(_debias_with_a_repaired_set(data))


# Each builds a pipeline on the data pipeline `data` (directly or through a pipeline built on
# it) without naming a project.
BUILT_ON_A_DATA_PIPELINE = {
    "IdentifyBiasSources": lambda data: identify_pipeline.IdentifyBiasSources(data),
    "IdentifyFeatureLeakPipeline": lambda data: identify_pipeline.IdentifyFeatureLeakPipeline(data),
    "IdentifyBiasSourcesAuto": lambda data: identify_pipeline_auto.IdentifyBiasSourcesAuto(data),
    "IdentifyFeatureLeakPipelineAuto": lambda data: identify_pipeline_auto.IdentifyFeatureLeakPipelineAuto(data),
    "RepairResamplePipeline": lambda data: repair_pipeline.RepairResamplePipeline(data),
    "DebiasPipeline": lambda data: debias_pipeline.DebiasPipeline(data),
    "DebiasPipeline with phases": _debias_on,
    "DebiasPipeline, project None": lambda data: _debias_on(data, project=None),
    "EvaluateDebiasPipeline": lambda data: evaluate_debias_pipeline.EvaluateDebiasPipeline(
        debias_pipeline=_debias_on(data)),
    "IdentifyBiasSources.from_debias_pipeline": lambda data: _identify_from_debias(data),
    "DataPipeline with a parent": lambda data: data_pipeline.DataPipeline(data.dataset_loader,
                                                                          parent_pipeline=data),
}


@pytest.mark.parametrize("build", BUILT_ON_A_DATA_PIPELINE.values(), ids=BUILT_ON_A_DATA_PIPELINE)
def test_a_pipeline_built_on_another_belongs_to_its_project(build, loader, stored):
    from zorv_core.project import Project, get_current_project, set_current_project

    default = get_current_project()
    study = Project("Study A")
    set_current_project(default)
    data = data_pipeline.DataPipeline(loader, project=study)

    built = build(data)
    assert built.project is study and built.project_id == study.id
    rows = stored("SELECT DISTINCT project_id FROM pipeline")
    assert rows == [(study.id,)]
    assert default.get_initial_pipeline() is None


# The eight pipeline classes: how each is built on the data pipeline `data` with further
# keywords, and the parameter types its constructor declares.
PLAN = typing.List[typing.Union[zorv_core.Pipeline, zorv_core.Step]]
EIGHT = {
    "DataPipeline": (lambda data, **kw: data_pipeline.DataPipeline(data.dataset_loader, parent_pipeline=data, **kw),
                     {"dataset_loader": zorv_core.DatasetLoader, "dataset": zorv_core.Dataset,
                      "bias_params": zorv_core.BiasParams, "model": zorv_core.Model,
                      "metrics": typing.List[typing.Callable], "store": zorv_core.Store, "steps": PLAN}),
    "DebiasPipeline": (lambda data, **kw: debias_pipeline.DebiasPipeline(data, **kw),
                       {"data_pipeline": data_pipeline.DataPipeline, "model": zorv_core.Model,
                        "metrics": typing.List[typing.Callable], "store": zorv_core.Store, "steps": PLAN,
                        "identify_pipeline": zorv_core.Pipeline, "repair_pipeline": zorv_core.Pipeline}),
    "EvaluateDebiasPipeline": (lambda data, **kw: evaluate_debias_pipeline.EvaluateDebiasPipeline(
        debias_pipeline=debias_pipeline.DebiasPipeline(data, record_to_db=False), **kw),
        {"data_pipeline": data_pipeline.DataPipeline, "debias_pipeline": debias_pipeline.DebiasPipeline,
         "identify_pipeline": zorv_core.Pipeline, "steps": PLAN, "store": zorv_core.Store, "random_seed": int}),
    "IdentifyBiasSources": (lambda data, **kw: identify_pipeline.IdentifyBiasSources(data, **kw), {}),
    "IdentifyFeatureLeakPipeline": (lambda data, **kw: identify_pipeline.IdentifyFeatureLeakPipeline(data, **kw),
                                    {}),
    "IdentifyBiasSourcesAuto": (lambda data, **kw: identify_pipeline_auto.IdentifyBiasSourcesAuto(data, **kw), {}),
    "IdentifyFeatureLeakPipelineAuto": (
        lambda data, **kw: identify_pipeline_auto.IdentifyFeatureLeakPipelineAuto(data, **kw), {}),
    "RepairResamplePipeline": (lambda data, **kw: repair_pipeline.RepairResamplePipeline(data, **kw), {}),
}


def given_twice(keyword):
    """The TypeError a Python subclass of a pure-Python Pipeline (of the same module and name)
    gets when its caller gives again a keyword that it passes to the base itself."""
    class Subclass(PythonPipeline):
        def __init__(self, **kwargs):
            super().__init__(**{keyword: None}, **kwargs)

    with pytest.raises(TypeError) as raised:
        Subclass(**{keyword: None})
    return raised.value.args


@pytest.mark.parametrize("name", EIGHT)
def test_what_every_pipeline_class_shares(name, loader, project):
    build, declared = EIGHT[name]
    cls = getattr(pipelines, name)
    data = data_pipeline.DataPipeline(loader, project=project, record_to_db=False)

    # Base Pipeline, a TYPE of its own, default names from it, the base's keywords passed on,
    # the project of the pipeline it is built on.
    assert cls.__bases__ == (zorv_core.Pipeline,) and "TYPE" in vars(cls)
    default = build(data, record_to_db=False)
    assert type(default) is cls and default.name[:-4] == cls.TYPE.title().replace("-", "") + "Pipeline"
    named = build(data, name="Mine", record_to_db=False, inherit_store=zorv_core.Store())
    assert named.name == "Mine" and named.record_to_db is False and named.project is project

    # Keywords fail as in a Python subclass: one the base does not take, and the parent given
    # again where the class passes its own (the data pipeline passes none).
    with pytest.raises(TypeError) as raised:
        build(data, bogus=1, record_to_db=False)
    assert raised.value.args == ("Pipeline.__init__() got an unexpected keyword argument 'bogus'",)
    if cls is not data_pipeline.DataPipeline:
        with pytest.raises(TypeError) as raised:
            build(data, parent_pipeline=None, record_to_db=False)
        assert raised.value.args == given_twice("parent_pipeline") == (
            "zorv_core.pipeline.Pipeline.__init__() got multiple values for keyword argument 'parent_pipeline'",)

    # The signature is written once, generated from the binding with the declared types: help()
    # shows it for the class, and the constructor's help text does not repeat it.
    signature = inspect.signature(cls)
    assert {p: v.annotation for p, v in signature.parameters.items() if v.annotation is not v.empty} == declared
    assert list(inspect.signature(cls.__init__).parameters.values())[1:] == list(signature.parameters.values())
    lines = help_page(cls).splitlines()
    assert [line.lstrip(" |") for line in lines if line.lstrip(" |").startswith(name + "(")] == [
        name + str(signature)]


NO_DATA_SET = (
    "There is no data set (no 'dataset' entry) in the store of the pipeline {} nor in the stores it reads through: "
    "a pipeline that went through pickle (sent to another process) keeps its settings and results but no data set. "
    "Build the data pipeline where it is used, from the table or from the loader's data set and encoded bias "
    "parameters (loader.initial_dataset and loader.bias_params, as dataset= and bias_params=), and build this "
    "pipeline on it")
RUN_ON_A_PARENT = ["IdentifyBiasSources", "IdentifyFeatureLeakPipeline", "IdentifyBiasSourcesAuto",
                   "IdentifyFeatureLeakPipelineAuto", "RepairResamplePipeline", "DebiasPipeline"]


@pytest.fixture
def received(loader, project):
    """What a worker process receives of a data pipeline that has run: its settings and results."""
    import pickle

    data = data_pipeline.DataPipeline(loader, project=project, record_to_db=False)
    data.run()
    return data, pickle.loads(pickle.dumps(data))


@pytest.mark.parametrize("name", RUN_ON_A_PARENT)
def test_a_pipeline_on_a_pickled_data_pipeline_says_what_to_send(received, project, caplog, name):
    data, received = received
    built = EIGHT[name][0](received, record_to_db=False, project=project)
    built.run()
    assert built.state is zorv_core.PipelineState.FAILED
    failure = [r for r in caplog.records if r.exc_info][-1].exc_info[1]
    assert type(failure) is RuntimeError and str(failure) == NO_DATA_SET.format(built.name)
    assert not hasattr(built.store, "segment_labels")  # no step ran
    # What the text says to do instead works.
    rebuilt = data_pipeline.DataPipeline(dataset=data.store.dataset, bias_params=data.store.bias_params,
                                         project=project, record_to_db=False)
    assert EIGHT[name][0](rebuilt, record_to_db=False).store.dataset is data.store.dataset


def test_a_debias_plan_built_on_a_pickled_data_pipeline_says_what_to_send(received, project):
    data, received = received
    identify = identify_pipeline.IdentifyBiasSources(data, record_to_db=False)
    with pytest.raises(RuntimeError) as refused:
        debias_pipeline.DebiasPipeline(received, identify_pipeline=identify, record_to_db=False, project=project)
    assert str(refused.value) == NO_DATA_SET.format(received.name)


# --- a run warns of nothing ---------------------------------------------------------------------

def _run(pipeline):
    pipeline.run()
    return pipeline


# Each kind of run, on a data pipeline that has run, as a user makes them (recorded, in the
# current project). The library sets columns of frames it made from C++, which pandas 2's check
# for chained assignment (`df["a"][rows] = v`) took for one, pointing its FutureWarning at the
# user's run() line.
RUNS = {
    "DataPipeline": lambda data: data_pipeline.DataPipeline(data.dataset_loader),
    "IdentifyBiasSources": lambda data: identify_pipeline.IdentifyBiasSources(data),
    "IdentifyBiasSourcesAuto": lambda data: identify_pipeline_auto.IdentifyBiasSourcesAuto(data),
    "IdentifyFeatureLeakPipeline": lambda data: identify_pipeline.IdentifyFeatureLeakPipeline(data),
    "IdentifyFeatureLeakPipelineAuto": lambda data: identify_pipeline_auto.IdentifyFeatureLeakPipelineAuto(data),
    "RepairResamplePipeline": lambda data: repair_pipeline.RepairResamplePipeline(
        _run(identify_pipeline.IdentifyBiasSources(data))),
    "DebiasPipeline": _debias_on,
    "EvaluateDebiasPipeline": lambda data: evaluate_debias_pipeline.EvaluateDebiasPipeline(
        debias_pipeline=_run(_debias_on(data))),
}


@pytest.mark.parametrize("build", RUNS.values(), ids=RUNS)
def test_a_run_warns_of_nothing(build, loader):
    import warnings

    # Recorded, not raised: a step that catches an ordinary error would log a raised warning
    # and go on.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        data = _run(data_pipeline.DataPipeline(loader))
        built = _run(build(data))
    assert warnings_shown(caught) == []
    assert data.state is built.state is zorv_core.PipelineState.COMPLETE


def test_the_main_road_with_arrow_texts_warns_of_nothing():
    # pandas 3 keeps texts in Arrow's form, pandas 2 with future.infer_string (which pandas 3 warns
    # is deprecated). On a table whose segments are all small, pandas 2 warned that it will type
    # the columns of the issue summary's empty part otherwise.
    import contextlib
    import warnings

    import pandas as pd

    from conftest import sample_loader

    arrow_texts = (pd.option_context("future.infer_string", True) if int(pd.__version__.split(".")[0]) < 3
                   else contextlib.nullcontext())
    with arrow_texts, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert pd.Series(["a"]).dtype == "str"
        data = _run(data_pipeline.DataPipeline(sample_loader(1000)))
        debias = _run(_debias_on(data))
    assert warnings_shown(caught) == []
    assert data.state is debias.state is zorv_core.PipelineState.COMPLETE
    assert debias.store.issues_summary["issue"].tolist() == ["low_volume_group", "missing_sample"]


# --- a model given where the library's wrapper goes ---------------------------------------------

# Each public place that takes a model, by the parameter that takes it: built on the data
# pipeline `data` with `given` there.
TAKES_A_MODEL = {
    "DataPipeline": ("model", lambda data, given, **kw: data_pipeline.DataPipeline(data.dataset_loader, model=given,
                                                                                    **kw)),
    "DebiasPipeline": ("model", lambda data, given, **kw: _debias_on(data, model=given, **kw)),
    "IdentifyBiasSources": ("identify_model", lambda data, given, **kw: identify_pipeline.IdentifyBiasSources(
        data, identify_model=given, **kw)),
    "IdentifyBiasSourcesAuto": ("identify_model", lambda data, given, **kw: (
        identify_pipeline_auto.IdentifyBiasSourcesAuto(data, identify_model=given, **kw))),
    "IdentifyBiasSources.from_debias_pipeline": ("identify_model", lambda data, given, **kw: (
        identify_pipeline.IdentifyBiasSources.from_debias_pipeline(_debias_with_a_repaired_set(data),
                                                                   identify_model=given, **kw))),
    "FitSegmentStep": ("model", lambda data, given, **kw: steps.FitSegmentStep(given)),
}


def _given_objects():
    from sklearn.linear_model import LogisticRegression
    from sklearn.tree import DecisionTreeClassifier

    # What a user holds, and the end of the refusal; `{p}` is the parameter.
    return [
        ("a fresh estimator", DecisionTreeClassifier(max_depth=4, random_state=0),
         "not DecisionTreeClassifier: wrap the estimator, as in {p}=zorv_core.Model(estimator)"),
        ("an estimator class", LogisticRegression,
         "not the class LogisticRegression: wrap an instance of it, as in {p}=zorv_core.Model(LogisticRegression())"),
        ("a preset class", zorv_core.DefaultLogisticRegression,
         "not the class DefaultLogisticRegression: pass an instance of it, as in "
         "{p}=zorv_core.DefaultLogisticRegression()"),
        ("the wrapper's class", zorv_core.Model,
         "not the class Model: wrap the estimator, as in {p}=zorv_core.Model(estimator)"),
        ("a class of the user's own", type("OwnModel", (zorv_core.Model,), {}),
         "not the class OwnModel: pass an instance of it"),
        ("a preset's name", "LogisticRegression",
         "not str: pass a preset, as in {p}=zorv_core.DefaultRandomForestClassifier(), or an estimator wrapped, "
         "as in {p}=zorv_core.Model(estimator)"),
    ]


def _followed(advice, given):
    """What the refusal's advice says to pass: the first "as in p=..." evaluated, "estimator"
    standing for `given` or, where `given` is a class, for an estimator of the user's; an
    instance of `given` for "pass an instance of it"."""
    from sklearn.linear_model import LogisticRegression
    from sklearn.tree import DecisionTreeClassifier

    if advice.endswith("pass an instance of it"):
        return given(DecisionTreeClassifier(max_depth=4))
    if isinstance(given, type):
        given = DecisionTreeClassifier(max_depth=4)
    expression = advice.split("as in ", 1)[1].split(", or ")[0].split("=", 1)[1]
    return eval(expression, {"zorv_core": zorv_core, "LogisticRegression": LogisticRegression, "estimator": given})


@pytest.mark.parametrize("place", TAKES_A_MODEL)
def test_an_object_that_is_no_model_is_refused_where_it_is_given(place, loader, stored):
    # An estimator where its wrapper goes failed at the first read of model_fitted: in the
    # constructor of the pipelines, after the creation was recorded, and in the run of the step.
    parameter, build = TAKES_A_MODEL[place]
    data = data_pipeline.DataPipeline(loader)
    for _, given, end in _given_objects():
        with pytest.raises(TypeError) as refused:
            build(data, given, name="Refused")
        advice = f"{parameter} must be a zorv_core Model, " + end.format(p=parameter)
        assert str(refused.value) == advice
        # Refused before it was recorded.
        assert stored("SELECT id FROM pipeline WHERE name = 'Refused'") == []
        # Done as it says, the place takes it.
        model = build(data, _followed(advice, given)).model
        assert isinstance(model, zorv_core.Model) and model.model_fitted is None


@pytest.mark.parametrize("place", ["DataPipeline", "DebiasPipeline", "IdentifyBiasSources", "IdentifyBiasSourcesAuto"])
def test_a_fresh_estimator_wrapped_as_the_refusal_says_runs(place, loader, project):
    from sklearn.tree import DecisionTreeClassifier

    parameter, build = TAKES_A_MODEL[place]
    data = _run(data_pipeline.DataPipeline(loader, project=project, record_to_db=False))
    estimator = DecisionTreeClassifier(max_depth=4, random_state=0)
    with pytest.raises(TypeError) as refused:
        build(data, estimator)
    pipeline = _run(build(data, _followed(str(refused.value), estimator)))
    assert pipeline.state is zorv_core.PipelineState.COMPLETE
    # The estimator the user holds is the one fitted, on the training rows of the set it measures.
    assert pipeline.model.model_architecture is estimator
    dataset = data.store.dataset if place != "DebiasPipeline" else pipeline.store.repaired_datasets[-1]
    own = DecisionTreeClassifier(max_depth=4, random_state=0).fit(dataset.x_train, dataset.y_train)
    assert (pipeline.model.predict(dataset.x_valid) == own.predict(dataset.x_valid)).all()


class _OwnWrapper:
    """A model of the caller's own that reads as the library's Model does."""

    def __init__(self, estimator):
        self.model_architecture, self.model_fitted = estimator, None

    def fit(self, x, y):
        self.model_fitted = self.model_architecture.fit(x, y)

    def predict(self, x):
        return self.model_fitted.predict(x)


@pytest.mark.parametrize("place", TAKES_A_MODEL)
def test_models_and_what_reads_as_one_are_taken(place, loader, project):
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.tree import DecisionTreeClassifier

    class Subclass(zorv_core.Model):
        pass

    _, build = TAKES_A_MODEL[place]
    data = data_pipeline.DataPipeline(loader, project=project, record_to_db=False)
    for given in (zorv_core.Model(DecisionTreeClassifier()), zorv_core.DefaultXGBoostClassifier(),
                  Subclass(DecisionTreeClassifier()), _OwnWrapper(DecisionTreeClassifier()),
                  # (its truth test raises: the ensemble is given)
                  zorv_core.Model(RandomForestClassifier())):
        assert build(data, given).model is given
    if place != "FitSegmentStep":
        for nothing in (None, False, 0, []):
            assert isinstance(build(data, nothing).model, zorv_core.DefaultRandomForestClassifier)
