"""Handles (projects, pipelines) belong to the database file they were stored in or loaded from: a
file made anew under them (deleted, replaced by another process, or another file chosen) never
receives their writes, and the caches of this process follow the file in use."""
import os
import shutil

import pytest

from zorv_core import saas
from zorv_core import project as project_module
from zorv_core.db import models
from zorv_core.pipeline import Pipeline, Step
from zorv_core.project import Project, get_all_projects, get_current_project, set_current_project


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
    # This process did not make the file anew: its current project is the old file's.
    assert get_current_project() is stale
    pipeline = Pipeline(name="filed", steps=[Noop()])
    assert pipeline.project is not stale and pipeline.project.name == "Theirs"
    assert get_current_project() is pipeline.project
    with models.get_session() as session:
        assert session.get(models.PipelineRecord, pipeline.id).project_id == pipeline.project.id


def test_the_dashboard_address_of_a_file_made_anew_is_forgotten(db, monkeypatch):
    get_current_project()
    cache = saas.__dict__["__current_config"]
    monkeypatch.setitem(cache, "server", "https://dash.example")
    monkeypatch.setitem(cache, "token", "secret")
    os.remove(db)
    Project("After")
    assert (cache["server"], cache["token"]) == (None, None)
    assert project_module.get_current_project().name == "After"
