import datetime
import json
import math
import re
import sqlite3
import threading
import types

import pytest
import sqlalchemy

from conftest import run_together
from zorv_core.db import models
from zorv_core.db.models import Config, ProjectRecord, SchemaVersion, User


def write(path, *statements):
    con = sqlite3.connect(path)
    with con:
        for statement in statements:
            con.execute(statement)
    con.close()


def test_records_are_built_from_their_column_and_link_names(session):
    assert set(models.Base.metadata.tables) == {
        "schema_version", "config", "user", "project", "pipeline", "datasetloader", "metrics", "biasparams",
        "datasetrecord"}
    project = ProjectRecord(name="p", kpis={"a": 1})
    assert project.id is None and project.created_date is None and project.owner is None
    with pytest.raises(TypeError, match="'colour' is an invalid keyword argument for ProjectRecord"):
        ProjectRecord(colour="red")
    assert (Config.CURRENT_PROJECT, Config.UUID, ProjectRecord.DEFAULT_NAME) == (
        "current-project", "uuid", "Default Project")


def test_config_get_and_set(db, session, stored):
    assert Config.get(session, "absent") is None
    Config.set(session, "dashboard.server", None)
    assert stored("SELECT value FROM config WHERE key = 'dashboard.server'") == [("null",)]
    assert Config.get(session, "dashboard.server") is None
    Config.set(session, "dashboard.server", "https://a.example")
    Config.set(session, "dashboard.server", {"host": "b", "port": 1})
    assert stored("SELECT value FROM config WHERE key = 'dashboard.server'") == [('{"host": "b", "port": 1}',)]
    assert Config.get(session, "dashboard.server") == {"host": "b", "port": 1}


def test_current_project_id(db, session, stored):
    assert Config.get_current_project_id(session) is None
    Config.set_current_project_id(session, 3)
    assert Config.get_current_project_id(session) == 3
    Config.set_current_project_id(session, 4)
    assert stored("SELECT key, value, typeof(value) FROM config WHERE key = 'current-project'") == [
        ("current-project", "4", "text")]
    assert Config.get(session, Config.CURRENT_PROJECT) == 4
    Config.set(session, Config.CURRENT_PROJECT, None)
    assert Config.get_current_project_id(session) is None


@pytest.mark.parametrize("value", [
    2.0, -0.0, 0.30000000000000004, 1e-300, 10**400, -(10**400), 2**63, 2**63 - 1, 7, True, "2.0", "12", None,
    [2.0, 10**400], {"a": 2.0},
])
def test_bare_values_read_back_as_they_were_set(db, session, stored, value):
    # A JSON column keeps the text it is given: numbers are not turned into SQLite's own.
    Config.set(session, "a", value)
    session.expire_all()
    back = Config.get(session, "a")
    assert back == value and type(back) is type(value)
    if isinstance(value, float):
        assert math.copysign(1, back) == math.copysign(1, value)
    assert stored("SELECT typeof(value) FROM config WHERE key = 'a'") == [("text",)]


@pytest.mark.parametrize("old, new", [
    (2, 2.0), (2.0, 2), (1, True), (0.0, -0.0), ([1, 2], [1.0, 2]), ({"a": 1, "b": 2}, {"b": 2, "a": 1}),
    ({"a": [1]}, {"a": [True]}),
])
def test_a_value_equal_to_the_stored_one_but_stored_differently_is_written(db, session, stored, old, new):
    Config.set(session, "a", old)
    Config.set(session, "a", new)
    session.expire_all()
    assert stored("SELECT value FROM config WHERE key = 'a'") == [(json.dumps(new),)]
    assert json.dumps(Config.get(session, "a")) == json.dumps(new)


def test_config_display_masks_a_stored_token_completely(session):
    assert str(Config(key="current-project", value=3)) == "<ZORV:Config current-project=3>"
    assert str(Config(key="dashboard.server", value=None)) == "<ZORV:Config dashboard.server=None>"
    assert str(Config(key="x", value={"a": [1]})) == "<ZORV:Config x={'a': [1]}>"
    masked = {str(Config(key="dashboard.token", value=token)) for token in ("t", "a-much-longer-secret-token", 12)}
    assert masked == {"<ZORV:Config dashboard.token=********>"}
    assert str(Config(key="dashboard.token", value=None)) == "<ZORV:Config dashboard.token=None>"
    legacy = Config(key="dashboard.token", value="secret-token")
    assert "secret-token" not in str(legacy) + repr(legacy)


def test_the_demo_user_is_found_or_made_once(db, session, stored):
    write(db, "DELETE FROM project", "DELETE FROM user")
    user = User.get_current_user(session)
    assert stored("SELECT id, username, password, full_name, is_active, roles FROM user") == [
        (user.id, "demo", None, None, 1, None)]
    assert User.get_current_user(session) is user and user.is_active is True
    assert repr(user) == f'<User [{user.id}] demo "None">'
    assert user.__json__() == ["id", "username", "full_name", "is_active", "roles"]
    assert user.identity == user.id


def test_user_lookups(db, session):
    demo = User.get_current_user(session)
    session.add(User(username="ann", full_name="Ann Lee", roles="admin,viewer", password="pw"))
    session.commit()
    assert User.lookup("ann").full_name == "Ann Lee" and User.lookup("nobody") is None
    assert User.identify(demo.id).username == "demo" and User.identify(999) is None
    ann = User.lookup("ann")
    assert repr(ann) == f'<User [{ann.id}] ann "Ann Lee">' and "pw" not in repr(ann)
    session.add(User(username="ann"))
    session.commit()
    with pytest.raises(sqlalchemy.exc.MultipleResultsFound):
        User.lookup("ann")


@pytest.mark.parametrize("roles, names", [("admin,viewer", ["admin", "viewer"]), (" a, b ", [" a", " b "]),
                                          ("", [""]), (None, [])])
def test_rolenames(roles, names):
    assert User(roles=roles).rolenames == names


def test_two_demo_users_are_an_error_that_creates_nothing(db, session, stored):
    write(db, "INSERT INTO user (username) VALUES ('demo')")
    before = stored("SELECT * FROM project"), stored("SELECT * FROM user")
    with pytest.raises(sqlalchemy.exc.MultipleResultsFound):
        User.get_current_user(session)
    with pytest.raises(sqlalchemy.exc.MultipleResultsFound):
        ProjectRecord.get_default_project(session)
    assert (stored("SELECT * FROM project"), stored("SELECT * FROM user")) == before


def test_the_default_project_is_found_or_made_with_its_user(db, session, stored):
    write(db, "DELETE FROM project", "DELETE FROM user")
    before = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    project = ProjectRecord.get_default_project(session)
    after = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    assert (project.name, project.owner.username, project.kpis) == ("Default Project", "demo", {})
    assert (project.end_date, project.initial_pipeline_id, project.final_pipeline_id) == (None, None, None)
    assert before <= project.created_date <= after
    assert stored("SELECT name, owner_id, kpis FROM project") == [("Default Project", project.owner.id, "{}")]
    assert ProjectRecord.get_default_project(session) is project
    assert project.owner.projects == [project]
    assert project.__json__() == ["id", "name", "owner_id", "created_date", "end_date", "owner"]


def test_a_default_project_without_the_demo_owner_is_not_the_default(db, session, stored):
    write(db, "DELETE FROM project", "INSERT INTO project (name) VALUES ('Default Project')")
    project = ProjectRecord.get_default_project(session)
    assert project.owner.username == "demo"
    assert stored("SELECT name, owner_id FROM project ORDER BY id") == [
        ("Default Project", None), ("Default Project", project.owner.id)]


def test_to_db_builds_a_record_outside_the_session(db, session, stored):
    write(db, "DELETE FROM project", "DELETE FROM user")
    record = ProjectRecord.to_db(session, types.SimpleNamespace(name="Churn"))
    assert (record.id, record.name, record.owner.username) == (None, "Churn", "demo")
    assert record not in session and not session.new
    # The missing user was committed; the project was not.
    assert stored("SELECT username FROM user") == [("demo",)] and stored("SELECT * FROM project") == []
    session.add(record)
    session.commit()
    assert stored("SELECT name, owner_id, kpis FROM project") == [("Churn", record.owner_id, "{}")]
    unnamed = ProjectRecord.to_db(session, types.SimpleNamespace(name=None))
    assert unnamed.name is None and unnamed not in session


def test_schema_version_display():
    assert repr(SchemaVersion(version=5)) == "<ZORV:Schema version 5>"


# ---- rows made on first use, by two writers at once --------------------------------------------

@pytest.fixture
def first_reads_meet(db):
    """`first_reads_meet(table, call)`: runs `call(session)` in two threads, each in its own
    session, and holds each thread after its first read of `table` until the other has made its
    own: both have found nothing before either writes. Returns the results and the errors."""
    engine = models.get_engine()
    models.get_session()

    def run(table, call):
        pattern = re.compile(rf"\bFROM {table}\b")
        barrier = threading.Barrier(2, timeout=60)
        workers, met = set(), set()

        def hold_first_read(conn, cursor, statement, *rest):
            me = threading.get_ident()
            if me in workers and me not in met and pattern.search(statement):
                met.add(me)
                barrier.wait()

        def work():
            workers.add(threading.get_ident())
            with models.get_session() as session:
                return call(session)

        sqlalchemy.event.listen(engine, "after_cursor_execute", hold_first_read)
        try:
            results, errors = run_together(2, work)
        finally:
            sqlalchemy.event.remove(engine, "after_cursor_execute", hold_first_read)
        return results, errors

    return run


@pytest.mark.parametrize("setup, table, call, rows", [
    # The user 'demo' of a database upgraded from an older schema.
    (["DELETE FROM project", "DELETE FROM user"], "user", lambda s: User.get_current_user(s).id,
     "SELECT username FROM user"),
    # Its default project.
    (["DELETE FROM project"], "project", lambda s: ProjectRecord.get_default_project(s).id,
     "SELECT name FROM project"),
    # The current project's entry.
    ([], "config", lambda s: Config.set_current_project_id(s, 1), "SELECT key FROM config WHERE key != 'uuid'"),
    # Any setting.
    ([], "config", lambda s: Config.set(s, "dashboard.server", "https://a.example"),
     "SELECT key FROM config WHERE key != 'uuid'"),
])
def test_two_first_uses_at_once_make_one_row(db, stored, first_reads_meet, setup, table, call, rows):
    write(db, *setup)
    results, errors = first_reads_meet(table, call)
    assert errors == []
    assert len(set(results)) == 1
    assert len(stored(rows)) == 1
