import grp
import json
import os
import pathlib
import pwd
import shutil
import sqlite3
import stat
import sys
import threading

import pytest
import sqlalchemy

from conftest import fresh_text, reuse_freed_memory, run_together
from public_surface import SCHEMA_VERSION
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
    assert sqlite3.connect(db).execute("SELECT * FROM schema_version").fetchall() == [(SCHEMA_VERSION,)]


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
        assert session.query(models.SchemaVersion).one().version == SCHEMA_VERSION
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


def folder_of(mode=0o700, uid=None, gid=None):
    def make(db, monkeypatch):
        os.chmod(db.parent, mode)
        os.chown(db.parent, -1 if uid is None else uid, -1 if gid is None else gid)
    return make


# A group with several members: writing that it allows is writing by other users.
SHARED_GID = grp.getgrnam("nogroup").gr_gid


@pytest.mark.parametrize("make, entry, why, remedy", [
    (folder_of(mode=0o777), "data folder", "can be written by other users", "chmod 700 {folder}"),
    (folder_of(mode=0o770, gid=SHARED_GID), "data folder", "can be written by other users", "chmod 700 {folder}"),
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


# ---- a linked data home, at every connection ----------------------------------------------------
#
# A data home reached through a link is judged by the folders the link leads to, at every
# connection of the process, not only at its first: what is changed there between two database
# sessions counts at the next one.

def data_home_link(tmp_path):
    """XDG_DATA_HOME a link: (the data folder as the module names it, the folder it leads to)."""
    real = tmp_path / "real-data-home"
    real.mkdir(mode=0o700)
    (tmp_path / "data-home").symlink_to(real)
    return tmp_path / "data-home" / "zorv_core", real / "zorv_core"


def home_link(tmp_path):
    """The home folder a link, the data home below it."""
    real = tmp_path / "real-home"
    (real / ".local" / "share").mkdir(mode=0o700, parents=True)
    (tmp_path / "home").symlink_to(real)
    return tmp_path / "home" / ".local" / "share" / "zorv_core", real / ".local" / "share" / "zorv_core"


def use_data_folder(monkeypatch, folder):
    monkeypatch.setattr(models, "USER_DATA_DIR", str(folder))
    monkeypatch.setattr(models, "SQLITE_DB_PATH", str(folder / "zorv.db"))
    monkeypatch.setattr(models, "_dsn", f"sqlite:///{folder / 'zorv.db'}")


def one_session():
    with models.get_session() as session:
        return session.query(models.SchemaVersion).one().version


@pytest.fixture(params=[data_home_link, home_link], ids=["XDG_DATA_HOME a link", "home a link"])
def linked(request, db, tmp_path, monkeypatch):
    """A data folder reached through a link, used for a first session: (its name, where it is)."""
    folder, real = request.param(tmp_path)
    use_data_folder(monkeypatch, folder)
    assert one_session() == migrate.LATEST_SCHEMA_VERSION
    assert mode(real) == 0o700 and mode(real / "zorv.db") == 0o600
    return folder, real


@pytest.mark.parametrize("opened", [0o777, 0o770], ids=["others", "a shared group"])
def test_a_linked_data_folder_opened_to_others_then_deleted_between_sessions(linked, caplog, opened):
    folder, real = linked
    os.chmod(real, opened)
    if opened == 0o770:
        os.chown(real, -1, SHARED_GID)
    with pytest.raises(PermissionError) as refused:
        one_session()
    assert str(refused.value).startswith(f"The data folder {folder} can be written by other users.")
    shutil.rmtree(real)
    with caplog.at_level("WARNING", logger="zorv_core.db.models"):
        assert one_session() == migrate.LATEST_SCHEMA_VERSION
    assert mode(real) == 0o700 and mode(real / "zorv.db") == 0o600
    [warning] = [r.getMessage() for r in caplog.records if r.name == "zorv_core.db.models"]
    assert warning.startswith(f"The database file {real / 'zorv.db'} was missing")
    assert one_session() == migrate.LATEST_SCHEMA_VERSION


def another_users(path, database):
    """Makes `path` (and the folders down to `database`) and the database file as another user's."""
    path.mkdir(mode=0o755)
    database.parent.mkdir(mode=0o755, exist_ok=True)
    sqlite3.connect(database).close()
    for made in [path, database.parent, database]:
        os.chown(made, OTHER_UID, OTHER_UID)


@pytest.mark.parametrize("swapped", ["data folder", "data home"])
def test_another_users_database_put_in_place_of_a_linked_one_is_refused(db, tmp_path, monkeypatch, swapped):
    # The link leads into a sticky shared folder; a cleaner removes what it led to, and another
    # user makes a folder and a database of their own there.
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    (shared / "data").mkdir(mode=0o700)
    (tmp_path / "data-home").symlink_to(shared / "data")
    folder = tmp_path / "data-home" / "zorv_core"
    use_data_folder(monkeypatch, folder)
    one_session()
    gone = shared / "data" / "zorv_core" if swapped == "data folder" else shared / "data"
    shutil.rmtree(gone)
    another_users(gone, shared / "data" / "zorv_core" / "zorv.db")
    theirs = (shared / "data" / "zorv_core" / "zorv.db").read_bytes()
    with pytest.raises(PermissionError) as refused:
        one_session()
    subject = (f"The data folder {folder}" if swapped == "data folder"
               else f"The folder {shared / 'data'} above the data folder {folder}")
    assert str(refused.value).startswith(f"{subject} belongs to another user (uid {OTHER_UID}).")
    assert (shared / "data" / "zorv_core" / "zorv.db").read_bytes() == theirs


def test_threads_opening_their_first_connections_together_are_each_checked(linked):
    folder, real = linked
    os.chmod(real, 0o777)
    results, errors = run_together(4, one_session)
    assert results == [] and len(errors) == 4
    assert all(isinstance(error, PermissionError) for error in errors)
    os.chmod(real, 0o700)
    assert run_together(4, one_session) == ([migrate.LATEST_SCHEMA_VERSION] * 4, [])


def test_errors_name_the_file_a_linked_data_home_led_to(linked):
    folder, real = linked
    # A failure of a statement on an open connection.
    locked = write_while_locked(real / "zorv.db")
    assert f"database is locked (database file {real / 'zorv.db'})" in str(locked.value)
    # A failure to open the file at all.
    os.remove(real / "zorv.db")
    (real / "zorv.db").mkdir(mode=0o700)
    with pytest.raises(sqlalchemy.exc.OperationalError) as unopened:
        one_session()
    assert f"unable to open database file (database file {real / 'zorv.db'})" in str(unopened.value)


@pytest.mark.parametrize("linked_folder", [False, True], ids=["plain", "through a link"])
def test_a_file_chosen_with_set_dsn_is_left_unjudged_at_every_connection(db, tmp_path, linked_folder):
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o777)
    if linked_folder:
        (tmp_path / "team").symlink_to(shared)
    chosen = (tmp_path / "team" if linked_folder else shared) / "team.db"
    models.set_dsn(f"sqlite:///{chosen}")
    for _ in range(2):
        assert one_session() == migrate.LATEST_SCHEMA_VERSION
    assert mode(shared / "team.db") == 0o600 and not db.exists()
    assert models.get_engine().url.database == str(chosen)


# ---- waiting for other writers ----------------------------------------------------------------

def test_writers_wait_30_seconds_for_the_lock(db):
    with models.get_session() as session:
        assert session.execute(sqlalchemy.text("PRAGMA busy_timeout")).scalar() == 30000


def write_while_locked(file):
    """The error of a write to the database while another connection holds the lock on `file`."""
    holder = sqlite3.connect(file, isolation_level=None)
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
    return locked


def test_a_lock_that_is_not_released_in_time_names_the_database_file(db):
    models.get_session()
    locked = write_while_locked(db)
    assert f"database is locked (database file {db})" in str(locked.value)
    assert isinstance(locked.value.orig, sqlite3.OperationalError)
    assert str(locked.value.orig) == "database is locked"


# ---- every folder from the root down, judged for an ordinary user ------------------------------
#
# The tests run as root, whom every owner check would accept. So the layouts are made here, with
# real owners and modes, and one child interpreter judges them all as an ordinary user: it
# imports the package and loads what a first session needs as root, then gives up root and asks
# for a session on each layout's data folder in turn.

# What each judging child does first: a fresh data folder of its own, and a first session as root.
JUDGE_PRELUDE = """
    import ctypes, json, os, sys, grp, pwd, stat, sqlite3, tempfile
    from zorv_core.db import models

    def fresh(folder):
        for name, value in [("USER_DATA_DIR", folder), ("SQLITE_DB_PATH", os.path.join(folder, "zorv.db")),
                            ("_dsn", "sqlite:///" + os.path.join(folder, "zorv.db")), ("_engine", None),
                            ("_session", None)]:
            setattr(models, name, value)

    fresh(os.path.join(tempfile.mkdtemp(), "zorv_core"))
    with models.get_session() as session:  # as root: every module a session needs is loaded
        session.query(models.SchemaVersion).all()
"""

JUDGE = JUDGE_PRELUDE + """
    user = pwd.getpwuid(int(os.environ["JUDGED_AS"]))
    os.setgroups([])
    os.setgid(user.pw_gid)
    os.setuid(user.pw_uid)
    os.umask(0o002)
    verdicts = {}
    for case, folder in json.loads(sys.stdin.read()).items():
        fresh(folder)
        try:
            with models.get_session() as session:
                session.query(models.SchemaVersion).one()
            made = os.path.realpath(os.path.join(folder, "zorv.db"))
            verdicts[case] = ["ok", made, oct(stat.S_IMODE(os.stat(made).st_mode))]
        except Exception as error:
            verdicts[case] = [type(error).__name__, str(error)]
        models._engine.dispose()
    print(json.dumps(verdicts))
"""


@pytest.fixture
def ordinary_user():
    """`daemon`, which on Debian is the only member of its own group: (uid, private gid)."""
    try:
        user = pwd.getpwnam("daemon")
    except KeyError:
        pytest.skip("no user 'daemon'")
    if grp.getgrgid(user.pw_gid).gr_mem or any(
            other.pw_gid == user.pw_gid and other.pw_uid != user.pw_uid for other in pwd.getpwall()):
        pytest.skip("the group of 'daemon' has other members here")
    return user.pw_uid, user.pw_gid


@pytest.fixture
def layouts():
    """A folder that an ordinary user can reach (/tmp, then a folder of root's, 0755)."""
    import shutil
    import tempfile

    base = tempfile.mkdtemp(prefix="zorv-layouts-", dir="/tmp")
    os.chmod(base, 0o755)
    yield pathlib.Path(base)
    shutil.rmtree(base, ignore_errors=True)


def judge(fresh_python, user, cases):
    """Each case's data folder asked for a session as `user`: ["ok", file, mode] or [error type, text]."""
    proc = fresh_python(JUDGE, input=json.dumps({k: str(v) for k, v in cases.items()}), env={"JUDGED_AS": str(user)})
    return json.loads(proc.stdout.splitlines()[-1])


def test_folders_above_the_data_folder_are_judged_from_the_root_down(fresh_python, layouts, ordinary_user):
    uid, private_gid = ordinary_user

    def folder(path, mode=0o700, owner=uid, group=private_gid):
        path.mkdir(parents=True, exist_ok=True)
        os.chmod(path, mode)
        os.chown(path, owner, group)
        return path

    def link(path, target):
        path.symlink_to(target)
        return path

    def database_file(path, mode, group):
        sqlite3.connect(path).close()
        os.chmod(path, mode)
        os.chown(path, uid, group)

    # Accepted: what users legitimately have.
    home = folder(layouts / "own" / "home")
    share = folder(folder(home / ".local") / "share")
    real = folder(layouts / "linked-data-home" / "real")
    linked_home = folder(layouts / "linked-data-home" / "home")
    link(folder(linked_home / ".local") / "share", real)
    link(layouts / "linked-home-root", folder(layouts / "homes" / "user"))
    legacy = folder(folder(layouts / "umask-002") / "zorv_core", 0o775)
    database_file(legacy / "zorv.db", 0o664, private_gid)
    sticky = folder(folder(layouts / "sticky", 0o1777, owner=0, group=0) / "user")
    # Refused: another user can swap a folder on the way.
    open_data_home = folder(layouts / "open-data-home", 0o777)
    other = folder(layouts / "other-user", 0o755, owner=OTHER_UID, group=OTHER_UID)
    link(folder(folder(layouts / "link-to-other" / "home") / ".local") / "share", folder(other / "data"))
    group_above = folder(layouts / "shared-group-above", 0o770, group=SHARED_GID)
    shared_data = folder(folder(layouts / "shared-group-data") / "zorv_core", 0o775, group=SHARED_GID)
    shared_file = folder(folder(layouts / "shared-group-file") / "zorv_core")
    database_file(shared_file / "zorv.db", 0o664, SHARED_GID)
    sticky_data = folder(folder(layouts / "sticky-data") / "zorv_core", 0o1777)

    verdicts = judge(fresh_python, uid, {
        "own folders": share / "zorv_core",
        "linked data home": linked_home / ".local" / "share" / "zorv_core",
        "linked home": layouts / "linked-home-root" / "zorv_core",
        "umask 002 of an earlier version": legacy,
        "sticky folder above": sticky / "zorv_core",
        "data home writable by all": open_data_home / "zorv_core",
        "link into another user's folder": layouts / "link-to-other" / "home" / ".local" / "share" / "zorv_core",
        "group-writable folder above": group_above / "zorv_core",
        "group-writable data folder": shared_data,
        "group-writable database file": shared_file,
        "sticky data folder": sticky_data,
    })

    made = lambda folder: ["ok", str(folder / "zorv.db"), "0o600"]  # noqa: E731
    assert verdicts["own folders"] == made(share / "zorv_core")
    assert verdicts["linked data home"] == made(real / "zorv_core")
    assert verdicts["linked home"] == made(layouts / "homes" / "user" / "zorv_core")
    assert verdicts["umask 002 of an earlier version"] == ["ok", str(legacy / "zorv.db"), "0o664"]
    assert verdicts["sticky folder above"] == made(sticky / "zorv_core")

    def refused(case, subject, why, remedy):
        kind, text = verdicts[case]
        assert kind == "PermissionError" and text.startswith(f"{subject} {why}."), (case, text)
        assert remedy in text and "set_dsn(" in text

    above = "above the data folder"
    refused("data home writable by all", f"The folder {open_data_home} {above} {open_data_home / 'zorv_core'}",
            "can be written by other users", f"chmod go-w {open_data_home}")
    refused("link into another user's folder",
            f"The folder {other} {above} {layouts / 'link-to-other' / 'home' / '.local' / 'share' / 'zorv_core'}",
            f"belongs to another user (uid {OTHER_UID})", "XDG_DATA_HOME")
    refused("group-writable folder above", f"The folder {group_above} {above} {group_above / 'zorv_core'}",
            "can be written by other users", f"chmod go-w {group_above}")
    refused("group-writable data folder", f"The data folder {shared_data}", "can be written by other users",
            f"chmod 700 {shared_data}")
    refused("group-writable database file", f"The database file {shared_file / 'zorv.db'}",
            "can be written by other users", f"chmod 600 {shared_file / 'zorv.db'}")
    refused("sticky data folder", f"The data folder {sticky_data}", "can be written by other users",
            f"chmod 700 {sticky_data}")
    # Nothing was made where a check failed.
    assert not (open_data_home / "zorv_core").exists() and not (other / "data" / "zorv_core").exists()


def test_a_read_only_database_of_an_earlier_version_is_named(fresh_python, layouts, ordinary_user):
    from test_db_migrate import old_database

    uid, gid = ordinary_user
    folder = layouts / "read-only" / "zorv_core"
    folder.mkdir(parents=True)
    for made in (folder.parent, folder):
        os.chown(made, uid, gid)
        os.chmod(made, 0o700)
    old_database(folder / "zorv.db", 3)
    os.chown(folder / "zorv.db", uid, gid)
    os.chmod(folder / "zorv.db", 0o400)
    kind, text = judge(fresh_python, uid, {"read-only": folder})["read-only"]
    assert kind == "OperationalError"
    assert f"attempt to write a readonly database (database file {folder / 'zorv.db'})" in text


def test_set_dsn_to_a_dangling_link_makes_its_target_private(db, tmp_path):
    target, link = tmp_path / "target.db", tmp_path / "link.db"
    link.symlink_to(target)
    models.set_dsn(f"sqlite:///{link}")
    with models.get_session() as session:
        assert session.query(models.SchemaVersion).one().version == migrate.LATEST_SCHEMA_VERSION
    assert link.is_symlink() and mode(target) == 0o600


# ---- a database deleted under the running process, and forked children --------------------------

@pytest.mark.parametrize("delete", [os.remove, lambda db: shutil.rmtree(db.parent)], ids=["file", "folder"])
def test_a_database_deleted_under_the_process_is_set_up_again(db, caplog, delete):
    from zorv_core.project import Project, get_all_projects, get_current_project

    get_current_project().update_kpis(nr_pipelines_run=1)
    Project("Before")
    delete(db)
    with caplog.at_level("WARNING", logger="zorv_core.db.models"):
        Project("After")
    assert [p.name for p in get_all_projects()] == ["Default Project", "After"]
    assert get_current_project().name == "After" and mode(db) == 0o600 and mode(db.parent) == 0o700
    [warning] = [r.getMessage() for r in caplog.records if r.name == "zorv_core.db.models"]
    assert warning.startswith(f"The database file {db} was missing") and "made anew" in warning


def test_a_forked_child_does_not_carry_on_the_parents_session(db, stored):
    with models.get_session() as session:
        models.Config.set(session, "before the fork", 1)
        # The parent's work is under way in its session, not yet written, when it forks.
        session.add(models.Config(key="the parent's, rolled back", value=1))
        child = os.fork()
        if child == 0:
            code = 1
            try:
                with models.get_session() as own:
                    models.Config.set(own, "the child's", 1)
                code = 0
            finally:
                os._exit(code)
        session.rollback()
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert stored("SELECT key FROM config WHERE key LIKE 'the %' ORDER BY key") == [("the child's",)]


@pytest.mark.parametrize("lock", [
    lambda: models._lock,
    lambda: sys.modules["zorv_core.project"]._current_project_lock,
    lambda: sys.modules["zorv_core.project"]._kpi_lock,
], ids=["database", "current project", "KPI updates"])
def test_a_lock_another_thread_held_at_the_fork_does_not_stop_the_child(db, stored, monkeypatch, lock):
    import signal

    from zorv_core.project import get_current_project

    models.get_session()
    monkeypatch.setattr(sys.modules["zorv_core.project"], "__current_project", None)
    held, release = threading.Event(), threading.Event()

    def hold():
        with lock():
            held.set()
            release.wait(timeout=60)

    holder = threading.Thread(target=hold)
    holder.start()
    held.wait(timeout=60)
    child = os.fork()
    if child == 0:
        code = 1
        try:
            signal.alarm(30)  # the thread that holds the lock does not exist here
            get_current_project().update_kpis(nr_pipelines_run=1)
            code = 0
        finally:
            os._exit(code)
    release.set()
    holder.join()
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert json.loads(stored("SELECT kpis FROM project")[0][0])["nr_pipelines_run"] == 1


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


NAMESPACE_JUDGE = JUDGE_PRELUDE + """
    uid, gid, home = int(os.environ["JUDGED_UID"]), int(os.environ["JUDGED_GID"]), os.environ["JUDGED_HOME"]
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)
    # As `unshare -r` does: a user namespace in which this user is root and root is nobody. (A
    # process that changed its user is not dumpable, and its /proc files stay root's.)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(4, 1, 0, 0, 0)
    if libc.unshare(0x10000000) != 0:
        print(json.dumps(["skip", os.strerror(ctypes.get_errno())]))
        sys.exit()
    for name, text in [("setgroups", "deny"), ("uid_map", f"0 {uid} 1"), ("gid_map", f"0 {gid} 1")]:
        with open(f"/proc/self/{name}", "w") as map_file:
            map_file.write(text)
    verdicts = [os.getuid(), os.stat("/").st_uid]
    fresh(os.path.join(home, "zorv_core"))
    try:
        models.get_session()
    except PermissionError as error:
        verdicts.append(str(error))
    # What the refusal advises works.
    fresh(os.path.join(home, "zorv_core"))
    models.set_dsn("sqlite:///" + os.path.join(home, "own.db"))
    with models.get_session() as session:
        verdicts.append(session.query(models.SchemaVersion).one().version)
    print(json.dumps(verdicts))
"""


def test_inside_a_user_namespace_the_refusal_of_the_root_folder_advises_what_works(
        fresh_python, layouts, ordinary_user):
    uid, gid = ordinary_user
    home = layouts / "home"
    home.mkdir(mode=0o700)
    os.chown(home, uid, gid)
    # One thread only (no BLAS threads): a process with more cannot enter a user namespace.
    env = {"JUDGED_UID": str(uid), "JUDGED_GID": str(gid), "JUDGED_HOME": str(home),
           "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
    out = json.loads(fresh_python(NAMESPACE_JUDGE, env=env).stdout.splitlines()[-1])
    if out[0] == "skip":
        pytest.skip(f"no user namespace here: {out[1]}")
    namespace_uid, root_owner, refusal, version = out
    assert namespace_uid == 0 and root_owner != 0
    assert refusal.startswith(f"The folder / above the data folder {home / 'zorv_core'} belongs to another user")
    assert "XDG_DATA_HOME" not in refusal and "chmod" not in refusal
    assert "Keep the database elsewhere: call zorv_core.db.models.set_dsn(" in refusal
    assert version == migrate.LATEST_SCHEMA_VERSION
