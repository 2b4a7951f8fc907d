import json
import math
import pickle
import subprocess
import sys
import textwrap
import threading

import pandas as pd
import pytest
import sqlalchemy
from sqlalchemy.orm.exc import MultipleResultsFound, NoResultFound

from zorv_core import project as project_module
from zorv_core.db import events
from zorv_core.db.events import Events
from zorv_core.db.models import Config, PipelineRecord, ProjectRecord, User, get_engine, get_session
from zorv_core.pipeline import Pipeline, Step
from zorv_core.project import Project, get_all_projects, get_current_project, set_current_project

from conftest import SKLEARN_FILTER_RACE, run_together
from test_db_migrate import old_database
from public_surface import BASELINE_KPIS, DATA_RECORD_KEYS, DECREASE_KPIS, PROJECT_KPIS as KPI_KEYS, SCHEMA_VERSION



class Noop(Step):
    def execute(self, log, pipeline, **kwargs):
        pass


class Other(Pipeline):
    TYPE = "other"


def stored_pipeline(name, project, cls=Pipeline, **kwargs):
    return cls(name=name, project=project, steps=[Noop()], **kwargs)


@pytest.fixture
def announced(monkeypatch):
    """The events announced during the test, with their arguments; the handlers stay."""
    seen = []
    registry = {event: list(found) for event, found in events.EVENT_HANDLERS.items()}
    monkeypatch.setattr(events, "EVENT_HANDLERS", registry)
    for event in Events:
        registry.setdefault(event, []).insert(0, lambda *args, event=event: seen.append((event, args)))
    return seen


def names(announced):
    return [event.name for event, _ in announced if event is not Events.DB_RECORD_CREATED]


# ---- current project ----------------------------------------------------------------------


def test_the_default_project_becomes_current_and_is_kept(stored):
    current = get_current_project()
    assert current.name == "Default Project" and isinstance(current, Project)
    assert stored("SELECT value FROM config WHERE key = 'current-project'") == [(str(current.id),)]
    with get_session() as session:
        session.query(ProjectRecord).update({"name": "Renamed elsewhere"})
        session.commit()
    assert get_current_project() is current and current.name == "Default Project"


def test_a_null_entry_is_a_missing_one(stored):
    with get_session() as session:
        Config.set_current_project_id(session, None)
    assert get_current_project().name == "Default Project"
    assert stored("SELECT value FROM config WHERE key = 'current-project'") == [("1",)]


def test_a_dangling_current_project_id_is_named_and_not_cached(stored):
    with get_session() as session:
        Config.set_current_project_id(session, 42)
    for _ in range(2):
        with pytest.raises(ValueError, match=r"^The current project \(id 42\) is not in the database: choose one "
                                             r"with set_current_project\(project\)"):
            get_current_project()
    with pytest.raises(ValueError, match="id 42"):
        Pipeline(name="Loose", steps=[Noop()])
    project = Project("Fresh")
    assert get_current_project() is project


def test_a_new_project_is_stored_and_becomes_current(stored, announced):
    project = Project("Credit")
    assert names(announced) == ["PROJECT_CREATED"]
    assert stored("SELECT id, name, kpis FROM project WHERE name = 'Credit'") == [(project.id, "Credit", "{}")]
    assert get_current_project() is project
    assert stored("SELECT value FROM config WHERE key = 'current-project'") == [(str(project.id),)]
    # Pipelines built without a project file under it.
    assert stored_pipeline("Filed", None).project is project
    assert stored("SELECT project_id FROM pipeline WHERE name = 'Filed'") == [(project.id,)]


def test_a_handle_with_an_id_touches_nothing(db, announced):
    project = Project("Old", 7)
    assert project.id == 7 and announced == [] and not db.exists()
    assert repr(Project("Credit", 3)) == "<ZORV:Project [3] Credit>"


def test_the_current_project_outlives_the_process(db, fresh_python):
    project = Project("Next")
    set_current_project(project)
    out = fresh_python("import zorv_core; print(zorv_core.get_current_project().id)").stdout
    assert out.split() == [str(project.id)]


def test_set_current_project_stores_the_id_and_keeps_the_object(stored):
    other = Project("Other")
    default = get_all_projects()[0]
    set_current_project(default)
    assert get_current_project() is default
    assert stored("SELECT value FROM config WHERE key = 'current-project'") == [(str(default.id),)]
    assert other != default


def test_all_projects_are_new_handles(db):
    current = get_current_project()
    Project("B")
    Project("C")
    set_current_project(current)
    handles = get_all_projects()
    assert [p.name for p in handles] == ["Default Project", "B", "C"]
    assert handles[0] == current and handles[0] is not current


def test_threads_that_ask_at_once_share_one_current_project_and_every_kpi_update(stored, monkeypatch):
    # The entry is stored; this process has not loaded the current project yet.
    current_id = get_current_project().id
    monkeypatch.setattr(project_module, "__current_project", None)

    def work():
        handle = get_current_project()
        handle.update_kpis(nr_pipelines_run=1)
        return handle

    handles, errors = run_together(8, work)
    assert errors == []
    assert len({id(handle) for handle in handles}) == 1 and handles[0] is get_current_project()
    assert handles[0].id == current_id and handles[0].kpis["nr_pipelines_run"] == 8
    handles[0].update_kpis()
    assert json.loads(stored("SELECT kpis FROM project")[0][0])["nr_pipelines_run"] == 8


PROCESS = textwrap.dedent("""
    import os, sys, time
    import zorv_core
    print("ready", flush=True)
    while not os.path.exists(sys.argv[1]):
        time.sleep(0.001)
    project = zorv_core.get_current_project()
    project.update_kpis(nr_pipelines_run=1)
    print(project.id, flush=True)
""")


def test_processes_that_start_together_on_an_upgraded_file_make_the_defaults_once(db, tmp_path, stored):
    old_database(db, 3)
    go = tmp_path / "go"
    children = [subprocess.Popen([sys.executable, "-c", PROCESS, str(go)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(4)]
    for child in children:
        assert child.stdout.readline() == "ready\n"
    go.touch()
    outputs = []
    for child in children:
        out, err = child.communicate(timeout=240)
        assert child.returncode == 0, err
        outputs.append(out.split())
    [(project_id,)] = stored("SELECT id FROM project WHERE name = 'Default Project'")
    assert outputs == [[str(project_id)]] * 4
    assert stored("SELECT username FROM user") == [("demo",)]
    assert stored("SELECT value FROM config WHERE key = 'current-project'") == [(str(project_id),)]
    assert stored("SELECT * FROM schema_version") == [(SCHEMA_VERSION,)]


# ---- KPI updates from several threads and processes ----------------------------------------


def stored_count(stored, project, key):
    return json.loads(stored("SELECT kpis FROM project WHERE id = ?", project.id)[0][0])[key]


def test_a_report_made_while_another_is_being_written_is_kept(stored):
    # The first report stops just before its row is written, and a second thread reports
    # meanwhile (or tries to, for a second at most): both must end up in the row.
    project = get_current_project()
    project.update_kpis()
    first, second = threading.current_thread(), threading.Thread(
        target=lambda: project.update_kpis(nr_issues_found=1))

    def before_write(conn, cursor, statement, *args):
        if threading.current_thread() is first and statement.startswith("UPDATE project") and \
                not second.is_alive() and second.ident is None:
            second.start()
            second.join(timeout=1)

    engine = get_engine()
    sqlalchemy.event.listen(engine, "before_cursor_execute", before_write)
    try:
        project.update_kpis(nr_issues_found=1)
    finally:
        sqlalchemy.event.remove(engine, "before_cursor_execute", before_write)
    second.join()
    assert project.kpis["nr_issues_found"] == stored_count(stored, project, "nr_issues_found") == 2


def test_eight_threads_at_a_barrier_keep_every_report_in_the_row(stored):
    project = get_current_project()
    for round in range(1, 21):
        _, errors = run_together(8, lambda: [get_current_project().update_kpis(nr_issues_found=1)
                                             for _ in range(6)])
        assert errors == []
        assert project.kpis["nr_issues_found"] == stored_count(stored, project, "nr_issues_found") == 48 * round


REPORTER = textwrap.dedent("""
    import os, sys, time
    import zorv_core
    project = zorv_core.get_current_project()
    print("ready", flush=True)
    while not os.path.exists(sys.argv[1]):
        time.sleep(0.001)
    for _ in range(int(sys.argv[2])):
        project.update_kpis(nr_pipelines_run=1, types_pipeline_run=[f"run {os.getpid()}"])
""")


def reporters(go, count, reports):
    """`count` processes that each read the current project and, once `go` exists, report
    `reports` data pipeline runs."""
    children = [subprocess.Popen([sys.executable, "-c", REPORTER, str(go), str(reports)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(count)]
    for child in children:
        assert child.stdout.readline() == "ready\n"
    return children


def finish(children):
    for child in children:
        _, err = child.communicate(timeout=240)
        assert child.returncode == 0, err


def test_processes_that_report_together_keep_every_report(db, tmp_path, stored):
    project = get_current_project()
    go = tmp_path / "go"
    children = reporters(go, 4, 5)
    go.touch()
    finish(children)
    assert stored_count(stored, project, "nr_pipelines_run") == 20
    assert len(stored_count(stored, project, "types_pipeline_run")) == 4


NON_FINITE_REPORTER = textwrap.dedent("""
    import json, math, os, sys, time
    import zorv_core

    def wait(path):
        while not os.path.exists(path):
            time.sleep(0.001)

    go, reported, record = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    project = zorv_core.get_current_project()
    print("ready", flush=True)
    wait(go)
    project.update_kpis(nr_pipelines_run=1, data_pipeline_kpis={"pipeline_id": os.getpid(), **record})
    print("reported", flush=True)
    wait(reported)
    project.update_kpis(nr_issues_found=1)
    kpis = project.kpis
    print(json.dumps({"records": [[type(r["percentage_fn_unprivileged"]).__name__, repr(r["percentage_fn_unprivileged"])]
                                  for r in kpis["data_pipeline_kpis"]],
                      "baseline": [type(kpis["diff_priv_unpriv_due_mislabel"]).__name__,
                                   repr(kpis["diff_priv_unpriv_due_mislabel"])]}))
""")


def test_a_non_finite_kpi_another_process_stored_reads_back_as_a_number(db, tmp_path, stored):
    # Two processes start together, each reports one run (one of them a not-a-number KPI),
    # and once both have, each updates its handle again: each reads the other's run.
    project = get_current_project()
    go, reported = tmp_path / "go", tmp_path / "reported"
    # Each reports every baseline KPI (json writes not-a-number as NaN and reads it back).
    records = [json.dumps({**dict.fromkeys(BASELINE_KPIS, 0.5), "percentage_fn_unprivileged": value,
                           "diff_priv_unpriv_due_mislabel": value}) for value in (math.nan, 0.25)]
    children = [subprocess.Popen([sys.executable, "-c", NON_FINITE_REPORTER, str(go), str(reported), record],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for record in records]
    for child in children:
        assert child.stdout.readline() == "ready\n"
    go.touch()
    for child in children:
        assert child.stdout.readline() == "reported\n"
    reported.touch()
    outputs = []
    for child in children:
        out, err = child.communicate(timeout=240)
        assert child.returncode == 0, err
        outputs.append(json.loads(out))
    for output in outputs:
        assert sorted(output["records"]) == [["float", "0.25"], ["float", "nan"]]
        assert output["baseline"][0] == "float"
    project.update_kpis()
    assert sorted(repr(r["percentage_fn_unprivileged"]) for r in project.kpis["data_pipeline_kpis"]) == ["0.25", "nan"]
    # The row holds the text.
    row = json.loads(stored("SELECT kpis FROM project WHERE id = ?", project.id)[0][0])
    assert sorted((r["percentage_fn_unprivileged"] for r in row["data_pipeline_kpis"]), key=str) == [0.25, "nan"]


def test_a_process_that_reports_between_two_reports_of_another_is_kept(db, tmp_path, stored):
    # A script that runs a pipeline, starts a second process that runs one, then runs another;
    # also a notebook left open beside it, which read the project before either.
    notebook = get_current_project()
    go = tmp_path / "go"
    go.touch()
    notebook.update_kpis(nr_pipelines_run=1)
    for _ in range(2):
        finish(reporters(go, 1, 1))
        notebook.update_kpis(nr_pipelines_run=1)
    assert notebook.kpis["nr_pipelines_run"] == stored_count(stored, notebook, "nr_pipelines_run") == 5


# ---- the handle ---------------------------------------------------------------------------


@pytest.mark.parametrize("given, expected_first", [
    (None, KPI_KEYS),
    ({}, KPI_KEYS),
    ({"nr_pipelines_run": 5, "extra": "x"}, ["nr_pipelines_run", "extra"] + [k for k in KPI_KEYS if k != "nr_pipelines_run"]),
])
def test_kpi_defaults(given, expected_first):
    project = Project("P", 1, given)
    assert list(project.kpis) == expected_first
    if given:
        assert project.kpis is given and given["nr_pipelines_run"] == 5
    else:
        assert project.kpis is not given
    assert project.kpis["data_pipeline_kpis"] == [] and project.kpis["data_pipeline_kpis"] is not \
        Project("Q", 2).kpis["data_pipeline_kpis"]


def test_equality_and_hash():
    assert Project("A", 1) == Project("B", 1)
    assert Project("A", 1) != Project("A", 2)
    assert Project("A", 1) != 1 and not (Project("A", None) == None)  # noqa: E711
    assert Project.__hash__ is None
    with pytest.raises(TypeError, match="unhashable"):
        {Project("A", 1)}


def test_renaming_announces_even_the_same_name(stored, announced):
    project = get_current_project()
    project.name = "Default Project"
    project.name = "Credit"
    assert names(announced) == ["PROJECT_UPDATED", "PROJECT_UPDATED"]
    assert stored("SELECT name FROM project WHERE id = ?", project.id) == [("Credit",)]


@pytest.mark.parametrize("kpis", [None, {}])
def test_a_row_without_kpis_gives_the_defaults(session, kpis):
    record = session.get(ProjectRecord, 1)
    record.kpis = kpis
    session.commit()
    assert list(Project.from_record(record).kpis) == KPI_KEYS


def test_a_pickled_handle_is_a_handle():
    project = Project("P", 4, {"nr_pipelines_run": 2})
    again = pickle.loads(pickle.dumps(project))
    assert again == project and again.kpis == project.kpis and again.name == "P"


# ---- pipeline lookups ---------------------------------------------------------------------


def test_initial_and_final_pipeline_lookups(db):
    project = get_current_project()
    assert project.get_initial_pipeline() is None and project.get_final_pipeline() is None
    first = stored_pipeline("First", project)
    stored_pipeline("Second", project)
    a, b = project.get_initial_pipeline(), project.get_initial_pipeline()
    assert (type(a), a.name, a.id) == (Pipeline, "First", first.id) and a is not b
    assert project.get_final_pipeline() is None
    first.assign_final()
    assert project.get_final_pipeline().name == "First"
    with get_session() as session:
        session.get(PipelineRecord, first.id).raw_pipeline = None
        session.commit()
    assert project.get_final_pipeline() is None and project.get_initial_pipeline() is None


def test_data_pipeline_lookup_by_name_and_id(db):
    project = get_current_project()
    other = Project("Elsewhere")
    one = stored_pipeline("One", project)
    stored_pipeline("Twin", project)
    stored_pipeline("Twin", other)
    assert project.get_data_pipeline("One").id == one.id
    assert project.get_data_pipeline(one.id).name == "One"
    assert project.get_data_pipeline(999) is None
    with pytest.raises(MultipleResultsFound, match=r"^Found more than one pipeline with the name Twin$") as many:
        project.get_data_pipeline("Twin")
    with pytest.raises(NoResultFound, match=r"^There are no pipelines matching Nothing$") as none:
        project.get_data_pipeline("Nothing")
    for error, cls in ((many, MultipleResultsFound), (none, NoResultFound)):
        assert type(error.value.__context__) is cls and error.value.__cause__ is None
        assert error.value.__context__ is not error.value
    for bad in (2.5, None, b"One"):
        with pytest.raises(TypeError, match=r"^id should either be an integer id or string name$"):
            project.get_data_pipeline(bad)


def test_all_pipelines_and_by_type(db):
    project = Project("Mine")
    assert project.get_all_data_pipelines() == [] and project.get_all_pipelines_by_type(Pipeline) == []
    stored_pipeline("P", project)
    stored_pipeline("O", project, cls=Other)
    stored_pipeline("Unrecorded", project, record_to_db=False)
    blank = stored_pipeline("Blank", project)
    with get_session() as session:
        session.get(PipelineRecord, blank.id).raw_pipeline = None
        session.commit()
    assert sorted(p.name for p in project.get_all_data_pipelines()) == ["O", "P"]
    assert [p.name for p in project.get_all_pipelines_by_type(Other)] == ["O"]
    assert len(project.get_all_pipelines_by_type(Pipeline)) == 2
    with pytest.raises(TypeError):
        project.get_all_pipelines_by_type("Pipeline")


def test_a_missing_row_is_named():
    with pytest.raises(ValueError, match=r"^The project with id 99 is not in the database$"):
        Project("Gone", 99).get_all_data_pipelines()


def test_a_restored_pipeline_reports_to_the_live_project(db):
    project = get_current_project()
    pipeline = stored_pipeline("Kept", project)
    project.update_kpis(nr_pipelines_run=3)
    assert pipeline.project is project
    assert project.get_data_pipeline("Kept").project is project
    other = Project("Other")  # now current
    moved = stored_pipeline("Moved", project)
    restored = project.get_data_pipeline("Moved")
    assert restored.project is not project and restored.project == project
    assert restored.project.kpis["nr_pipelines_run"] == 3
    assert other.get_data_pipeline(moved.id).project.id == project.id


# ---- KPI accumulation ---------------------------------------------------------------------


def data_record(diff, **extra):
    """A data run's record: every baseline KPI, P, U, D and G with the values worked out below."""
    return {"pipeline_id": 1, **dict.fromkeys(BASELINE_KPIS, diff), "percentage_fn_privileged": diff + 1,
            "percentage_fn_unprivileged": diff + 2, "diff_priv_unpriv_due_mislabel": diff,
            "additional_good_customers_potential_gain": diff * 2, **extra}


def debias_record(decrease):
    """A debias run's record: every decrease, the three worked out below with their values."""
    return {"pipeline_id": 2, **dict.fromkeys(DECREASE_KPIS, decrease),
            "decrease_in_diff_priv_unpriv_due_mislabel": decrease,
            "decrease_in_nr_customers_mislabeled_due_bias": decrease + 1,
            "percentage_capture_additional_good_customers": decrease + 2}


def baseline(project):
    return [project.kpis[k] for k in ("percentage_fn_privileged", "percentage_fn_unprivileged",
                                      "diff_priv_unpriv_due_mislabel", "additional_good_customers_potential_gain")]


def decreases(project):
    return [project.kpis[k] for k in ("decrease_in_diff_priv_unpriv_due_mislabel",
                                      "decrease_in_nr_customers_mislabeled_due_bias",
                                      "percentage_capture_additional_good_customers")]


def store_kpis(project, **values):
    """Writes `values` into the project's stored KPI map, as another process would."""
    with get_session() as session:
        row = session.get(ProjectRecord, project.id)
        row.kpis = {**(row.kpis or {}), **values}
        session.commit()


def test_a_call_without_arguments_announces_and_stores(stored, announced):
    project = get_current_project()
    store_kpis(project, types_pipeline_run=["b", "a", "b"])
    project.update_kpis()
    assert names(announced) == ["PROJECT_KPIS_UPDATED"]
    assert announced[0][1][0] is project and announced[0][1][1] is project.kpis
    assert project.kpis["types_pipeline_run"] == ["b", "a"]
    assert json.loads(stored("SELECT kpis FROM project WHERE id = ?", project.id)[0][0]) == project.kpis


def test_tags_and_counters(db):
    project = get_current_project()
    project.update_kpis(types_pipeline_run=["data pipeline", "data pipeline"], nr_pipelines_run=1)
    project.update_kpis(types_pipeline_run=["debias pipeline", "data pipeline", "Repair"], nr_pipelines_run=0,
                        nr_issues_found=4, nr_issues_tested=10)
    project.update_kpis(nr_issues_found=1, nr_issues_tested=2)
    kpis = project.kpis
    assert kpis["types_pipeline_run"] == ["data pipeline", "debias pipeline", "Repair"]
    assert (kpis["nr_pipelines_run"], kpis["nr_issues_found"], kpis["nr_issues_tested"]) == (1, 5, 12)


@pytest.mark.parametrize("first, second, kept", [(5.0, 3.0, 5.0), (5.0, 5.0, 5.0), (3.0, 5.0, 5.0)])
def test_the_baseline_with_an_initial_pipeline(db, first, second, kept):
    project = get_current_project()
    stored_pipeline("Initial", project)
    a, b = data_record(first), data_record(second)
    project.update_kpis(data_pipeline_kpis=a)
    project.update_kpis(data_pipeline_kpis=b)
    assert baseline(project) == [kept + 1, kept + 2, kept, kept * 2]
    assert project.kpis["data_pipeline_kpis"] == [a, b]


def test_without_an_initial_pipeline_every_record_is_taken(db):
    project = get_current_project()
    project.update_kpis(data_pipeline_kpis=data_record(5.0))
    project.update_kpis(data_pipeline_kpis=data_record(1.0))
    assert baseline(project) == [2.0, 3.0, 1.0, 2.0]


def test_not_a_number_is_appended_but_not_taken(db):
    project = get_current_project()
    stored_pipeline("Initial", project)
    project.update_kpis(data_pipeline_kpis=data_record(2.0))
    project.update_kpis(data_pipeline_kpis=data_record(math.nan))
    assert baseline(project) == [3.0, 4.0, 2.0, 4.0] and len(project.kpis["data_pipeline_kpis"]) == 2


@pytest.mark.parametrize("text, record, taken", [
    ("nan", 9.0, False), ("inf", 9.0, False), ("-inf", 0.0, True), ("inf", math.inf, True),
])
def test_stored_non_finite_texts_compare_as_numbers(db, text, record, taken):
    project = get_current_project()
    stored_pipeline("Initial", project)
    store_kpis(project, diff_priv_unpriv_due_mislabel=float(text))
    project.update_kpis(data_pipeline_kpis=data_record(record))
    kept = project.kpis["diff_priv_unpriv_due_mislabel"]
    assert type(kept) is float and same_number(kept, record if taken else float(text))


def same_number(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


def test_non_finite_values_come_back_from_the_database_and_still_compare(db):
    project = get_current_project()
    stored_pipeline("Initial", project)
    project.update_kpis(data_pipeline_kpis=data_record(math.inf))
    set_current_project(get_all_projects()[0])
    reopened = get_current_project()
    # A handle built from the row holds the numbers the row holds, as does one that is updated.
    assert reopened.kpis["diff_priv_unpriv_due_mislabel"] == math.inf
    reopened.update_kpis(data_pipeline_kpis=data_record(1.0))
    assert reopened.kpis["diff_priv_unpriv_due_mislabel"] == math.inf
    assert reopened.kpis["data_pipeline_kpis"][0]["percentage_fn_unprivileged"] == math.inf


def nan_record(pipeline_id):
    """A data run's record with every field, three of its KPIs not finite."""
    return {**dict.fromkeys(DATA_RECORD_KEYS, 0), "pipeline_id": pipeline_id, "pipeline_name": "nan",
            "percentage_fn_privileged": 0.25, "percentage_fn_unprivileged": math.nan,
            "diff_priv_unpriv_due_mislabel": math.nan, "additional_good_customers_potential_gain": -math.inf}


def is_nan(value):
    return type(value) is float and math.isnan(value)


def test_non_finite_kpis_stay_numbers_across_updates_of_one_handle(db, stored):
    project = Project("p")
    project.update_kpis(data_pipeline_kpis=nan_record(1), types_pipeline_run=["nan"])
    project.update_kpis(nr_pipelines_run=1)
    project.update_kpis(data_pipeline_kpis=nan_record(2))
    kpis = project.kpis
    assert is_nan(kpis["diff_priv_unpriv_due_mislabel"]) and is_nan(kpis["percentage_fn_unprivileged"])
    assert kpis["additional_good_customers_potential_gain"] == -math.inf
    column = project.get_kpis_dataframe()["percentage_fn_unprivileged"].tolist()
    assert len(column) == 2 and all(is_nan(value) for value in column)
    first = kpis["data_pipeline_kpis"][0]
    assert is_nan(first["diff_priv_unpriv_due_mislabel"]) and first["additional_good_customers_potential_gain"] == -math.inf
    # Texts stay texts: a tag and a pipeline's name that read like numbers.
    assert kpis["types_pipeline_run"] == ["nan"] and first["pipeline_name"] == "nan"
    # The row keeps the texts it always held.
    row = json.loads(stored("SELECT kpis FROM project WHERE id = ?", project.id)[0][0])
    assert row["diff_priv_unpriv_due_mislabel"] == "nan" and row["additional_good_customers_potential_gain"] == "-inf"
    assert [r["percentage_fn_unprivileged"] for r in row["data_pipeline_kpis"]] == ["nan", "nan"]


def test_non_finite_texts_of_an_old_row_are_read_as_numbers(db):
    import sqlite3

    project = get_current_project()
    record = {**nan_record(1), "percentage_fn_unprivileged": "nan", "percentage_fn_privileged": "inf",
              "note": "inf"}
    old_row = {"data_pipeline_kpis": [record], "debias_pipeline_kpis": [{"pipeline_id": 2,
               "decrease_in_diff_priv_unpriv_due_mislabel": "-inf"}], "percentage_fn_privileged": "inf",
               "decrease_in_diff_priv_unpriv_due_mislabel": "nan", "types_pipeline_run": ["inf"], "comment": "nan"}
    # Written as earlier versions wrote it: every not-a-number and infinity as the plain text.
    with sqlite3.connect(db) as con:
        con.execute("UPDATE project SET kpis = ? WHERE id = ?", (json.dumps(old_row), project.id))
    con.close()
    project.update_kpis()
    kpis = project.kpis
    assert kpis["percentage_fn_privileged"] == math.inf and is_nan(kpis["decrease_in_diff_priv_unpriv_due_mislabel"])
    [data] = kpis["data_pipeline_kpis"]
    assert is_nan(data["percentage_fn_unprivileged"]) and data["percentage_fn_privileged"] == math.inf
    assert kpis["debias_pipeline_kpis"][0]["decrease_in_diff_priv_unpriv_due_mislabel"] == -math.inf
    # Such a row stored a float's text and a text alike: keys of the user's own read as the float
    # they stood for; the tags and a pipeline's name, which are texts, stay texts.
    assert kpis["comment"] != kpis["comment"] and data["note"] == math.inf
    assert data["pipeline_name"] == "nan" and kpis["types_pipeline_run"] == ["inf"]


def test_the_final_pipeline_follows_the_largest_decrease(db, announced):
    project = get_current_project()
    first = stored_pipeline("Debias 1", project)
    project.update_kpis(debias_pipeline_kpis=debias_record(10.0), pipeline_object=first, nr_pipelines_run=0)
    assert names(announced).count("ASSIGN_FINAL") == 2 and decreases(project) == [10.0, 11.0, 12.0]
    assert project.get_final_pipeline().id == first.id
    second = stored_pipeline("Debias 2", project)
    announced.clear()
    project.update_kpis(debias_pipeline_kpis=debias_record(4.0), pipeline_object=second)
    assert "ASSIGN_FINAL" not in names(announced) and decreases(project) == [10.0, 11.0, 12.0]
    project.update_kpis(debias_pipeline_kpis=debias_record(10.0), pipeline_object=second)
    assert names(announced).count("ASSIGN_FINAL") == 1 and project.get_final_pipeline().id == second.id
    assert len(project.kpis["debias_pipeline_kpis"]) == 3 and project.kpis["nr_pipelines_run"] == 0


@pytest.mark.parametrize("unrecorded", [
    lambda project: stored_pipeline("Off", project, record_to_db=False),
    lambda project: type("Fake", (), {"record_to_db": True, "id": -1, "assign_final": None})(),
])
def test_an_unrecorded_pipeline_is_never_made_final(db, announced, unrecorded):
    project = get_current_project()
    project.update_kpis(debias_pipeline_kpis=debias_record(3.0), pipeline_object=unrecorded(project))
    # Its record is kept, but the project's decreases are its final pipeline's: still none.
    assert "ASSIGN_FINAL" not in names(announced) and decreases(project) == [0, 0, 0]
    assert project.get_final_pipeline() is None
    assert project.kpis["debias_pipeline_kpis"] == [debias_record(3.0)]

    first = stored_pipeline("Debias 1", project)
    project.update_kpis(debias_pipeline_kpis=debias_record(10.0), pipeline_object=first)
    project.update_kpis(debias_pipeline_kpis=debias_record(50.0), pipeline_object=unrecorded(project))
    assert project.get_final_pipeline().id == first.id and decreases(project) == [10.0, 11.0, 12.0]
    # A better recorded run is not measured against the unrecorded one.
    better = stored_pipeline("Debias 2", project)
    project.update_kpis(debias_pipeline_kpis=debias_record(20.0), pipeline_object=better)
    assert project.get_final_pipeline().id == better.id and decreases(project) == [20.0, 21.0, 22.0]


def test_a_debias_record_without_a_pipeline_fails_after_the_earlier_steps(db, announced):
    project = get_current_project()
    with pytest.raises(AttributeError):
        project.update_kpis(nr_issues_found=2, debias_pipeline_kpis=debias_record(1.0))
    assert project.kpis["nr_issues_found"] == 2 and "PROJECT_KPIS_UPDATED" not in names(announced)


def test_no_pipeline_is_restored_to_learn_whether_one_exists(db, monkeypatch):
    project = get_current_project()
    stored_pipeline("Initial", project).assign_final()
    monkeypatch.setattr(PipelineRecord, "pipeline_object", property(lambda self: 1 / 0))
    debias = stored_pipeline("Debias", project)
    project.update_kpis(data_pipeline_kpis=data_record(1.0), debias_pipeline_kpis=debias_record(1.0),
                        pipeline_object=debias)
    assert baseline(project) == [2.0, 3.0, 1.0, 2.0] and decreases(project) == [1.0, 2.0, 3.0]


def test_get_kpis_is_indented_json():
    project = Project("P", 1)
    text = project.get_kpis()
    assert text == json.dumps(project.kpis, indent=2)
    assert text.splitlines()[1] == '  "nr_issues_found": 0,' and '"types_pipeline_run": [],' in text
    project.kpis["x"] = math.nan
    assert project.get_kpis().splitlines()[-2] == '  "x": NaN'


def test_kpis_dataframe():
    project = Project("P", 1)
    frame = project.get_kpis_dataframe()
    assert frame.empty and list(frame.columns) == []
    keys = ["pipeline_id", "nr_issues_found", "nr_issues_tested", "diff_priv_unpriv_due_mislabel"]
    project.kpis["data_pipeline_kpis"] += [dict.fromkeys(keys, 1), dict.fromkeys(keys, 2)]
    project.kpis["debias_pipeline_kpis"] += [{"pipeline_id": 3, "nr_issues_tested": 5, "nr_issues_found": 4,
                                             "diff_priv_unpriv_due_mislabel": 0, "extra": 9}]
    frame = project.get_kpis_dataframe()
    assert list(frame.index) == [0, 1, 2] and list(frame.columns) == keys + ["extra"]
    assert frame["pipeline_id"].tolist() == [1, 2, 3] and frame["nr_issues_found"].tolist() == [1, 2, 4]
    assert pd.isna(frame["extra"][0]) and frame["extra"][2] == 9


def test_the_quickstart_runs_into_the_default_project(stored, fresh_python):
    import pathlib

    script = pathlib.Path(__file__).parents[1] / "examples" / "quickstart.py"
    # Run as a user who shows the library's log: what it logs is meant to be read (the repair's
    # warning once named each of 77 segments in one line of 4,265 characters).
    run = fresh_python(f"""
        import logging, runpy, warnings
        logging.basicConfig(level=logging.WARNING, format="%(message)s")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            runpy.run_path({str(script)!r}, run_name="__main__")
        print("Python warnings:", [f"{{w.category.__name__}}: {{w.message}}" for w in caught
                                   if not str(w.message).startswith({SKLEARN_FILTER_RACE!r})])
    """)
    out = run.stdout
    assert out.endswith("\nPython warnings: []\n"), out[out.rfind("Python warnings:"):]
    warned = [line for line in run.stderr.splitlines() if line.strip()]
    assert warned and max(map(len, warned)) <= 300, max(warned, key=len)
    assert "Project Default Project: 1 runs (data pipeline, debias pipeline, " in out
    assert ", 4 stored pipelines" in out
    rows = stored("SELECT p.name, r.name FROM pipeline p JOIN project r ON p.project_id = r.id ORDER BY p.id")
    assert len(rows) == 4 and {project for _, project in rows} == {"Default Project"}
    assert rows[0][0] == "Quickstart" and "Debiased" in [name for name, _ in rows]
    kpis = json.loads(stored("SELECT kpis FROM project")[0][0])
    assert kpis["nr_pipelines_run"] == 1 and len(kpis["data_pipeline_kpis"]) == 1
    assert len(kpis["debias_pipeline_kpis"]) == 1
