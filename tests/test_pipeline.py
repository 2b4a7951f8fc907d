import gc
import logging
import re
import weakref
from types import SimpleNamespace

import pytest

import zorv_core
from zorv_core import pipeline as pipeline_module
from zorv_core import project as project_module
from zorv_core.db.events import Events, register_handler
from zorv_core.pipeline import Pipeline, PipelineState, Step
from zorv_core.store import Store

PROJECT = SimpleNamespace(id=5, name="Stand-in project")


@pytest.fixture
def registry(monkeypatch, bus):
    """A fresh pipeline registry and event bus for the test."""
    pipelines = weakref.WeakValueDictionary()
    monkeypatch.setattr(pipeline_module, "_pipelines_by_id", pipelines)
    return pipelines


def make(cls=Pipeline, **kwargs):
    kwargs.setdefault("project", PROJECT)
    kwargs.setdefault("record_to_db", False)
    return cls(**kwargs)


def recording_ids(bus, start=17):
    """A creation handler that gives recorded pipelines ids the way the database does."""
    ids = iter(range(start, 1000))

    def store_pipeline(pipeline):
        if pipeline.record_to_db:
            pipeline.id = next(ids)

    register_handler(Events.PIPELINE_CREATED, store_pipeline)


class Noop(Step):
    def execute(self, log, pipeline, **kwargs):
        return super().execute(log, pipeline, **kwargs)


class LeakPipeline(Pipeline):
    TYPE = "identify-feature-leak"


def test_package_exports_and_states():
    assert (zorv_core.Pipeline, zorv_core.Step, zorv_core.PipelineState) == (Pipeline, Step, PipelineState)
    assert [(state.name, state.value) for state in PipelineState] == [
        ("IDLE", 0), ("RUNNING", 1), ("FAILED", 2), ("COMPLETE", 3)]
    assert pipeline_module.logger is logging.getLogger("zorv_core.pipeline")


def test_a_step_must_implement_execute():
    class Incomplete(Step):
        pass

    for cls in (Step, Incomplete):
        with pytest.raises(TypeError, match="abstract"):
            cls()
    step = Noop()
    assert repr(step) == "<Step: Noop>"
    assert step.execute("log", "pipeline", extra=1) is None
    assert Step.execute(step, "log", "pipeline") is None


def test_construction_sets_every_field_in_order(registry):
    steps = [Noop()]
    pipeline = make(name="Mine", steps=steps, record_to_db=False)
    fields = vars(pipeline)
    assert list(fields) == ["name", "steps", "store", "state", "deleted", "child_pipelines", "id", "log",
                            "parent_id", "start_date", "project", "project_id", "record_to_db", "model"]
    assert fields["steps"] is steps and fields["state"] is PipelineState.IDLE
    assert (fields["deleted"], fields["child_pipelines"], fields["id"], fields["parent_id"],
            fields["start_date"], fields["project"], fields["project_id"], fields["model"]) == (
        False, [], -1, None, None, PROJECT, 5, None)
    assert fields["log"] is logging.getLogger("zorv_core.pipeline.Mine")
    assert pipeline.store._pipeline_name == "mine" and pipeline.store.mine is pipeline.store
    assert pipeline.store._parent_store is None and pipeline.store._db == {}
    assert pipeline.parent is None


@pytest.mark.parametrize("cls, name, pattern", [
    (Pipeline, None, r"BasePipeline(\d{4})"),
    (Pipeline, "", r"BasePipeline(\d{4})"),
    (LeakPipeline, None, r"IdentifyFeatureLeakPipeline(\d{4})"),
    (type("Odd", (Pipeline,), {"TYPE": "data-mIX 2x"}), None, r"DataMix 2XPipeline(\d{4})"),
])
def test_default_names_follow_the_type_word(registry, cls, name, pattern):
    numbers = set()
    for _ in range(300):
        pipeline = make(cls, name=name)
        match = re.fullmatch(pattern, pipeline.name)
        assert match, pipeline.name
        numbers.add(int(match.group(1)))
        assert pipeline.log.name == "zorv_core.pipeline." + pipeline.name
    assert min(numbers) >= 1 and max(numbers) <= 1000 and len(numbers) > 100


class PresetStorePipeline(Pipeline):
    def __init__(self, preset, **kwargs):
        self.store = preset
        super().__init__(**kwargs)


@pytest.mark.parametrize("preset, passed, expected", [
    ("absent", ("store",), "store"),
    ("absent", ("store", "inherit_store"), "store"),
    ("absent", ("inherit_store",), "reads through"),
    ("absent", (), "new"),
    ("set", (), "preset"),
    ("set", ("inherit_store",), "reads through"),
    ("set", ("store",), "store"),
    ("none", (), "new"),
])
def test_the_store_is_chosen_in_order(registry, preset, passed, expected):
    stores = {"store": Store(), "inherit_store": Store(), "preset": Store()}
    kwargs = {key: stores[key] for key in passed}
    if preset == "absent":
        pipeline = make(name="Chooser", **kwargs)
    else:
        pipeline = make(PresetStorePipeline, preset=stores["preset"] if preset == "set" else None,
                        name="Chooser", **kwargs)
    store = pipeline.store
    if expected in stores:
        assert store is stores[expected]
    else:
        assert all(store is not other for other in stores.values())
        assert store._parent_store is (stores["inherit_store"] if expected == "reads through" else None)
    assert store.chooser is store


def test_one_store_serves_two_pipelines_and_names_the_last(registry):
    shared = Store()
    first = make(name="First", store=shared)
    second = make(name="Second", store=shared)
    assert first.store is second.store is shared
    assert shared._pipeline_name == "second" and not hasattr(shared, "first")


def test_a_model_set_before_the_base_constructor_stays(registry):
    class WithModel(Pipeline):
        def __init__(self, model, **kwargs):
            self.model = model
            super().__init__(**kwargs)

    model = object()
    assert make(WithModel, model=model).model is model


def test_the_current_project_is_asked_only_without_a_project(registry, monkeypatch):
    current = SimpleNamespace(id=None)
    asked = []
    monkeypatch.setattr(project_module, "get_current_project", lambda: asked.append(1) or current, raising=False)
    pipeline = Pipeline(record_to_db=False)
    assert pipeline.project is current and pipeline.project_id is None and asked == [1]
    make(project=PROJECT)
    assert asked == [1]


def test_a_failing_project_lookup_leaves_the_constructor_before_the_announcement(registry, bus, monkeypatch):
    announced = []
    register_handler(Events.PIPELINE_CREATED, announced.append)

    def no_database():
        raise RuntimeError("no database")

    monkeypatch.setattr(project_module, "get_current_project", no_database, raising=False)
    with pytest.raises(RuntimeError, match="no database"):
        Pipeline(name="Lost")
    assert announced == [] and len(registry) == 0


def test_creation_is_announced_once_with_the_built_pipeline(registry, bus):
    seen = []
    register_handler(Events.PIPELINE_CREATED,
                     lambda p: seen.append((p.name, p.record_to_db, p.model, p.id, len(registry))))
    recording_ids(bus)
    pipeline = make(name="Announced", record_to_db=True)
    assert seen == [("Announced", True, None, -1, 0)]
    assert pipeline.id == 17 and registry[17] is pipeline and -1 not in registry


def test_a_failing_creation_handler_leaves_the_constructor_unregistered(registry, bus):
    calls = []

    def failing(pipeline):
        raise ValueError("cannot store")

    register_handler(Events.PIPELINE_CREATED, failing)
    register_handler(Events.PIPELINE_CREATED, calls.append)
    with pytest.raises(ValueError, match="cannot store"):
        make()
    assert calls == [] and len(registry) == 0


def test_unrecorded_pipelines_share_the_id_minus_one(registry):
    older = make(name="Older")
    last = make(name="Last")
    assert registry[-1] is last
    child = make(name="Child", parent_pipeline=older)
    assert child.parent_id == -1 and child.parent is child  # the last unrecorded pipeline is itself
    del child
    gc.collect()
    assert -1 not in registry and older.name == "Older"  # the entry went, though older still lives
    restored = Pipeline.__new__(Pipeline)
    restored.parent_id = -1
    assert restored.parent is None


def test_a_recorded_parent_is_found_while_it_lives(registry, bus):
    recording_ids(bus)
    parent = make(name="Parent", record_to_db=True)
    child = make(name="Child", parent_pipeline=parent, inherit_store=parent.store)
    assert child.parent_id == 17 and child.parent is parent
    assert child.store._parent_store is parent.store and child.store.parent is parent.store
    del parent
    gc.collect()
    assert child.parent is None


@pytest.mark.parametrize("steps", [None, []])
def test_init_steps_needs_steps(registry, steps):
    pipeline = make(steps=steps)
    with pytest.raises(NotImplementedError) as error:
        pipeline.init_steps()
    assert error.value.args == ("Pipeline must define steps",)
    assert make(steps=[Noop()]).init_steps() is None


LOGGING_PROBE = """
    import logging, sys
    {setup}
    before = (list(logging.root.handlers), logging.root.level)
    import zorv_core
    from zorv_core.pipeline import Pipeline
    from types import SimpleNamespace
    handlers = logging.root.handlers
    print(handlers == before[0], len(handlers), logging.root.level,
          [getattr(h, "stream", None) is sys.stdout for h in handlers], flush=True)
    Pipeline(name="Probe", project=SimpleNamespace(id=1), record_to_db=False).log.info("hello")
"""


def test_import_configures_a_root_logger_without_handlers(fresh_python):
    proc = fresh_python(LOGGING_PROBE.format(setup=""))
    assert proc.stdout == "False 1 20 [True]\nINFO:zorv_core.pipeline.Probe:hello\n"
    assert proc.stderr == ""


def test_import_leaves_a_hosts_root_handler_alone(fresh_python):
    setup = "logging.basicConfig(stream=sys.stderr, level=logging.WARNING, format='%(message)s')"
    proc = fresh_python(LOGGING_PROBE.format(setup=setup))
    assert proc.stdout == "True 1 30 [False]\n" and proc.stderr == ""


USER_MODULE = '''
from zorv_core import Pipeline, Step, Store

CONSTRUCTED = []


class Project:
    def __init__(self, id, name):
        self.id, self.name = id, name


class AddOne(Step):
    def __init__(self, key):
        CONSTRUCTED.append(type(self).__name__)
        self.key = key

    def execute(self, log, pipeline, **kwargs):
        pipeline.store.set_default(self.key, 0)
        setattr(pipeline.store, self.key, getattr(pipeline.store, self.key) + 1)


class CountingPipeline(Pipeline):
    TYPE = "counting"

    def __init__(self, model, parent=None, **kwargs):
        CONSTRUCTED.append(type(self).__name__)
        self.model = model
        self.store = Store(parent.store if parent else None)
        super().__init__(parent_pipeline=parent, **kwargs)
        self.store.bias_params = ("sex", 1, 0, 1, 0)
        self.store.dataset = "left out"
        self.extra = {"threshold": 0.5}

    def init_steps(self):
        self.steps = [AddOne("counter"), AddOne("other")]
'''


def test_a_user_pipeline_pickles_and_restores_in_a_fresh_interpreter(fresh_python, tmp_path):
    (tmp_path / "userpipes.py").write_text(USER_MODULE)
    pickled = tmp_path / "pipes.pkl"
    fresh_python(f"""
        import pickle
        from userpipes import CountingPipeline, Project
        project = Project(8, "mine")
        base = CountingPipeline(model=["model"], name="Base", project=project, record_to_db=False)
        child = CountingPipeline(model=None, parent=base, project=project, record_to_db=False)
        child.init_steps()
        for step in child.steps:
            step.execute(child.log, child)
        open({str(pickled)!r}, "wb").write(pickle.dumps((base, child), protocol=4))
    """, cwd=tmp_path)
    out = fresh_python(f"""
        import pickle
        import userpipes
        from zorv_core import pipeline
        base, child = pickle.loads(open({str(pickled)!r}, "rb").read())
        print(type(child).__module__, type(child).__name__, userpipes.CONSTRUCTED, len(pipeline._pipelines_by_id))
        print(child.name[:-4], child.state.name, child.id, child.parent_id, child.project.name, child.project_id)
        print(child.log.name[:-4], base.model, child.model, child.extra, [repr(s) for s in child.steps])
        print(child.store.counter, child.store.other, child.store.bias_params, hasattr(child.store, "dataset"))
        print(child.store._parent_store is base.store, child.store.base is base.store, child.parent)
        child.init_steps()
        child.steps[0].execute(child.log, child)
        print(child.store.counter)
    """, cwd=tmp_path).stdout.splitlines()
    assert out == [
        "userpipes CountingPipeline [] 0",
        "CountingPipeline IDLE -1 -1 mine 8",
        "zorv_core.pipeline.CountingPipeline ['model'] None {'threshold': 0.5} "
        "['<Step: AddOne>', '<Step: AddOne>']",
        "1 1 ('sex', 1, 0, 1, 0) False",
        "True True None",
        "2",
    ]
