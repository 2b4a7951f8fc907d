import json
import os
import sqlite3
import stat
import threading

import pytest
import sqlalchemy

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
        ("sqlite:///{tmp}/a.db", {"check_same_thread": False}),
        ("sqlite+pysqlite:///{tmp}/a.db", {"check_same_thread": False}),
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
    barrier = threading.Barrier(8)
    sessions, errors = [], []

    def first_session():
        barrier.wait()
        try:
            sessions.append(models.get_session())
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=first_session) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == [] and len(calls) == 1
    assert len({id(session) for session in sessions}) == 8
    assert {session.get_bind() for session in sessions} == {models._engine}
    assert sqlite3.connect(db).execute("SELECT * FROM schema_version").fetchall() == [(5,)]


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
        assert session.query(models.SchemaVersion).one().version == 5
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
