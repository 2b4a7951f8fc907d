"""Handles (projects, pipelines) belong to the database file they were stored in or loaded from: a
file made anew under them (deleted, replaced by another process, or another file chosen) never
receives their writes, and the caches of this process follow the file in use."""
import os
import shutil

import pytest
from sklearn.tree import DecisionTreeClassifier

from zorv_core import saas
from zorv_core import project as project_module
from zorv_core.db import models
from zorv_core.model import Model
from zorv_core.pipeline import Pipeline, PipelineState, Step
from zorv_core.pipelines.data_pipeline import DataPipeline
from zorv_core.project import Project, get_all_projects, get_current_project, set_current_project

from conftest import run_together


class Noop(Step):
    def execute(self, log, pipeline, **kwargs):
        pass


def replace_by_another_process(db, fresh_python):
    """Another process deletes the file and makes it anew with a project of its own."""
    os.remove(db)
    fresh_python("from zorv_core.project import Project\nProject('Theirs')")


def choose_another_file(db, tmp_path, _fresh_python):
    """The process is pointed at another database file (a new engine on it)."""
    models._engine.dispose()
    models._session.remove()
    models._session = models._engine = None
    models.set_dsn(f"sqlite:///{tmp_path / 'other.db'}")


LAYOUTS = {
    "file deleted": lambda db, tmp_path, fresh_python: os.remove(db),
    "folder deleted": lambda db, tmp_path, fresh_python: shutil.rmtree(db.parent),
    "file replaced by another process": lambda db, tmp_path, fresh_python: replace_by_another_process(
        db, fresh_python),
    "another file chosen": choose_another_file,
}


@pytest.fixture(params=list(LAYOUTS))
def made_anew(request, db, tmp_path, fresh_python):
    """`made_anew()` makes the file in use a new one, each way it can happen; gives the file."""
    def make():
        LAYOUTS[request.param](db, tmp_path, fresh_python)
        with models.get_session() as session:  # the file in use, set up
            session.connection()
            return session.connection().info.get("zorv_core_database_file") or str(tmp_path / "other.db")
    return make


def test_nothing_is_written_through_a_handle_from_before_the_file_was_made_anew(db, made_anew):
    before = Project("Before")
    pipeline = Pipeline(name="before", steps=[Noop()])
    by_hand = get_all_projects()[-1]
    file = made_anew()
    after = Project("After")
    new_pipeline = Pipeline(name="after", steps=[Noop()])

    refusals = {
        "run": pipeline.run,
        "KPI update": lambda: before.update_kpis(nr_pipelines_run=1),
        "rename": lambda: setattr(before, "name", "Renamed"),
        "loaded handle's KPI update": lambda: by_hand.update_kpis(nr_pipelines_run=1),
        "lookup": before.get_final_pipeline,
        "made current": lambda: set_current_project(before),
        "new pipeline of the old project": lambda: Pipeline(name="x", steps=[Noop()], project=before),
    }
    for what, call in refusals.items():
        with pytest.raises(RuntimeError) as refused:
            call()
        text = str(refused.value)
        assert file in text and "made anew" in text, what
    # The rows of the file in use are as their own handles left them.
    assert get_current_project() is after
    with models.get_session() as session:
        record = session.get(models.ProjectRecord, after.id)
        assert (record.name, record.kpis) == ("After", {})
        assert [(p.name, p.state.name) for p in session.query(models.PipelineRecord)] == [("after", "IDLE")]
    # Its own handles work.
    new_pipeline.run()
    after.update_kpis(nr_pipelines_run=1)
    with models.get_session() as session:
        assert session.get(models.ProjectRecord, after.id).kpis["nr_pipelines_run"] == 1
        assert session.get(models.PipelineRecord, new_pipeline.id).state.name == "COMPLETE"


def test_a_pipeline_of_the_current_project_of_a_replaced_file_goes_to_the_new_current_project(
        db, fresh_python):
    stale = get_current_project()
    replace_by_another_process(db, fresh_python)
    # The current project is looked up again in the file in use: the one its maker chose.
    fresh = get_current_project()
    assert fresh is not stale and fresh.name == "Theirs"
    pipeline = Pipeline(name="filed", steps=[Noop()])
    assert pipeline.project is fresh and get_current_project() is fresh
    with models.get_session() as session:
        assert session.get(models.PipelineRecord, pipeline.id).project_id == fresh.id


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_a_pipeline_without_a_project_runs_on_in_a_file_made_anew(db, tmp_path, fresh_python, loader, layout):
    # Nothing of this process connects between the file's change and the pipeline's making: a
    # file deleted is made anew by the pipeline's own first use.
    before = get_current_project()
    LAYOUTS[layout](db, tmp_path, fresh_python)
    pipeline = DataPipeline(loader, model=Model(DecisionTreeClassifier(max_depth=3, random_state=0)),
                            record_to_db=False)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    current = get_current_project()
    assert pipeline.project is current and current is not before
    # Its KPIs are in the new file's current project; the handle from before is still refused.
    with models.get_session() as session:
        assert session.get(models.ProjectRecord, current.id).kpis["nr_pipelines_run"] == 1
        assert models.Config.get_current_project_id(session) == current.id
    with pytest.raises(RuntimeError, match="made anew"):
        before.update_kpis(nr_pipelines_run=1)


def test_threads_that_ask_after_the_file_was_made_anew_share_one_current_project(db, fresh_python, monkeypatch):
    stale = get_current_project()
    replace_by_another_process(db, fresh_python)
    loads = []
    from_record = Project.from_record.__func__

    def counted(cls, record):
        loads.append(record.id)
        return from_record(cls, record)

    monkeypatch.setattr(Project, "from_record", classmethod(counted))
    results, errors = run_together(8, get_current_project)
    assert errors == [] and len(results) == 8
    assert all(result is results[0] for result in results) and results[0] is not stale
    assert loads == [results[0].id] and get_current_project() is results[0]


def test_the_dashboard_address_of_a_file_made_anew_is_forgotten(db, monkeypatch):
    get_current_project()
    cache = saas.__dict__["__current_config"]
    monkeypatch.setitem(cache, "server", "https://dash.example")
    monkeypatch.setitem(cache, "token", "secret")
    os.remove(db)
    Project("After")
    assert (cache["server"], cache["token"]) == (None, None)
    assert project_module.get_current_project().name == "After"
