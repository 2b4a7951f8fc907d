import json
import os
import sqlite3
import stat
import threading

import pytest
import sqlalchemy

from conftest import fresh_text, reuse_freed_memory, run_together
from zorv_core.db import migrate, models, serializer


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_location_at_import_and_private_files_at_the_first_session(fresh_python, tmp_path):
    # A permissive umask would give 0755 and 0644; the folder and the file stay private.
    data_home = tmp_path / "missing" / "parents"
    proc = fresh_python(
        """
        import json, os
        os.umask(0)
        from zorv_core.db import models
        before = os.path.exists(models.SQLITE_DB_PATH)
        state = [models.USER_DATA_DIR, models.SQLITE_DB_PATH, models._dsn, models._engine, models._session]
        models.close_session()
        after_close = os.path.exists(models.SQLITE_DB_PATH)
        models.get_session()
        print(json.dumps([before, after_close, state, oct(os.stat(models.USER_DATA_DIR).st_mode & 0o777),
                          oct(os.stat(models.SQLITE_DB_PATH).st_mode & 0o777)]))
        """,
        env={"XDG_DATA_HOME": str(data_home)},
    )
    before, after_close, state, folder_mode, file_mode = json.loads(proc.stdout.splitlines()[-1])
    folder = str(data_home / "zorv_core")
    path = os.path.join(folder, "zorv.db")
    assert state == [folder, path, "sqlite:///" + path, None, None]
    assert state[2].startswith("sqlite:////")
    assert (before, after_close) == (False, False)
    assert (folder_mode, file_mode) == ("0o700", "0o600")


def test_an_existing_database_file_keeps_its_mode(db):
    db.touch()
    os.chmod(db, 0o640)
    models.get_session()
    assert mode(db) == 0o640


def test_set_dsn_counts_only_before_the_engine_exists(db, tmp_path):
    other = tmp_path / "other.db"
    assert models.set_dsn(f"sqlite:///{other}") is None
    assert models._dsn == f"sqlite:///{other}"
    models.get_session()
    assert other.exists() and not db.exists()
    models.set_dsn(f"sqlite:///{db}")
    with models.get_session() as session:
        session.query(models.SchemaVersion).one()
    assert models.get_engine().url.database == str(other) and not db.exists()


@pytest.mark.parametrize(
    "dsn, connect_args",
    [
        ("sqlite:///{tmp}/a.db", {"check_same_thread": False, "timeout": 30}),
        ("sqlite+pysqlite:///{tmp}/a.db", {"check_same_thread": False, "timeout": 30}),
        ("postgresql://user@localhost/zorv", None),
    ],
)
def test_engine_arguments(db, tmp_path, monkeypatch, dsn, connect_args):
    calls = []
    real = sqlalchemy.create_engine

    def recording(url, **kwargs):
        calls.append((url, kwargs))
        return real("sqlite://", **kwargs)

    monkeypatch.setattr(sqlalchemy, "create_engine", recording)
    models.set_dsn(dsn.format(tmp=tmp_path))
    engine = models.get_engine()
    assert models.get_engine() is engine and models._engine is engine
    [(url, kwargs)] = calls
    assert url == dsn.format(tmp=tmp_path)
    assert kwargs.pop("json_serializer") is serializer.json_serializer
    assert kwargs == ({} if connect_args is None else {"connect_args": connect_args})
    assert models._session is None and not os.path.exists(tmp_path / "a.db")


def test_an_engine_error_stores_nothing_and_the_next_call_tries_again(db):
    models.set_dsn("nonsense-without-scheme")
    with pytest.raises(sqlalchemy.exc.ArgumentError):
        models.get_session()
    assert models._engine is None and models._session is None
    models.set_dsn(f"sqlite:///{db}")
    models.get_session()
    assert db.exists()


def test_close_session_before_the_first_session_does_nothing(db):
    assert models.close_session() is None
    assert models._engine is None and models._session is None and not db.exists()


def test_one_session_per_thread(db):
    first = models.get_session()
    assert models.get_session() is first
    found = []
    worker = threading.Thread(target=lambda: found.extend([models.get_session(), models.get_session()]))
    worker.start()
    worker.join()
    assert found[0] is found[1] and found[0] is not first
    models.close_session()
    assert models.get_session() is first


def test_first_sessions_of_many_threads_make_one_engine_and_one_migration(db, monkeypatch):
    calls = []
    real = migrate.migrate

    def counting(engine, registry):
        calls.append(threading.get_ident())
        real(engine, registry)

    monkeypatch.setattr(migrate, "migrate", counting)
    sessions, errors = run_together(8, models.get_session)
    assert errors == [] and len(calls) == 1
    assert len({id(session) for session in sessions}) == 8
    assert {session.get_bind() for session in sessions} == {models._engine}
    assert sqlite3.connect(db).execute("SELECT * FROM schema_version").fetchall() == [(6,)]


def test_a_failed_migration_is_tried_again_by_the_next_request(db, monkeypatch):
    real = migrate.migrate
    calls = []

    def failing_once(engine, registry):
        calls.append(engine)
        if len(calls) == 1:
            raise RuntimeError("disk on fire")
        real(engine, registry)

    monkeypatch.setattr(migrate, "migrate", failing_once)
    with pytest.raises(RuntimeError, match="disk on fire"):
        models.get_session()
    engine = models._engine
    assert engine is not None and models._session is None
    with models.get_session() as session:
        assert session.query(models.SchemaVersion).one().version == 6
    assert calls == [engine, engine]
    models.get_session()
    assert len(calls) == 2


def test_leaving_a_context_discards_what_was_not_committed(db):
    with models.get_session() as session:
        models.Config.set(session, "kept", 1)
        session.add(models.Config(key="lost", value=2))
        session.flush()
    with models.get_session() as session:
        outer = session.get(models.Config, "kept")
        outer.value = 3
        with models.get_session() as inner:
            assert inner is session
        # Leaving the inner context closed the one session of the thread.
        assert outer not in session
    with models.get_session() as session:
        assert [(row.key, row.value) for row in session.query(models.Config).filter_by(key="kept")] == [("kept", 1)]
        assert session.get(models.Config, "lost") is None


def test_a_session_works_from_another_thread(db):
    session = models.get_session()
    with session:
        models.Config.set(session, "main", 1)
        result = []
        worker = threading.Thread(target=lambda: result.append(models.Config.get(session, "main")))
        worker.start()
        worker.join()
        assert result == [1]


# ---- the data folder and its database file --------------------------------------------------

OTHER_UID = 54321


def link_folder(db, monkeypatch):
    """The data folder is a link to a private folder elsewhere."""
    real = db.parent.parent / "real"
    real.mkdir(mode=0o700)
    link = db.parent.parent / "link"
    link.symlink_to(real)
    monkeypatch.setattr(models, "USER_DATA_DIR", str(link))
    monkeypatch.setattr(models, "_dsn", f"sqlite:///{link / 'zorv.db'}")
    return real / "zorv.db"


def dangling_file_link(db, monkeypatch):
    """The database file is a link to a file that does not exist yet."""
    target = db.parent.parent / "elsewhere.db"
    db.symlink_to(target)
    return target


def file_of(mode=0o600, uid=None):
    def make(db, monkeypatch):
        db.touch()
        os.chmod(db, mode)
        if uid is not None:
            os.chown(db, uid, -1)
    return make


def folder_of(mode=0o700, uid=None):
    def make(db, monkeypatch):
        os.chmod(db.parent, mode)
        if uid is not None:
            os.chown(db.parent, uid, -1)
    return make


@pytest.mark.parametrize("make, entry, why, remedy", [
    (folder_of(mode=0o777), "data folder", "can be written by other users", "chmod 700 {folder}"),
    (folder_of(mode=0o770), "data folder", "can be written by other users", "chmod 700 {folder}"),
    (folder_of(uid=OTHER_UID), "data folder", f"belongs to another user (uid {OTHER_UID})", "Move it away"),
    (link_folder, "data folder", "is a symbolic link", "mkdir -m 700 {folder}"),
    (dangling_file_link, "database file", "is a symbolic link", "rm {file}"),
    (file_of(uid=OTHER_UID), "database file", f"belongs to another user (uid {OTHER_UID})", "Move it away"),
    (file_of(mode=0o622), "database file", "can be written by other users", "chmod 600 {file}"),
])
def test_a_data_folder_or_database_file_that_others_control_is_refused(db, monkeypatch, make, entry, why, remedy):
    made = make(db, monkeypatch)
    folder, file = models.USER_DATA_DIR, os.path.join(models.USER_DATA_DIR, "zorv.db")
    subject = folder if entry == "data folder" else file
    with pytest.raises(PermissionError) as refused:
        models.get_session()
    text = str(refused.value)
    assert text.startswith(f"The {entry} {subject} {why}.")
    assert remedy.format(folder=folder, file=file) in text and "set_dsn(" in text
    # Nothing was made through a link, and no session was handed out.
    assert made is None or not made.exists()
    assert models._session is None


def test_a_refused_data_folder_is_used_once_it_is_private(db):
    os.chmod(db.parent, 0o777)
    with pytest.raises(PermissionError):
        models.get_session()
    os.chmod(db.parent, 0o700)
    with models.get_session() as session:
        assert session.query(models.SchemaVersion).one().version == migrate.LATEST_SCHEMA_VERSION
    assert mode(db) == 0o600


def test_a_database_the_caller_chose_elsewhere_is_not_judged(db, tmp_path):
    # The caller chose the place: a shared folder is the caller's decision. A new file is still
    # made private.
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o777)
    models.set_dsn(f"sqlite:///{shared / 'team.db'}")
    models.get_session()
    assert mode(shared / "team.db") == 0o600 and not db.exists()


def test_a_dangling_link_in_place_of_the_data_folder_does_not_break_the_import(fresh_python, tmp_path):
    (tmp_path / "zorv_core").symlink_to(tmp_path / "missing")
    proc = fresh_python(
        """
        from zorv_core.db import models
        try:
            models.get_session()
        except PermissionError as error:
            print(error)
        """,
        env={"XDG_DATA_HOME": str(tmp_path)},
    )
    assert f"The data folder {tmp_path / 'zorv_core'} is a symbolic link." in proc.stdout
    assert not (tmp_path / "missing").exists()


# ---- waiting for other writers ----------------------------------------------------------------

def test_writers_wait_30_seconds_for_the_lock(db):
    with models.get_session() as session:
        assert session.execute(sqlalchemy.text("PRAGMA busy_timeout")).scalar() == 30000


def test_a_lock_that_is_not_released_in_time_names_the_database_file(db):
    models.get_session()
    holder = sqlite3.connect(db, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    try:
        with models.get_session() as session:
            # The test does not wait the whole timeout.
            session.execute(sqlalchemy.text("PRAGMA busy_timeout = 50"))
            with pytest.raises(sqlalchemy.exc.OperationalError) as locked:
                models.Config.set(session, "new", 1)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert f"database is locked (database file {db})" in str(locked.value)
    assert isinstance(locked.value.orig, sqlite3.OperationalError)
    assert str(locked.value.orig) == "database is locked"


class EmptiesOnCompare:
    """Equal to any other of its kind; the first comparison empties the `targets` dicts."""

    targets = ()

    def __eq__(self, other):
        targets, type(self).targets = type(self).targets, ()
        for target in targets:
            target.clear()
        reuse_freed_memory()
        return isinstance(other, EmptiesOnCompare)

    __hash__ = object.__hash__


def test_json_values_emptied_while_they_are_compared_are_compared_as_they_were():
    # The items are held while they are compared: the texts after the emptying entry still
    # count, and differ.
    old = {"odd": EmptiesOnCompare(), "text": fresh_text("old")}
    new = {"odd": EmptiesOnCompare(), "text": fresh_text("new")}
    EmptiesOnCompare.targets = (old, new)
    assert models.JSONText().compare_values(old, new) is False
