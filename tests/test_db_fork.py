"""A child made with os.fork() is refused the database file only where its parent may hold
SQLite's lock on it at the fork: a transaction not yet ended, a query whose rows were not all
read, a thread in the middle of a call. Such a child is refused at once and nobody waits for
it; every other child uses the file."""
import multiprocessing
import os
import signal
import subprocess
import sys
import threading

import pytest
import sqlalchemy

from zorv_core.db import models
from zorv_core.pipeline import Pipeline, Step
from zorv_core.project import get_current_project


def in_child(work):
    """Fork; the child runs `work()` and reports 'ok' or its error's type and text through a pipe,
    within a hang guard. Gives the report."""
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(read_end)
        signal.alarm(120)  # a hang guard only
        try:
            work()
            report = "ok"
        except BaseException as error:  # handed to the parent
            report = f"{type(error).__name__}: {error}"
        os.write(write_end, report.encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        report = pipe.read().decode()
    os.waitpid(child, 0)
    return report


def report_to_current_project(_=None):
    """A worker's KPI report, as every pipeline run makes: 'ok' or the error's type and text."""
    try:
        get_current_project().update_kpis(nr_pipelines_run=1)
        return "ok"
    except Exception as error:  # handed to the parent
        return f"{type(error).__name__}: {error}"


def hold_a_read():
    """Another thread that reads the file with a cursor open until told to stop."""
    reading, stop = threading.Event(), threading.Event()

    def read():
        with models.get_session() as session:
            rows = session.execute(sqlalchemy.text("SELECT key FROM config"))
            rows.fetchone()
            reading.set()
            stop.wait(timeout=120)
            rows.fetchall()

    thread = threading.Thread(target=read)
    thread.start()
    assert reading.wait(timeout=120)
    return thread, stop


class Note(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.store.note = 1


def read_a_stored_pipeline():
    Pipeline(name="stored", steps=[Note()])
    row = models.get_session().query(models.PipelineRecord).filter_by(name="stored").one()
    assert row.pipeline_object.name == "stored"


def read_a_core_result_to_its_end():
    connection = models.get_engine().connect()
    assert connection.exec_driver_sql("SELECT key FROM config").fetchall()


def commit_a_change():
    session = models.get_session()
    session.add(models.Config(key="a", value=1))
    session.commit()


# What a notebook does before it starts a pool: reads that have ended, with their sessions
# (and connections) still open, and a change that was committed.
FINISHED = {
    "a session's query": lambda: models.get_session().query(models.PipelineRecord).count(),
    "User.lookup": lambda: models.User.lookup("demo"),
    "User.identify": lambda: models.User.identify(1),
    "a stored pipeline's pipeline_object": read_a_stored_pipeline,
    "a Core result read to its end": read_a_core_result_to_its_end,
    "a committed change": commit_a_change,
}


@pytest.mark.parametrize("work", FINISHED.values(), ids=FINISHED.keys())
def test_a_pool_started_after_finished_work_uses_the_file(db, stored, work):
    project = get_current_project()
    work()
    # multiprocessing's default start method, which forks on Linux.
    with multiprocessing.Pool(2) as pool:
        assert pool.map(report_to_current_project, range(4)) == ["ok"] * 4
    assert stored("SELECT json_extract(kpis, '$.nr_pipelines_run') FROM project WHERE id = ?", project.id) == [(4,)]
    # The parent goes on with the same session.
    project.update_kpis(nr_pipelines_run=1)


@pytest.mark.parametrize("lookup", [lambda: models.User.lookup("demo"), lambda: models.User.identify(1)],
                         ids=["lookup", "identify"])
def test_a_user_lookup_leaves_no_connection_checked_out_and_its_user_attached(db, lookup):
    models.get_session()
    checked_out = []
    sqlalchemy.event.listen(models.get_engine(), "checkout", lambda *args: checked_out.append(1))
    sqlalchemy.event.listen(models.get_engine(), "checkin", lambda *args: checked_out.pop())
    user = lookup()
    assert checked_out == []
    # The user is still the session's, loaded, and the session goes on.
    assert sqlalchemy.inspect(user).session is models.get_session()
    assert user.username == "demo" and checked_out == []
    assert models.User.lookup("demo") is user


def test_a_user_lookup_keeps_the_sessions_own_work(db, stored):
    session = models.get_session()
    session.add(models.Config(key="mine", value=1))
    session.flush()
    models.User.lookup("demo")
    session.commit()
    assert stored("SELECT value FROM config WHERE key = 'mine'") == [("1",)]
    # A transaction the caller began goes on past the lookup, and its rollback is the caller's.
    session.add(models.Config(key="rolled back", value=2))
    session.flush()
    models.User.identify(1)
    session.rollback()
    assert stored("SELECT value FROM config WHERE key = 'rolled back'") == []


def block_inside_a_statement():
    """A thread inside a statement of the library's engine until told to go on: SQLite calls a
    function of the statement, which waits."""
    inside, go_on = threading.Event(), threading.Event()

    def wait():
        inside.set()
        go_on.wait(timeout=120)
        return 1

    def run():
        connection = models.get_engine().raw_connection()
        connection.create_function("wait_here", 0, wait)
        cursor = connection.cursor()
        cursor.execute("SELECT wait_here()").fetchall()
        cursor.close()
        connection.close()

    thread = threading.Thread(target=run)
    thread.start()
    assert inside.wait(timeout=120)
    return thread, go_on


def open_a_transaction():
    session = models.get_session()
    session.add(models.Config(key="pending", value=1))
    session.flush()

    def end():
        session.commit()

    return end


def leave_rows_unread():
    connection = models.get_engine().connect()
    rows = connection.exec_driver_sql("SELECT key FROM config")
    rows.fetchone()

    def end():
        rows.fetchall()
        connection.close()

    return end


def read_in_another_thread():
    thread, stop = hold_a_read()

    def end():
        stop.set()
        thread.join()

    return end


def call_in_another_thread():
    thread, go_on = block_inside_a_statement()

    def end():
        go_on.set()
        thread.join()

    return end


def wait_in_another_thread(work):
    """Another thread runs `work(wait)`, which calls `wait()` where it is to stay until told to go
    on. Gives the function that lets it go on and joins it."""
    inside, go_on = threading.Event(), threading.Event()

    def wait():
        inside.set()
        assert go_on.wait(timeout=120)

    thread = threading.Thread(target=work, args=(wait,))
    thread.start()
    assert inside.wait(timeout=120)

    def end():
        go_on.set()
        thread.join()

    return end


def write_kpis_in_another_thread():
    """Another thread inside the library's own KPI write: a handler of the update waits, between
    the transaction's statements."""
    from zorv_core.db.events import EVENT_HANDLERS, Events

    handlers = EVENT_HANDLERS[Events.PROJECT_KPIS_UPDATED]

    def update(wait):
        def waiting(project, kpis):
            handlers.remove(waiting)
            wait()

        handlers.insert(0, waiting)
        get_current_project().update_kpis()

    return wait_in_another_thread(update)


def open_a_transaction_in_another_thread():
    def write(wait):
        with models.get_session() as session:
            session.add(models.Config(key="pending", value=1))
            session.flush()
            wait()
            session.commit()

    return wait_in_another_thread(write)


# What the parent holds at the fork, how the refusal says it, and how the parent ends it. A
# transaction is SQLite's record of a connection, whichever thread began it: the refusal names
# both kinds of owner, and what ends each.
TRANSACTION_ADVICE = ["a transaction open", "by the thread that forked", "another thread",
                      "commit()", "let the other threads' database work finish"]
IN_USE = {
    "a transaction of this thread's session": (open_a_transaction, TRANSACTION_ADVICE),
    "the library's KPI write in another thread": (write_kpis_in_another_thread, TRANSACTION_ADVICE),
    "a transaction of another thread's session": (open_a_transaction_in_another_thread, TRANSACTION_ADVICE),
    "rows of this thread left unread": (leave_rows_unread, ["rows were not all read", "close()"]),
    "rows another thread left unread": (read_in_another_thread, ["rows were not all read", "close()"]),
    "another thread inside a statement": (call_in_another_thread, ["a thread of its parent was in the middle",
                                                                   "no thread uses the database"]),
}


@pytest.mark.parametrize("hold, says", IN_USE.values(), ids=IN_USE.keys())
def test_a_child_forked_while_the_file_is_in_use_is_refused_at_once_and_holds_nobody_up(db, stored, hold, says):
    project = get_current_project()
    end = hold()
    try:
        report = in_child(report_to_current_project_or_raise)
    finally:
        end()
    assert report.startswith("OperationalError") and "made with os.fork()" in report and str(db) in report
    assert [text for text in says if text not in report] == [] and "'spawn'" in report, report
    # Once the use ends, the parent writes, and so does another process: the child holds nothing.
    project.update_kpis(nr_pipelines_run=1)
    subprocess.run([sys.executable, "-c", "from zorv_core.project import get_current_project\n"
                    "get_current_project().update_kpis(nr_pipelines_run=1)"], check=True, timeout=120)
    # Once nothing uses the file, a child forked now uses it.
    assert in_child(report_to_current_project_or_raise) == "ok"
    assert stored("SELECT json_extract(kpis, '$.nr_pipelines_run') FROM project WHERE id = ?", project.id) == [(3,)]


def report_to_current_project_or_raise():
    get_current_project().update_kpis(nr_pipelines_run=1)


def test_a_user_session_named_in_the_refusal_says_what_ends_its_work(db):
    get_current_project()
    end = open_a_transaction()
    try:
        report = in_child(report_to_current_project_or_raise)
    finally:
        end()
    for remedy in ["commit()", "rollback()", "close_session()", "with get_session() as session"]:
        assert remedy in report, report


def test_a_grandchild_of_a_fork_during_a_read_is_refused_too(db):
    get_current_project()
    thread, stop = hold_a_read()

    def fork_again():
        report = in_child(report_to_current_project_or_raise)
        assert "made with os.fork()" in report, report

    try:
        report = in_child(fork_again)
    finally:
        stop.set()
        thread.join()
    assert report == "ok"
