"""A child made with os.fork() while a thread of its parent reads or writes the database file is
refused the file at once, and nobody waits for it."""
import os
import signal
import subprocess
import sys
import threading

import pytest
import sqlalchemy

from zorv_core.db import models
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


@pytest.mark.parametrize("how", ["ORM session", "engine connection"])
def test_a_child_forked_during_a_read_is_refused_at_once_and_holds_nobody_up(db, stored, how):
    project = get_current_project()
    models.Config.set(models.get_session(), "a", 1)
    models.Config.set(models.get_session(), "b", 2)
    if how == "ORM session":
        thread, stop = hold_a_read()
    else:
        connection = models.get_engine().connect()
        rows = connection.exec_driver_sql("SELECT key FROM config")
        rows.fetchone()
    report = in_child(lambda: get_current_project().update_kpis(nr_pipelines_run=1))
    assert report.startswith("OperationalError") and "made with os.fork()" in report and str(db) in report
    assert "'spawn'" in report
    # Once the read ends, the parent writes, and so does another process: the child holds nothing.
    if how == "ORM session":
        stop.set()
        thread.join()
    else:
        rows.fetchall()
        connection.close()
    project.update_kpis(nr_pipelines_run=1)
    subprocess.run([sys.executable, "-c", "from zorv_core.project import get_current_project\n"
                    "get_current_project().update_kpis(nr_pipelines_run=1)"], check=True, timeout=120)
    project.update_kpis()
    assert project.kpis["nr_pipelines_run"] == 2
    # Once nothing reads, a child forked now uses the file.
    assert in_child(lambda: get_current_project().update_kpis(nr_pipelines_run=1)) == "ok"
    assert stored("SELECT json_extract(kpis, '$.nr_pipelines_run') FROM project WHERE id = ?", project.id) == [(3,)]


def test_a_grandchild_of_a_fork_during_a_read_is_refused_too(db):
    get_current_project()
    thread, stop = hold_a_read()

    def fork_again():
        report = in_child(lambda: get_current_project().update_kpis(nr_pipelines_run=1))
        assert "made with os.fork()" in report, report

    try:
        report = in_child(fork_again)
    finally:
        stop.set()
        thread.join()
    assert report == "ok"
