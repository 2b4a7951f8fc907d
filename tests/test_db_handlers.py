import datetime
import json
import logging
import math
import os
import pickle
import threading
from types import SimpleNamespace

import pytest
from sklearn.tree import DecisionTreeClassifier

import zorv_core
from zorv_core import metrics, saas
from zorv_core import project as project_module
from zorv_core.db import events, handlers
from zorv_core.db.events import Events, handle_event
from zorv_core.db.models import PipelineRecord, get_session
from zorv_core.model import Model
from zorv_core.pipeline import Pipeline, PipelineState, Step
from zorv_core.pipelines import identify_pipeline, repair_pipeline
from zorv_core.pipelines.data_pipeline import DataPipeline
from zorv_core.store import Store

from conftest import RecordingProject
from public_surface import KPI_COLUMN_FIELDS

TESTS = os.path.dirname(os.path.abspath(__file__))
HANDLERS = ["store_pipeline", "record_pipeline_run", "store_created_project", "store_updated_project",
            "assign_final_pipeline", "store_updated_kpis", "push_content_to_dashboard"]


def tree():
    """A small, quick, single-threaded model."""
    return Model(DecisionTreeClassifier(max_depth=5, random_state=0))


def data_pipeline(loader, project, **kwargs):
    return DataPipeline(loader, model=tree(), metrics=[metrics.accuracy, metrics.demographic_parity],
                        project=project, **kwargs)


@pytest.fixture
def announced(monkeypatch):
    """The records announced as stored, each with the committed row it names as seen by another
    connection at that moment (the handlers' own handlers stay registered)."""
    seen = []
    registry = {event: list(found) for event, found in events.EVENT_HANDLERS.items()}
    monkeypatch.setattr(events, "EVENT_HANDLERS", registry)

    def note(record):
        seen.append((type(record).__name__, record.id))

    # Before the dashboard hand-off, the last handler, whose session context closes the thread's
    # session and so detaches the record.
    registry[Events.DB_RECORD_CREATED].insert(0, note)
    return seen


class Writes(Step):
    """Puts `entries` into the running pipeline's store."""

    def __init__(self, **entries):
        self.entries = entries

    def execute(self, log, pipeline, **kwargs):
        for key, value in self.entries.items():
            setattr(pipeline.store, key, value)


class Fails(Step):
    def execute(self, log, pipeline, **kwargs):
        raise ValueError("broken step")


def test_the_handlers_are_registered_once_in_order(bus):
    registered = {event: [handler.__name__ for handler in found] for event, found in events.EVENT_HANDLERS.items()}
    assert registered == {}
    handlers.register_db_handlers()
    assert [(event.name, [h.__name__ for h in found]) for event, found in bus.items()] == [
        ("PIPELINE_CREATED", ["store_pipeline"]), ("PIPELINE_FINISHED", ["record_pipeline_run"]),
        ("PROJECT_CREATED", ["store_created_project"]), ("PROJECT_UPDATED", ["store_updated_project"]),
        ("ASSIGN_FINAL", ["assign_final_pipeline"]), ("PROJECT_KPIS_UPDATED", ["store_updated_kpis"]),
        ("DB_RECORD_CREATED", ["push_content_to_dashboard"])]
    assert [bus[event][0] for event in bus] == [getattr(handlers, name) for name in HANDLERS]
    assert handlers.__all__ == ["register_db_handlers"]
    assert zorv_core.register_db_handlers is handlers.register_db_handlers
    assert "register_db_handlers" not in zorv_core.__all__


def test_the_package_registers_the_handlers_at_import(fresh_python):
    out = fresh_python("""
        import zorv_core
        from zorv_core.db.events import EVENT_HANDLERS
        print([(event.name, [handler.__name__ for handler in found]) for event, found in EVENT_HANDLERS.items()])
    """).stdout
    assert eval(out) == [(event, [name]) for event, name in zip(
        ["PIPELINE_CREATED", "PIPELINE_FINISHED", "PROJECT_CREATED", "PROJECT_UPDATED", "ASSIGN_FINAL",
         "PROJECT_KPIS_UPDATED", "DB_RECORD_CREATED"], HANDLERS)]


def test_a_data_pipeline_on_the_sample_is_stored_with_its_loader_and_bias_parameters(loader, project, stored,
                                                                                      announced):
    first = data_pipeline(loader, project, name="Baseline")
    second = data_pipeline(loader, project, name="Second")
    assert (first.id, second.id) == (1, 2) and first.project_id == 1
    assert announced == [("PipelineRecord", 1), ("PipelineRecord", 2)]
    rows = stored("SELECT id, name, type, state, project_id, algorithm_class, start_date, last_modified_date, "
                  "parent_id, issues_summary, profiler_top5, raw_pipeline IS NOT NULL FROM pipeline ORDER BY id")
    assert rows == [(1, "Baseline", "data", "IDLE", 1, None, None, None, None, None, None, 1),
                    (2, "Second", "data", "IDLE", 1, None, None, None, None, None, None, 1)]
    # Each pipeline has a loader row of its own; the bias parameters are the caller's, not the
    # label-encoded ones the analysis uses.
    assert stored("SELECT id, label, test_splits, data_pipeline_id FROM datasetloader ORDER BY id") == [
        (1, "income", "[0.6, 0.2, 0.2]", 1), (2, "income", "[0.6, 0.2, 0.2]", 2)]
    assert loader.bias_params.privileged != "Male"
    assert stored("SELECT dataloader_id, protected, privileged, unprivileged, positive_outcome_label, "
                  "negative_outcome_label FROM biasparams ORDER BY id") == [
        (1, '"sex"', '"Male"', '"Female"', ">50K", "<=50K"), (2, '"sex"', '"Male"', '"Female"', ">50K", "<=50K")]
    # The first stored pipeline of the project becomes its initial pipeline, and stays it.
    assert stored("SELECT initial_pipeline_id, final_pipeline_id FROM project WHERE id = 1") == [(1, None)]


def test_pipelines_without_a_loader_have_no_loader_rows(loader, project, stored):
    DataPipeline(dataset=loader.initial_dataset, bias_params=loader.bias_params, model=tree(), project=project)
    Pipeline(name="Plain", project=project, steps=[Writes()])
    assert stored("SELECT name, type FROM pipeline ORDER BY id")[1] == ("Plain", "base")
    assert stored("SELECT COUNT(*) FROM datasetloader") == stored("SELECT COUNT(*) FROM biasparams") == [(0,)]


def test_an_unrecorded_pipeline_touches_no_database(loader, project, db, announced):
    pipeline = data_pipeline(loader, project, record_to_db=False)
    pipeline.run()
    assert pipeline.id == -1 and pipeline.state is PipelineState.COMPLETE
    assert announced == [] and not db.exists()


def test_a_run_is_recorded_in_the_pipelines_row(loader, project, stored, announced):
    pipeline = data_pipeline(loader, project, name="Baseline")
    before = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and announced == [("PipelineRecord", 1)] * 2
    [(start, modified, state)] = stored("SELECT start_date, last_modified_date, state FROM pipeline")
    assert datetime.datetime.fromisoformat(start) == pipeline.start_date
    assert before <= datetime.datetime.fromisoformat(modified) <= datetime.datetime.now(
        datetime.timezone.utc).replace(tzinfo=None)
    assert state == "COMPLETE"
    # One row per metric result: "computed", then "diff", then "protected", each in list order.
    expected = [(kind, json.dumps(result)) for kind, found in (
        ("computed", pipeline.get_metrics_for_pipeline()), ("diff", pipeline.get_diff_metrics()),
        ("protected", pipeline.get_protected_metrics())) for result in found["Baseline"]]
    assert [kind for kind, _ in expected] == ["computed"] * 2 + ["diff"] + ["protected"] * 2
    assert stored("SELECT kind, result FROM metrics WHERE pipeline_id = 1 ORDER BY id") == expected
    assert stored("SELECT issues_summary, profiler_top5 FROM pipeline") == [("[]", "[]")]

    # A second run replaces the dates and state and adds its own metric rows.
    first_start = pipeline.start_date
    pipeline.steps.append(Fails())
    pipeline.run()
    [(start, state)] = stored("SELECT start_date, state FROM pipeline")
    assert datetime.datetime.fromisoformat(start) == pipeline.start_date > first_start and state == "FAILED"
    second = [(kind, json.dumps(result)) for kind, found in (
        ("computed", pipeline.get_metrics_for_pipeline()), ("diff", pipeline.get_diff_metrics()),
        ("protected", pipeline.get_protected_metrics())) for result in found["Baseline"]]
    assert stored("SELECT kind, result FROM metrics ORDER BY id") == expected + second


def test_the_issue_summary_and_profile_of_the_run(project, stored):
    summary = [{"issue": "proxy_issue", "features": "age", "segments": [1, 2]},
               {"issue": "correlation_issue", "features": "x"}, "not an object",
               {"issue": "low_unpriv_sample", "segments": ["é", 3.5]}]
    profile = [{"segment": 1, "share": math.nan}]
    pipeline = Pipeline(name="Summary", project=project, steps=[
        Writes(issues__summary_json=json.dumps(summary), profiler_json_top5=json.dumps(profile))])
    pipeline.run()
    [(issues, top5)] = stored("SELECT issues_summary, profiler_top5 FROM pipeline")
    assert json.loads(issues) == [
        {"issue": "proxy_issue", "features": "age", "segments": "[1, 2]"},
        {"issue": "correlation_issue", "features": "x"}, "not an object",
        {"issue": "low_unpriv_sample", "segments": '["\\u00e9", 3.5]'}]
    assert json.loads(top5) == [{"segment": 1, "share": "nan"}]


def test_a_phase_is_recorded_with_the_running_pipelines_store_and_id(project, stored):
    phase = Pipeline(name="Phase", project=project, steps=[Writes()])
    outer = Pipeline(name="Outer", project=project, steps=[
        Writes(issues__summary_json='[{"segments": [4]}]'), phase])
    outer.run()
    assert stored("SELECT name, parent_id, issues_summary FROM pipeline ORDER BY id") == [
        ("Phase", outer.id, '[{"segments": "[4]"}]'), ("Outer", None, '[{"segments": "[4]"}]')]


@pytest.mark.parametrize("recorded_parent", [True, False])
def test_a_parent_that_was_never_stored_is_not_linked(project, stored, recorded_parent):
    parent = Pipeline(name="Parent", project=project, steps=[Writes()], record_to_db=recorded_parent)
    child = Pipeline(name="Child", project=project, steps=[Writes()], parent_pipeline=parent)
    child.run()
    assert child.parent_id == parent.id
    assert stored("SELECT parent_id FROM pipeline WHERE name = 'Child'") == [(parent.id if recorded_parent else None,)]


def test_a_pipeline_without_a_project_id_is_stored_under_the_current_project(project, stored, monkeypatch):
    monkeypatch.setattr(project_module, "get_current_project", lambda: project, raising=False)
    pipeline = Pipeline(name="Loose", project=RecordingProject(id=None), steps=[Writes()])
    assert pipeline.project_id == 1
    assert stored("SELECT project_id FROM pipeline") == [(1,)]


def test_a_missing_project_row_is_named(project, stored):
    with pytest.raises(ValueError, match=r"^The project with id 99 is not in the database$"):
        Pipeline(name="Lost", project=RecordingProject(id=99), steps=[Writes()])
    assert stored("SELECT COUNT(*) FROM pipeline") == [(0,)]


def test_a_run_of_a_pipeline_that_has_no_row_is_named(project, stored):
    pipeline = Pipeline(name="Late", project=project, steps=[Writes()], record_to_db=False)
    pipeline.record_to_db = True
    with pytest.raises(ValueError, match=r"^The pipeline with id -1 is not in the database$"):
        pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE


class Unpicklable(Pipeline):
    """A user's pipeline holding `thing` from before its announcement."""

    def __init__(self, thing, **kwargs):
        self.thing = thing
        super().__init__(**kwargs)


@pytest.mark.parametrize("environment", ["absent", "", "test name"])
@pytest.mark.parametrize("thing, error", [(lambda: 1, pickle.PicklingError), (threading.Lock(), TypeError)])
def test_a_pipeline_that_cannot_be_pickled(project, stored, monkeypatch, caplog, environment, thing, error):
    if environment == "absent":
        monkeypatch.delenv("PYTEST_CURRENT_TEST")
    else:
        monkeypatch.setenv("PYTEST_CURRENT_TEST", environment)
    if environment == "absent" or error is TypeError:
        with pytest.raises(error):
            Unpicklable(thing, name="Odd", project=project, steps=[Writes()])
        assert stored("SELECT COUNT(*) FROM pipeline") == [(0,)]
        return
    pipeline = Unpicklable(thing, name="Odd", project=project, steps=[Writes()])
    assert stored("SELECT id, raw_pipeline FROM pipeline") == [(pipeline.id, None)]
    [warning] = [r for r in caplog.records if r.levelno == logging.WARNING and r.name == "zorv_core.db.models"]
    assert warning.getMessage().startswith("Pipeline 'Odd' is stored without its pickled form: it cannot be pickled")
    assert warning.exc_info[0] is pickle.PicklingError
    with get_session() as session:
        assert session.get(PipelineRecord, pipeline.id).pipeline_object is None


class Identify(Pipeline):
    TYPE = "identify"


class Debias(Pipeline):
    TYPE = "debias"


class Repair(Pipeline):
    TYPE = "repair"


@pytest.fixture
def fallback_classes(monkeypatch):
    """The package's identify, debias and repair classes, as far as the metric fallback looks: a
    reporting class in the module that declares it, the ancestor class it names in the package."""
    for module, name, cls in [(identify_pipeline, "IdentifyBiasSources", Identify), (zorv_core, "DebiasPipeline", Debias),
                              (repair_pipeline, "RepairResamplePipeline", Repair)]:
        monkeypatch.setattr(module, name, cls)


def test_metric_fallback_to_the_nearest_ancestor(loader, project, stored, fallback_classes):
    data = data_pipeline(loader, project, name="Data")
    data.run()
    identify = Identify(name="Find", project=project, steps=[Writes()], parent_pipeline=data,
                        inherit_store=data.store)
    other = Pipeline(name="Other", project=project, steps=[Writes()], parent_pipeline=data, inherit_store=data.store)
    identify.run()
    other.run()
    # The repair pipeline's debias ancestor has no results: nothing to report.
    debias = Debias(name="Debias", project=project, steps=[Writes()], parent_pipeline=identify,
                    inherit_store=data.store)
    repair = Repair(name="Repair", project=project, steps=[Writes()], parent_pipeline=debias,
                    inherit_store=data.store)
    repair.run()
    data_rows = stored("SELECT kind, result FROM metrics WHERE pipeline_id = ? ORDER BY id", data.id)
    assert data_rows and stored("SELECT kind, result FROM metrics WHERE pipeline_id = ? ORDER BY id",
                                identify.id) == data_rows
    assert stored("SELECT COUNT(*) FROM metrics WHERE pipeline_id IN (?, ?)", other.id, repair.id) == [(0,)]
    # Once the debias pipeline has results under its name, the repair pipeline reports them.
    data.store.computed_metrics["Debias"] = [{"accuracy": 0.5}]
    assert handlers.get_metric_from_pipeline(repair, "computed") == [{"accuracy": 0.5}]
    assert handlers.get_metric_from_pipeline(repair, "computed") is data.store.computed_metrics["Debias"]
    assert handlers.get_metric_from_pipeline(None, "computed") == []
    # An ancestor that is not alive in the process (here: never was) gives nothing.
    orphan = Identify(name="Orphan", project=project, steps=[Writes()], parent_pipeline=SimpleNamespace(id=999),
                      inherit_store=data.store)
    assert orphan.parent is None and handlers.get_metric_from_pipeline(orphan, "computed") == []


def bare(cls, name, store, parent=None):
    """An unrecorded pipeline of `cls` on `store`, made by the base constructor alone."""
    pipeline = cls.__new__(cls)
    Pipeline.__init__(pipeline, name=name, steps=[], store=store, project=RecordingProject(id=1),
                      parent_pipeline=parent, record_to_db=False)
    return pipeline


class OwnIdentify(zorv_core.IdentifyBiasSources):
    pass


@pytest.mark.parametrize("cls, reported", [
    (zorv_core.IdentifyBiasSources, "Data"), (zorv_core.IdentifyBiasSourcesAuto, "Data"),
    (zorv_core.IdentifyFeatureLeakPipeline, "Data"), (zorv_core.IdentifyFeatureLeakPipelineAuto, "Data"),
    (OwnIdentify, "Data"), (zorv_core.RepairResamplePipeline, "Debias"),
    (zorv_core.DataPipeline, None), (zorv_core.DebiasPipeline, None), (zorv_core.EvaluateDebiasPipeline, None),
    (Pipeline, None),
])
def test_the_package_classes_that_report_their_nearest_ancestors_metrics(cls, reported):
    store = Store()
    store.computed_metrics = {"Data": [{"accuracy": 0.8}], "Debias": [{"accuracy": 0.9}]}
    # Parents are held weakly: each one is kept here.
    data = bare(zorv_core.DataPipeline, "Data", store)
    between = bare(Pipeline, "Between", store, data)
    debias = bare(zorv_core.DebiasPipeline, "Debias", store, between)
    found = handlers.get_metric_from_pipeline(bare(cls, "Mine", store, debias), "computed")
    assert found == (store.computed_metrics[reported] if reported else [])


@pytest.mark.parametrize("kind, store_key", [
    ("computed", "computed_metrics"),
    ("diff", "diff_metrics"),
    ("protected", "protected_metrics"),
    ("compared_pred", "compared_pred_metrics"),
    ("extra", None),  # no metric map of that kind, whatever the store holds
])
def test_each_metric_kind_reads_its_own_store_map(project, kind, store_key):
    pipeline = Pipeline(name="P", project=project, steps=[], record_to_db=False)
    for key in ("computed_metrics", "diff_metrics", "protected_metrics", "compared_pred_metrics",
                "extra_metrics"):
        setattr(pipeline.store, key, {"P": [{key: 1.0}]})
    found = handlers.get_metric_from_pipeline(pipeline, kind)
    assert found == ([{store_key: 1.0}] if store_key else [])


class Looping(Pipeline):
    """A pipeline whose parent is whatever `link` names."""

    link = None

    @property
    def parent(self):
        return self.link


def test_the_parent_walk_ends_on_a_cycle(project, fallback_classes):
    # Unrecorded pipelines share the id -1, so a chain through that id can come back.
    marker = SimpleNamespace(id=-1)
    lone = Identify(name="Lone", project=project, steps=[Writes()], record_to_db=False, parent_pipeline=marker)
    assert lone.parent is lone
    assert handlers.get_pipeline_parent(lone, DataPipeline) is None
    assert handlers.get_metric_from_pipeline(lone, "computed") == []
    a = Looping(name="A", project=project, steps=[Writes()], record_to_db=False)
    b = Looping(name="B", project=project, steps=[Writes()], record_to_db=False)
    c = Looping(name="C", project=project, steps=[Writes()], record_to_db=False)
    a.link, b.link, c.link = b, c, b
    assert handlers.get_pipeline_parent(a, Identify) is None
    assert handlers.get_pipeline_parent(a, Looping) is b
    c.link = lone
    assert handlers.get_pipeline_parent(a, Identify) is lone


def test_projects_are_stored(stored, announced):
    project = SimpleNamespace(name="Mine", id=None)
    handle_event(Events.PROJECT_CREATED, project)
    assert project.id == 2 and announced == [("ProjectRecord", 2)]
    assert stored("SELECT p.name, u.username, p.kpis FROM project p JOIN user u ON p.owner_id = u.id "
                  "WHERE p.id = 2") == [("Mine", "demo", "{}")]

    project.name = "Renamed"
    handle_event(Events.PROJECT_UPDATED, project)
    kpis = {"nr_pipelines_run": 3, "types_pipeline_run": ["data pipeline"],
            "data_pipeline_kpis": [{"pipeline_id": 1, "percentage_fn_privileged": math.nan}]}
    handle_event(Events.PROJECT_KPIS_UPDATED, project, kpis)
    assert announced == [("ProjectRecord", 2)] * 3
    assert stored("SELECT name, kpis FROM project WHERE id = 2") == [("Renamed", json.dumps(
        {"nr_pipelines_run": 3, "types_pipeline_run": ["data pipeline"],
         "data_pipeline_kpis": [{"pipeline_id": 1, "percentage_fn_privileged": "nan"}]}))]
    handle_event(Events.PROJECT_KPIS_UPDATED, project, {"only": 1})
    assert stored("SELECT kpis FROM project WHERE id = 2") == [('{"only": 1}',)]
    assert stored("SELECT name FROM project WHERE id = 1") == [("Default Project",)]


@pytest.mark.parametrize("event, arguments", [
    (Events.PROJECT_UPDATED, (SimpleNamespace(id=5, name="x"),)),
    (Events.PROJECT_KPIS_UPDATED, (SimpleNamespace(id=None, name="x"), {})),
    (Events.ASSIGN_FINAL, (SimpleNamespace(id=1, project_id=5),)),
])
def test_project_handlers_name_a_missing_project(db, event, arguments):
    with pytest.raises(ValueError, match=r"^The project with id (5|None) is not in the database$"):
        handle_event(event, *arguments)


def test_the_final_pipeline(project, stored, announced):
    first = Pipeline(name="First", project=project, steps=[Writes()])
    second = Pipeline(name="Second", project=project, steps=[Writes()])
    unrecorded = Pipeline(name="Never", project=project, steps=[Writes()], record_to_db=False)
    del announced[:]
    first.assign_final()
    assert stored("SELECT final_pipeline_id FROM project WHERE id = 1") == [(first.id,)]
    second.assign_final()
    assert stored("SELECT final_pipeline_id FROM project WHERE id = 1") == [(second.id,)]
    # A pipeline that was never stored names no row: the final pipeline stays.
    unrecorded.assign_final()
    assert stored("SELECT final_pipeline_id FROM project WHERE id = 1") == [(second.id,)]
    assert announced == [("ProjectRecord", 1)] * 3


def test_dashboard_problems_never_fail_storage(project, stored, monkeypatch, caplog):
    sent = []
    monkeypatch.setattr(saas, "submit_record_to_dashboard", sent.append, raising=False)
    pipeline = Pipeline(name="Sent", project=project, steps=[Writes()])
    assert [type(record).__name__ for record in sent] == ["PipelineRecord"]

    def refuse(record):
        raise ConnectionError("dashboard down")

    monkeypatch.setattr(saas, "submit_record_to_dashboard", refuse)
    pipeline.run()
    other = Pipeline(name="Also", project=project, steps=[Writes()])
    assert pipeline.state is PipelineState.COMPLETE and other.id == 2
    assert stored("SELECT name, state FROM pipeline ORDER BY id") == [("Sent", "COMPLETE"), ("Also", "IDLE")]
    warnings = [r for r in caplog.records if r.name == "zorv_core.db.handlers"]
    assert [r.levelno for r in warnings] == [logging.WARNING] * 2
    assert warnings[0].getMessage() == ("Sending a stored record to the dashboard failed; the record stays "
                                        "stored: ConnectionError('dashboard down')")
    assert warnings[0].exc_info[1].args == ("dashboard down",)

    def interrupt(record):
        raise KeyboardInterrupt

    monkeypatch.setattr(saas, "submit_record_to_dashboard", interrupt)
    with pytest.raises(KeyboardInterrupt):
        Pipeline(name="Stopped", project=project, steps=[Writes()])


def test_without_a_dashboard_client_nothing_is_sent(project, caplog, monkeypatch):
    monkeypatch.delattr(saas, "submit_record_to_dashboard", raising=False)
    Pipeline(name="Quiet", project=project, steps=[Writes()]).run()
    assert [r for r in caplog.records if r.name == "zorv_core.db.handlers"] == []


RESTORE = """
    import json, os, sys
    sys.path.insert(0, os.environ["TESTS"])
    from zorv_core.db import models
    models.set_dsn("sqlite:///" + os.environ["DATABASE"])
    from zorv_core.db.models import PipelineRecord, get_session

    with get_session() as session:
        record = session.get(PipelineRecord, 1)
        pipeline, again = record.pipeline_object, record.pipeline_object
        store = pipeline.store.__getstate__()
        loader = pipeline.dataset_loader
        print(json.dumps({
            "row": [record.name, record.type, record.state.name, record.is_complete, record.project_id],
            "class": type(pipeline).__name__, "new_objects": pipeline is not again and again.id == pipeline.id,
            "pipeline": [pipeline.name, pipeline.id, pipeline.state.name, pipeline.project_id,
                         pipeline.project.id, pipeline.record_to_db, pipeline.parent_id, pipeline.start_date],
            "store": sorted(store["_db"]), "bias_params": repr(store["_db"]["bias_params"]),
            "classes": {name: list(encoder.classes_) for name, encoder in store["_db"]["encoder"].items()},
            "metrics": [f.__name__ for f in pipeline.metrics], "model": repr(pipeline.model.model_architecture),
            "loader": [loader.label, list(loader.splits), list(loader.natural_bias_params),
                       loader.initial_dataset, loader.test_data, loader.repaired_datasets, loader.history],
            "loader_rows": [[r.label, r.test_splits, [[getattr(b, k) for k in (
                "protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label")]
                for b in r.bias_params]] for r in record.datasets],
            "metric_rows": [[m.kind, m.result] for m in record.metrics],
            "kpis": [list(k) for k in record.kpis],
            "attributes": sorted(vars(pipeline)),
        }, default=str))
"""


def test_restored_in_a_fresh_process_equals_what_was_stored(loader, project, db, fresh_python):
    pipeline = data_pipeline(loader, project, name="Baseline")
    # The pickled form is taken when the pipeline is announced, before the data pipeline tags itself.
    as_stored = sorted(set(pipeline.store.__getstate__()["_db"]) - {"tags"})
    attributes = sorted(vars(pipeline))
    pipeline.run()
    with get_session() as session:
        run = {"pipeline_id": 1, "percentage_fn_privileged": 10.0, "percentage_fn_unprivileged": 30.0,
               "diff_priv_unpriv_due_mislabel": 20.0}
        session.get(handlers.ProjectRecord, 1).kpis = {"data_pipeline_kpis": [run]}
        session.commit()
    restored = json.loads(fresh_python(RESTORE, env={"DATABASE": str(db), "TESTS": TESTS}).stdout)
    assert restored["row"] == ["Baseline", "data", "COMPLETE", True, 1]
    assert restored["class"] == "DataPipeline" and restored["new_objects"] and restored["attributes"] == attributes
    # The pipeline as constructed: idle, no run of its own, with its row's id.
    assert restored["pipeline"] == ["Baseline", 1, "IDLE", 1, 1, True, None, None]
    assert restored["store"] == as_stored and not {"dataset", "model", "repaired_datasets"} & set(as_stored)
    assert restored["bias_params"] == repr(loader.bias_params)
    assert restored["classes"] == {name: list(encoder.classes_) for name, encoder in loader.encoder.items()}
    assert restored["metrics"] == ["accuracy", "demographic_parity"]
    assert restored["model"] == repr(pipeline.model.model_architecture)
    assert restored["loader"] == ["income", [0.6, 0.2, 0.2], ["sex", "Male", "Female", ">50K", "<=50K"],
                                  None, None, None, None]
    assert restored["loader_rows"] == [["income", [0.6, 0.2, 0.2], [["sex", "Male", "Female", ">50K", "<=50K"]]]]
    assert restored["metric_rows"] == [[kind, result] for kind, found in (
        ("computed", pipeline.get_metrics_for_pipeline()), ("diff", pipeline.get_diff_metrics()),
        ("protected", pipeline.get_protected_metrics())) for result in json.loads(json.dumps(found["Baseline"]))]
    # The pipeline's name, then the fields of its run, None where the run has none.
    assert restored["kpis"] == [["pipeline name", "Baseline"]] + [[label, run.get(field)]
                                                                   for label, field in KPI_COLUMN_FIELDS[1:]]


def test_a_restored_pipeline_records_its_runs_in_its_own_row(project, stored):
    pipeline = Pipeline(name="Again", project=project, steps=[Writes(profiler_json_top5='[{"a": 1}]')])
    with get_session() as session:
        restored = session.get(PipelineRecord, pipeline.id).pipeline_object
    assert restored.id == pipeline.id and restored.state is PipelineState.IDLE
    restored.run()
    assert stored("SELECT id, state, profiler_top5 FROM pipeline") == [(pipeline.id, "COMPLETE", '[{"a": 1}]')]
