import datetime
import sqlite3
import types

import pytest
import sqlalchemy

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
    # SQLite keeps a JSON number in a JSON column as a number.
    assert stored("SELECT key, CAST(value AS TEXT) FROM config WHERE key = 'current-project'") == [
        ("current-project", "4")]
    assert Config.get(session, Config.CURRENT_PROJECT) == 4
    Config.set(session, Config.CURRENT_PROJECT, None)
    assert Config.get_current_project_id(session) is None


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
