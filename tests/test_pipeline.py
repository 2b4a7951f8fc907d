import datetime
import gc
import logging
import pickle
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
    # The registry's -1 is now the child itself; its parent is the pipeline it was built on.
    assert registry[-1] is child and child.parent_id == -1 and child.parent is older
    del child
    gc.collect()
    assert -1 not in registry and older.name == "Older"  # the entry went, though older still lives
    restored = Pipeline.__new__(Pipeline)
    restored.parent_id = -1
    assert restored.parent is None
    orphan = make(name="Orphan", parent_pipeline=make(name="Gone"))
    gc.collect()
    assert registry[-1] is orphan and orphan.parent is None  # gone, not some other unrecorded pipeline


def test_a_phase_of_an_unrecorded_pipeline_knows_the_pipeline_that_ran_it(registry):
    inner = make(name="Inner", steps=[Noop()])
    phase = make(name="Phase", steps=[inner])
    outer = make(name="Outer", steps=[phase])
    later = make(name="Later")
    outer.run()
    assert phase.parent_id == inner.parent_id == -1 and registry[-1] is later
    assert phase.parent is outer and inner.parent is phase
    assert pickle.loads(pickle.dumps(phase)).parent is later  # a restored pipeline has only the registry
    del outer
    gc.collect()
    assert phase.parent is None


def test_a_deep_nesting_of_phases_raises_recursion_error_instead_of_crashing(fresh_python):
    # Inside a thread with a 2 MB stack, which the nesting used to overflow; a build with
    # AddressSanitizer takes several times the stack per frame, and gets 8 MB.
    out = fresh_python("""
        import logging, os, threading
        from zorv_core.pipeline import Pipeline, PipelineState, Step
        class Project:
            id = 5
        class Noop(Step):
            def execute(self, log, pipeline, **kwargs):
                pass
        logging.disable(logging.CRITICAL)
        errors = []
        logging.getLogger("zorv_core.pipeline").error = lambda *a, **k: errors.append(k.get("exc_info"))
        pipelines = [Pipeline(name=f"P{i}", steps=[Noop()], project=Project(), record_to_db=False)
                     for i in range(5000)]
        for outer, inner in zip(pipelines, pipelines[1:]):
            outer.steps = [inner]
        threading.stack_size((8 if "libasan" in os.environ.get("LD_PRELOAD", "") else 2) * 1024 * 1024)
        thread = threading.Thread(target=pipelines[0].run)
        thread.start()
        thread.join()
        states = [p.state for p in pipelines]
        print(states[0].name, states.count(PipelineState.FAILED), states[-1].name)
    """)
    assert out.stdout.split() == ["COMPLETE", "1", "IDLE"]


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


# Running, tags and the final assignment.

class Record(Step):
    """Notes what the running pipeline looks like when the step runs."""

    def __init__(self, seen, label="step"):
        self.seen, self.label = seen, label

    def execute(self, log, pipeline, **kwargs):
        self.seen.append((self.label, log.name, pipeline.name, pipeline.state, pipeline.start_date is not None))
        pipeline.store.set_default("visits", [])
        pipeline.store.visits.append(self.label)


class Fail(Step):
    def __init__(self, error):
        self.error = error

    def execute(self, log, pipeline, **kwargs):
        raise self.error


@pytest.fixture
def finished(bus):
    """The pipelines announced as finished, with their state at that moment."""
    calls = []
    register_handler(Events.PIPELINE_FINISHED, lambda p: calls.append((p.name, p.state)))
    return calls


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.INFO)
    return lambda: [(r.name.rsplit(".", 1)[1], r.levelname, r.getMessage()) for r in caplog.records]


def test_a_run_executes_its_steps_in_order_and_completes(registry, finished, records):
    seen = []
    pipeline = make(name="Run", steps=[Record(seen, "first"), Record(seen, "second")])
    before = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    assert pipeline.run() is None
    assert seen == [(label, "zorv_core.pipeline.Run", "Run", PipelineState.RUNNING, True)
                    for label in ("first", "second")]
    assert pipeline.state is PipelineState.COMPLETE and pipeline.store.visits == ["first", "second"]
    assert pipeline.start_date.tzinfo is None and before <= pipeline.start_date
    assert records() == [("Run", "INFO", "Starting pipeline"), ("Run", "INFO", "Completed pipeline")]
    assert finished == [("Run", PipelineState.COMPLETE)]
    first_start = pipeline.start_date
    pipeline.run()
    assert pipeline.start_date > first_start and len(finished) == 2
    assert pipeline.store.visits == ["first", "second"] * 2


def test_an_ordinary_error_fails_the_run_with_its_traceback(registry, finished, caplog, records):
    seen = []
    error = KeyError("missing entry")
    pipeline = make(name="Broken", steps=[Record(seen, "before"), Fail(error), Record(seen, "after")])
    pipeline.run()
    assert [label for label, *_ in seen] == ["before"]
    assert pipeline.state is PipelineState.FAILED and finished == [("Broken", PipelineState.FAILED)]
    assert records() == [("Broken", "INFO", "Starting pipeline"), ("Broken", "ERROR", "Execution failed."),
                         ("Broken", "ERROR", "'missing entry'")]
    exc_type, exc_value, trace = caplog.records[-1].exc_info
    assert exc_type is KeyError and exc_value is error and trace is error.__traceback__
    assert "raise self.error" in caplog.text and "Traceback" in caplog.text


@pytest.mark.parametrize("item", [object(), "text"])
def test_an_item_that_is_no_step_fails_the_run(registry, finished, item):
    pipeline = make(steps=[item])
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED and len(finished) == 1


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_interrupts_leave_the_run_at_once(registry, finished, records, error):
    pipeline = make(name="Stopped", steps=[Fail(error)])
    with pytest.raises(type(error)) as raised:
        pipeline.run()
    assert raised.value is error
    assert pipeline.state is PipelineState.RUNNING and finished == []
    assert records() == [("Stopped", "INFO", "Starting pipeline")]


def test_a_pipeline_without_steps_refuses_to_run(registry, finished, records):
    pipeline = make()
    with pytest.raises(NotImplementedError, match="Pipeline must define steps"):
        pipeline.run()
    assert (pipeline.state, pipeline.start_date, finished, records()) == (PipelineState.IDLE, None, [], [])


def test_init_steps_may_leave_no_items(registry, finished, records):
    class Empty(Pipeline):
        def init_steps(self):
            self.steps = []

    pipeline = make(Empty, name="Empty")
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and finished == [("Empty", PipelineState.COMPLETE)]
    assert [message for _, _, message in records()] == ["Starting pipeline", "Completed pipeline"]


def test_a_finished_handlers_error_leaves_run_after_the_state_is_final(registry, bus):
    def failing(pipeline):
        raise LookupError(pipeline.state)

    register_handler(Events.PIPELINE_FINISHED, failing)
    pipeline = make(steps=[Fail(ValueError("x"))])
    with pytest.raises(LookupError) as raised:
        pipeline.run()
    assert raised.value.args == (PipelineState.FAILED,)


def test_a_failed_phase_ends_alone_and_the_run_goes_on(registry, finished, records):
    seen = []
    phase = make(name="Phase", steps=[Record(seen, "in phase"), Fail(ValueError("phase broke"))])
    own_store = phase.store
    outer = make(name="Outer", steps=[phase, Record(seen, "after phase")])
    outer.run()
    assert (phase.state, outer.state) == (PipelineState.FAILED, PipelineState.COMPLETE)
    assert seen == [("in phase", "zorv_core.pipeline.Phase", "Phase", PipelineState.RUNNING, True),
                    ("after phase", "zorv_core.pipeline.Outer", "Outer", PipelineState.RUNNING, True)]
    assert phase.store is outer.store is not own_store and outer.store._pipeline_name == "outer"
    assert outer.store.visits == ["in phase", "after phase"] and phase.parent_id == -1
    assert finished == [("Phase", PipelineState.FAILED), ("Outer", PipelineState.COMPLETE)]
    assert records() == [
        ("Outer", "INFO", "Starting pipeline"), ("Outer", "INFO", "Start Phase Phase"),
        ("Phase", "INFO", "Starting pipeline"), ("Phase", "ERROR", "Execution failed."),
        ("Phase", "ERROR", "phase broke"), ("Outer", "INFO", "Completed Phase Phase"),
        ("Outer", "INFO", "Completed pipeline")]


@pytest.mark.parametrize("outer_recorded, phase_parent, expected", [
    (False, None, -1),
    (False, 0, -1),
    (True, None, 17),
    (True, 4, 4),
])
def test_a_phase_gets_the_running_pipelines_id_as_parent(registry, bus, outer_recorded, phase_parent, expected):
    recording_ids(bus)
    phase = make(name="Phase", steps=[Record([])])
    phase.parent_id = phase_parent
    make(name="Outer", steps=[phase], record_to_db=outer_recorded).run()
    assert phase.parent_id == expected


def test_a_phase_without_steps_fails_the_running_pipeline(registry, finished, records):
    phase = make(name="Hollow")
    outer = make(name="Outer", steps=[phase], inherit_store=Store())
    outer.run()
    assert (phase.state, outer.state) == (PipelineState.IDLE, PipelineState.FAILED)
    assert phase.parent_id == -1 and phase.store is outer.store
    assert finished == [("Outer", PipelineState.FAILED)]
    assert [name for name, _, _ in records()] == ["Outer"] * 4
    assert records()[-1] == ("Outer", "ERROR", "Pipeline must define steps")


def test_a_pipeline_among_its_own_items_fails_instead_of_recursing(registry, finished, records):
    direct = make(name="Direct")
    direct.steps = [Record([]), direct]
    direct.run()
    assert direct.state is PipelineState.FAILED and direct.parent_id is None
    assert records()[-1] == ("Direct", "ERROR", "Pipeline 'Direct' is among its own items: it cannot run itself")

    outer = make(name="Outer")
    middle = make(name="Middle", steps=[outer])
    outer.steps = [middle, Record([])]
    outer.run()
    # The phase that would run its own caller fails; the caller goes on like after any failed phase.
    assert (middle.state, outer.state) == (PipelineState.FAILED, PipelineState.COMPLETE)
    assert finished[-2:] == [("Middle", PipelineState.FAILED), ("Outer", PipelineState.COMPLETE)]


def test_the_same_phase_may_run_twice_in_a_row(registry, finished):
    phase = make(name="Twice", steps=[Record([])])
    outer = make(steps=[phase, phase])
    outer.run()
    assert outer.state is PipelineState.COMPLETE and outer.store.visits == ["step", "step"]


def test_tags_go_to_the_first_store_of_the_chain_that_has_them(registry):
    base = make(name="Base")
    base.add_tag("data pipeline")
    child = make(name="Child", inherit_store=base.store)
    child.add_tag("identify")
    child.add_tag("identify")
    assert base.store.tags == ["data pipeline", "identify", "identify"] and child.store._db == {}
    loose = make()
    loose.add_tag("alone")
    assert loose.store._db == {"tags": ["alone"]}


def test_assign_final_announces_the_pipeline(registry, bus):
    chosen = []
    register_handler(Events.ASSIGN_FINAL, chosen.append)
    pipeline = make()
    assert pipeline.assign_final() is None and chosen == [pipeline]


# Housekeeping and reports.

@pytest.fixture
def tree(registry, bus):
    """Top with the children A (with the child C) and B, recorded as 17 to 20."""
    recording_ids(bus)
    top, a, b, c = (make(name=name, record_to_db=True) for name in ("Top", "A", "B", "C"))
    top.child_pipelines.extend([a, b])
    a.child_pipelines.append(c)
    return SimpleNamespace(top=top, a=a, b=b, c=c)


def test_delete_flags_the_tree_depth_first_and_names_the_children(tree, records):
    tree.top.delete()
    assert all(p.deleted for p in vars(tree).values())
    assert records() == [("A", "WARNING", "Also deleted child pipelines: C"),
                         ("Top", "WARNING", "Also deleted child pipelines: A, B")]
    tree.c.delete()
    assert records()[2:] == []


@pytest.mark.parametrize("wanted, found, cleared", [
    ("top", "top", ["top"]),
    ("c", "c", ["c"]),
    ("b", "b", ["b"]),
    (None, None, []),
])
def test_undelete_clears_the_first_pipeline_with_the_id(tree, wanted, found, cleared):
    tree.top.delete()
    tree.a.id = tree.top.id  # a child with the same id is not reached
    wanted_id = getattr(tree, wanted).id if wanted else 99
    result = tree.top.undelete(wanted_id)
    assert result is (getattr(tree, found) if found else None)
    assert {name for name, p in vars(tree).items() if not p.deleted} == set(cleared)


def test_walks_over_cyclic_children_and_parents_stop(tree, records):
    tree.c.child_pipelines.append(tree.top)
    tree.top.delete()
    assert all(p.deleted for p in vars(tree).values())
    assert records()[0] == ("C", "WARNING", "Also deleted child pipelines: Top")
    assert tree.top.undelete(99) is None and tree.b.deleted

    tree.top.parent_id, tree.a.parent_id = tree.a.id, tree.top.id
    assert tree.top.parent is tree.a and tree.a.parent is tree.top
    assert tree.top.get_algorithm_class_name() is None
    loner = make()
    follower = make(parent_pipeline=loner)  # unrecorded, like its parent
    assert follower.parent is loner and follower.get_algorithm_class_name() is None


class Named:
    NAME = "RandomForest"


class Unnamed:
    NAME = None


@pytest.mark.parametrize("model, expected", [(Named(), "RandomForest"), (Unnamed(), None), (object(), "Unknown")])
def test_the_algorithm_name_comes_from_the_model(registry, model, expected):
    class WithModel(Pipeline):
        def __init__(self, **kwargs):
            self.model = model
            super().__init__(**kwargs)

    assert make(WithModel).get_algorithm_class_name() == expected


def test_without_a_model_the_parent_names_the_algorithm(registry, bus):
    recording_ids(bus)

    class Custom(Pipeline):
        def get_algorithm_class_name(self):
            return "Custom"

    parent = make(Custom, record_to_db=True)
    child = make(parent_pipeline=parent)
    assert child.get_algorithm_class_name() == "Custom"
    del parent
    gc.collect()
    assert child.get_algorithm_class_name() is None


def test_metric_getters_hand_out_the_shared_maps(registry):
    base = make(name="Base")
    child = make(inherit_store=base.store)
    getters = ("get_metrics_for_pipeline", "get_diff_metrics", "get_protected_metrics")
    for getter in getters:
        first, second = getattr(child, getter)(), getattr(child, getter)()
        assert first == {} and first is not second
    keys = ("computed_metrics", "diff_metrics", "protected_metrics")
    for key in keys:
        setattr(base.store, key, {"Base": [{key: 1}]})
    for getter, key in zip(getters, keys):
        assert getattr(child, getter)() is getattr(base.store, key)


def test_text_forms(registry, bus):
    register_handler(Events.PIPELINE_CREATED, lambda p: setattr(p, "id", 17))
    assert repr(make(name="DataPipeline0042")) == "<DataPipeline0042 (17)>"


# --- the list of repaired data sets ---------------------------------------------------------------

def _changes():
    return {
        "append": lambda l: l.append(7),
        "extend": lambda l: l.extend(iter([7, 8])),
        "extend itself": lambda l: l.extend(l),
        "insert": lambda l: l.insert(-9, 7),
        "+=": lambda l: l.__iadd__((7,)),
        "item": lambda l: l.__setitem__(-1, 7),
        "slice": lambda l: l.__setitem__(slice(1, None), range(3)),
        "extended slice": lambda l: l.__setitem__(slice(None, None, 2), [8]),
        "not iterable": lambda l: l.extend(5),
        "+= not iterable": lambda l: l.__iadd__(5),
        "slice not iterable": lambda l: l.__setitem__(slice(0, 1), 5),
        "extended slice not iterable": lambda l: l.__setitem__(slice(None, None, 2), 5),
        "bad index": lambda l: l.insert("0", 7),
        "item out of range": lambda l: l.__setitem__(5, 7),
        "step 0": lambda l: l.__setitem__(slice(None, None, 0), [8]),
        "step 0, not iterable": lambda l: l.__setitem__(slice(None, None, 0), 5),
        "step 0, an iterator": lambda l: l.__setitem__(slice(None, None, 0), iter([8])),
        "extended slice, not iterable": lambda l: l.__setitem__(slice(None, None, 2), 5),
        "extended slice, wrong size": lambda l: l.__setitem__(slice(None, None, 2), iter([8, 9, 10])),
        "slice, itself": lambda l: l.__setitem__(slice(1, 1), l),
        "extend, failing part-way": lambda l: l.extend(_fails_after(7, 8)),
        "+=, failing part-way": lambda l: l.__iadd__(_fails_after(7)),
        "slice, failing part-way": lambda l: l.__setitem__(slice(0, 1), _fails_after(7, 8)),
    }


def _fails_after(*items):
    yield from items
    raise LookupError("the source broke")


@pytest.mark.parametrize("change", _changes().values(), ids=_changes())
def test_the_list_of_repaired_data_sets_changes_as_a_list_does(change):
    from zorv_core.pipeline import _RepairedDatasets

    mine, plain = _RepairedDatasets([1, 2]), [1, 2]
    outcomes = []
    for listed in (mine, plain):
        try:
            change(listed)
            outcomes.append(("done", list(listed)))
        except Exception as error:
            outcomes.append((type(error), str(error), list(listed)))
    assert outcomes[0] == outcomes[1] and isinstance(mine, list)



def test_copies_of_the_list_of_repaired_data_sets_keep_their_class_and_entries():
    import copy

    from zorv_core.pipeline import _RepairedDatasets

    listed = _RepairedDatasets([1, [2]])
    for made in (copy.copy(listed), copy.deepcopy(listed), pickle.loads(pickle.dumps(listed))):
        assert type(made) is _RepairedDatasets and made == listed and made is not listed
    assert copy.copy(listed)[1] is listed[1] and copy.deepcopy(listed)[1] is not listed[1]
