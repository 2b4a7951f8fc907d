"""What a project's KPI update stores: the dictionary the handle was given and keys set by hand,
values with the types the user gave them (in this process and the next), and one transaction
with whatever its handlers do."""
import copy
import json
import math
import pickle

import pytest
from public_surface import BASELINE_KPIS, DATA_RECORD_KEYS, MEASURED_KPIS

from zorv_core import project as project_module
from zorv_core.db import events
from zorv_core.db.events import Events
from zorv_core.db.models import Config, ProjectRecord, get_session
from zorv_core.project import Project, get_all_projects, get_current_project, set_current_project


def row_kpis(project):
    with get_session() as session:
        return session.get(ProjectRecord, project.id).kpis


def typed(value):
    """`value` with each float and text tagged with its type, so NaN compares and "nan" differs."""
    if isinstance(value, dict):
        return {key: typed(item) for key, item in value.items()}
    if isinstance(value, list):
        return [typed(item) for item in value]
    return [type(value).__name__, repr(value)]


def test_the_given_kpis_and_keys_set_by_hand_reach_the_row(db, fresh_python):
    source = get_current_project()
    source.update_kpis(nr_pipelines_run=3, types_pipeline_run=["data pipeline"])
    copy = Project("copy", kpis=json.loads(source.get_kpis()))
    copy.kpis["note"] = "first"
    copy.update_kpis(nr_pipelines_run=1)
    stored = row_kpis(copy)
    assert (stored["nr_pipelines_run"], stored["types_pipeline_run"], stored["note"]) == (4, ["data pipeline"], "first")
    # Another process reports meanwhile; then a key is changed by hand here: both are kept.
    fresh_python("""
        from zorv_core.project import get_current_project
        get_current_project().update_kpis(nr_pipelines_run=2, types_pipeline_run=["theirs"])
    """)
    copy.kpis["note"] = "second"
    copy.update_kpis(nr_issues_found=1)
    stored = row_kpis(copy)
    assert (stored["nr_pipelines_run"], stored["nr_issues_found"], stored["note"]) == (6, 1, "second")
    assert sorted(stored["types_pipeline_run"]) == ["data pipeline", "theirs"]
    assert copy.kpis == stored


VALUES = {
    "text nan": "nan", "text inf": "inf", "text -inf": "-inf",
    "float nan": math.nan, "float inf": math.inf, "float -inf": -math.inf,
    "nested list": [math.nan, 0.5, "nan"], "nested dict": {"a": "inf", "b": [-math.inf, "-inf"]},
    "near texts": ["NaN", "nan ", "Infinity", "\\u006ean"],
}


def test_users_values_keep_their_types_in_this_process_and_the_next(db, fresh_python):
    project = Project("typed")
    # A data run's record holds every KPI the project keeps as its baseline.
    record = {"pipeline_id": 1, "pipeline_name": "nan", **dict.fromkeys(BASELINE_KPIS, 0),
              "diff_priv_unpriv_due_mislabel": 1.0, **VALUES}
    project.kpis.update(VALUES)
    project.update_kpis(data_pipeline_kpis=record, types_pipeline_run=["nan"])
    project.update_kpis(nr_pipelines_run=1)  # reads the row back
    expected = typed(VALUES)
    assert typed({key: project.kpis[key] for key in VALUES}) == expected
    [run] = project.kpis["data_pipeline_kpis"]
    assert typed({key: run[key] for key in VALUES}) == expected
    assert (run["pipeline_name"], project.kpis["types_pipeline_run"]) == ("nan", ["nan"])
    # Another process reads the row and updates it; this one reads its update.
    out = fresh_python(f"""
        import json
        from zorv_core.project import get_current_project
        from test_project_kpi_store import typed
        project = get_current_project()
        keys = {list(VALUES)!r}
        seen = [typed({{key: project.kpis[key] for key in keys}}),
                typed({{key: project.kpis["data_pipeline_kpis"][0][key] for key in keys}})]
        project.update_kpis(nr_pipelines_run=1)
        print(json.dumps(seen))
    """, env={"PYTHONPATH": f"{__import__('os').path.dirname(__file__)}:{__import__('os').environ.get('PYTHONPATH', '')}"})
    assert json.loads(out.stdout) == [expected, expected]
    project.update_kpis()
    assert project.kpis["nr_pipelines_run"] == 2 and typed({key: project.kpis[key] for key in VALUES}) == expected


@pytest.fixture
def failing_handler(monkeypatch):
    """`failing_handler(work)`: the KPI update's event runs `work()` before the storing handler,
    then raises."""
    registry = {event: list(found) for event, found in events.EVENT_HANDLERS.items()}
    monkeypatch.setattr(events, "EVENT_HANDLERS", registry)

    def install(work):
        def handler(project, kpis):
            work()
            raise RuntimeError("handler failed")
        registry[Events.PROJECT_KPIS_UPDATED].insert(0, handler)
    return install


def forget_current_project():
    """No current project, in the database or the process: looking it up makes the default one,
    which is not there either."""
    with get_session() as session:
        session.query(ProjectRecord).filter_by(name="Default Project").one().name = "Renamed"
        Config.set_current_project_id(session, None)
    project_module.__dict__["__current_project"] = None


@pytest.mark.parametrize("forget, work", [
    (False, lambda other: set_current_project(other)),
    (True, lambda other: project_module.get_current_project()),
    (True, lambda other: ProjectRecord.get_default_project(get_session())),
], ids=["set current project", "current project looked up", "default project made"])
def test_a_kpi_update_that_fails_in_a_handler_leaves_every_row_as_it_was(db, stored, failing_handler, forget, work):
    project = Project("Mine", kpis={"nr_pipelines_run": 1})
    other = Project("Other")
    set_current_project(project)
    if forget:
        forget_current_project()
    slot = project_module.__dict__["__current_project"]
    before = stored("SELECT id, name, kpis FROM project ORDER BY id"), stored("SELECT key, value FROM config")
    failing_handler(lambda: work(other))
    with pytest.raises(RuntimeError, match="handler failed"):
        project.update_kpis(nr_pipelines_run=5)
    after = stored("SELECT id, name, kpis FROM project ORDER BY id"), stored("SELECT key, value FROM config")
    assert after == before and project_module.__dict__["__current_project"] is slot
    assert project.kpis["nr_pipelines_run"] == 6  # the handle's map keeps the change, as before


def test_the_dashboard_tree_of_a_project_holds_its_non_finite_kpis_as_texts(db):
    from zorv_core.saas.serialize import create_object_tree

    project = Project("typed", kpis={"mine": [math.nan, "nan", -math.inf]})
    project.update_kpis()
    with get_session() as session:
        tree = create_object_tree(session.get(ProjectRecord, project.id))
    # Strict JSON, as the dashboard reads it; the user's text and the float both read "nan" there.
    assert json.loads(json.dumps(tree, allow_nan=False))["project"][str(project.id)]["kpis"]["mine"] == [
        "nan", "nan", "-inf"]


def run_record(number, **values):
    """A data run's record with every field, as the KPI step makes it: each measured KPI a value of
    its own, the decreases 0."""
    return {**dict.fromkeys(DATA_RECORD_KEYS, 0), "pipeline_id": number, "pipeline_name": f"Run {number}",
            **{name: 10.0 + place for place, name in enumerate(MEASURED_KPIS)}, **values}


@pytest.fixture
def reads(monkeypatch):
    """The texts of stored KPI maps (or of their parts) parsed, and the dicts deep-copied, while
    the test runs."""
    from zorv_core.db import serializer

    seen = {"parsed": [], "copied": 0}
    parse = serializer.json_deserializer

    def parsed(text):
        seen["parsed"].append(text)
        return parse(text)

    copy_dict = copy._deepcopy_dispatch[dict]

    def copied(*args):
        seen["copied"] += 1
        return copy_dict(*args)

    monkeypatch.setattr(serializer, "json_deserializer", parsed)
    monkeypatch.setitem(copy._deepcopy_dispatch, dict, copied)
    return seen


def test_an_update_reads_only_what_others_stored_since(db, reads):
    mine = Project("Mine")
    for number in range(1, 41):
        mine.update_kpis(nr_pipelines_run=1, data_pipeline_kpis=run_record(number))
    reads["parsed"].clear()
    mine.update_kpis(nr_pipelines_run=1, data_pipeline_kpis=run_record(41))
    # Nobody else stored: nothing is parsed or copied.
    assert reads == {"parsed": [], "copied": 0}
    # Another handle appends a run (one not-a-number KPI in it); this one reads that run alone.
    [theirs] = [project for project in get_all_projects() if project.id == mine.id]
    theirs.update_kpis(nr_pipelines_run=1, data_pipeline_kpis=run_record(42, percentage_fn_unprivileged=math.nan))
    reads["parsed"].clear()
    mine.update_kpis(nr_issues_found=1)
    assert reads["copied"] == 0 and not any("Run 41" in text for text in reads["parsed"])
    assert mine.kpis["nr_pipelines_run"] == 42 and mine.kpis["nr_issues_found"] == 1
    assert [run["pipeline_id"] for run in mine.kpis["data_pipeline_kpis"]] == list(range(1, 43))
    assert typed(mine.kpis["data_pipeline_kpis"][-1]) == typed(run_record(42, percentage_fn_unprivileged=math.nan))
    assert typed(row_kpis(mine)) == typed(mine.kpis)


# How a handle's own map is changed by hand between its reports, while another handle reports
# (and sets `wide` by hand): the key the handle changed keeps its value (as stored by this
# handle's next report), the rest comes from the row, and a key taken out comes back from it.
WIDE = 2**70
HAND_CHANGES = {
    "an earlier run edited in place": ("data_pipeline_kpis", lambda kpis: kpis["data_pipeline_kpis"][0].update(
        pipeline_name="Edited")),
    "a run taken out": ("data_pipeline_kpis", lambda kpis: kpis["data_pipeline_kpis"].pop()),
    "a count set to the same number as a float": ("nr_issues_tested", lambda kpis: kpis.update(nr_issues_tested=0.0)),
    "a baseline KPI set": ("percentage_fn_privileged", lambda kpis: kpis.update(percentage_fn_privileged=42.0)),
    # The same hash() and bit length as the value agreed.
    "an integer wider than 64 bits changed": ("wide", lambda kpis: kpis.update(wide=WIDE + 2**61 - 1)),
    "a key taken out": ("percentage_fn_privileged", lambda kpis: kpis.pop("percentage_fn_privileged")),
}

# How the handle reaches its next report: itself, or a copy; `True` where it reads only what the
# other handle stored (a copy that went through pickle reads the row whole once).
TRAVELS = {
    "itself": (lambda project: project, True),
    "copy.copy": (copy.copy, True),
    "copy.deepcopy": (copy.deepcopy, False),
    "pickle": (lambda project: pickle.loads(pickle.dumps(project)), False),
}


def mine_and_theirs_reported():
    """A handle that reported once, and another handle of its row that reported after it and
    set `wide` by hand. Gives both."""
    mine = Project("Mine", kpis={"wide": WIDE})
    mine.update_kpis(nr_pipelines_run=1, data_pipeline_kpis=run_record(1), types_pipeline_run=["data pipeline"])
    [theirs] = [project for project in get_all_projects() if project.id == mine.id]
    theirs.kpis["wide"] = WIDE + 1
    theirs.update_kpis(nr_pipelines_run=1, nr_issues_found=2, data_pipeline_kpis=run_record(2),
                       types_pipeline_run=["theirs"])
    return mine, theirs


def expected_after_change(theirs, mine, key):
    """The row as the other handle left it, with the handle's changed `key` and its report of one
    issue found."""
    expected = copy.deepcopy(theirs.kpis)
    if key in mine.kpis:
        expected[key] = copy.deepcopy(mine.kpis[key])
    expected["nr_issues_found"] += 1
    return expected


@pytest.mark.parametrize("travel", list(TRAVELS))
@pytest.mark.parametrize("change", list(HAND_CHANGES))
def test_what_a_handle_changed_by_hand_stays_and_the_rest_follows_the_row(db, reads, change, travel):
    mine, theirs = mine_and_theirs_reported()
    key, alter = HAND_CHANGES[change]
    alter(mine.kpis)
    expected = expected_after_change(theirs, mine, key)
    moved, reads_only_theirs = TRAVELS[travel]
    mine = moved(mine)
    reads["parsed"].clear()
    mine.update_kpis(nr_issues_found=1)
    if reads_only_theirs:
        # Only what the other handle stored is read: never the run both had.
        assert not any("Run 1" in text for text in reads["parsed"])
    assert typed(mine.kpis) == typed(expected)
    assert typed(row_kpis(mine)) == typed(mine.kpis)


def test_a_pickled_handle_keeps_its_changes_in_another_process_and_takes_the_rest(db, fresh_python, tmp_path):
    mine, theirs = mine_and_theirs_reported()
    mine.kpis["percentage_fn_privileged"] = 42.0
    mine.kpis["wide"] = WIDE + 2**61 - 1
    expected = expected_after_change(theirs, mine, "percentage_fn_privileged")
    expected["wide"] = mine.kpis["wide"]
    (tmp_path / "mine.pickle").write_bytes(pickle.dumps(mine))
    # Another interpreter, whose texts hash otherwise: the texts this handle did not change (the
    # runs, the tags) are still seen as unchanged, and taken from the row.
    fresh_python(f"""
        import pickle
        with open({str(tmp_path / "mine.pickle")!r}, "rb") as file:
            pickle.load(file).update_kpis(nr_issues_found=1)
    """)
    assert typed(row_kpis(mine)) == typed(expected)


@pytest.mark.parametrize("theirs_first", [False, True], ids=["nobody stored since", "another handle stored since"])
def test_a_key_taken_out_by_hand_comes_back_from_the_row(db, theirs_first):
    mine = Project("Mine")
    mine.update_kpis(nr_pipelines_run=1, types_pipeline_run=["data pipeline"])
    if theirs_first:
        [theirs] = [project for project in get_all_projects() if project.id == mine.id]
        theirs.update_kpis(nr_pipelines_run=1)
    # Both are read by the next report.
    del mine.kpis["nr_pipelines_run"], mine.kpis["types_pipeline_run"]
    mine.update_kpis(nr_pipelines_run=1)
    assert (mine.kpis["nr_pipelines_run"], mine.kpis["types_pipeline_run"]) == (2 + theirs_first, ["data pipeline"])
    assert row_kpis(mine) == mine.kpis
