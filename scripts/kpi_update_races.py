"""How many KPI updates the stored project row keeps when threads and processes update at once.

    PYTHONPATH=build python scripts/kpi_update_races.py [rounds] [processes]

Works in a database of its own in a temporary folder. Threads: in each round eight threads
start together at a barrier and each calls get_current_project().update_kpis(nr_issues_found=1)
six times; a round is stale when the stored row's count is behind the handle's after the
round. Processes: the given number of processes each read the current project, start
together, and each report four data pipeline runs (update_kpis(nr_pipelines_run=1)); then one
process after another, each reporting one run between two of this process's own. Prints the
stored counts against the updates made.
"""

import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import threading

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 100
PROCESSES = int(sys.argv[2]) if len(sys.argv) > 2 else 4
THREADS, CALLS, PROCESS_CALLS = 8, 6, 4

os.environ["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="zorv-kpi-races-")

import zorv_core  # noqa: E402
from zorv_core.db import models  # noqa: E402


def stored(key):
    con = sqlite3.connect(models.SQLITE_DB_PATH)
    try:
        [(kpis,)] = con.execute("SELECT kpis FROM project WHERE id = ?", (zorv_core.get_current_project().id,))
        return json.loads(kpis)[key]
    finally:
        con.close()


def threads():
    project = zorv_core.get_current_project()
    stale = 0
    for _ in range(ROUNDS):
        barrier = threading.Barrier(THREADS)

        def work():
            barrier.wait()
            for _ in range(CALLS):
                zorv_core.get_current_project().update_kpis(nr_issues_found=1)

        workers = [threading.Thread(target=work) for _ in range(THREADS)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        stale += stored("nr_issues_found") != project.kpis["nr_issues_found"]
    made = ROUNDS * THREADS * CALLS
    print(f"threads: {stale} stale rounds of {ROUNDS}; stored {stored('nr_issues_found')} of {made} updates, "
          f"the handle holds {project.kpis['nr_issues_found']}")


CHILD = textwrap.dedent("""
    import os, sys, time
    import zorv_core
    project = zorv_core.get_current_project()
    print("ready", flush=True)
    while not os.path.exists(sys.argv[1]):
        time.sleep(0.001)
    for _ in range(int(sys.argv[2])):
        project.update_kpis(nr_pipelines_run=1)
""")


def processes():
    before = stored("nr_pipelines_run")
    go = os.path.join(os.environ["XDG_DATA_HOME"], "go")
    children = [subprocess.Popen([sys.executable, "-c", CHILD, go, str(PROCESS_CALLS)], stdout=subprocess.PIPE,
                                 text=True) for _ in range(PROCESSES)]
    for child in children:
        assert child.stdout.readline() == "ready\n"
    open(go, "w").close()
    for child in children:
        child.communicate()
    together = stored("nr_pipelines_run") - before
    print(f"processes started together: stored {together} of {PROCESSES * PROCESS_CALLS} updates")

    os.remove(go)
    before = stored("nr_pipelines_run")
    project = zorv_core.get_current_project()
    project.update_kpis(nr_pipelines_run=1)
    for _ in range(PROCESSES):
        child = subprocess.Popen([sys.executable, "-c", CHILD, go, "1"], stdout=subprocess.PIPE, text=True)
        open(go, "w").close()
        child.communicate()
        os.remove(go)
        project.update_kpis(nr_pipelines_run=1)
    after = stored("nr_pipelines_run") - before
    print(f"processes one after another: stored {after} of {2 * PROCESSES + 1} updates")


threads()
processes()
