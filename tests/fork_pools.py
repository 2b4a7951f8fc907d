"""Work in processes made with os.fork(), each guarded so that one that waits for ever fails
instead of holding the suite. Imports nothing of the package, so that an interpreter that has
not imported it can fork with these too."""
import multiprocessing
import os
import pickle
import signal
from concurrent.futures import ProcessPoolExecutor

import joblib
import threadpoolctl

# Seconds a child or a pool may take before it counts as waiting for ever. A guard only: the work
# here takes seconds, and well under a minute on a machine whose every core is busy four times
# over.
GUARD = 600

# The number of OpenMP threads that the forking threads and the reference work hold to: more than
# one, so that a forked child's parallel work would wait for the parent's workers, and few, so
# that the work keeps its pace when every core is busy (a team of OpenMP threads meets at every
# barrier, and each must get a core first).
OPENMP_THREADS = 2


def held(work):
    """`work()` with this thread's OpenMP work held to OPENMP_THREADS threads."""
    with threadpoolctl.threadpool_limits(OPENMP_THREADS, user_api="openmp"):
        return work()


def in_child(work):
    """Fork; the child runs `work()` and hands back ("ok", its result) or ("error", its error's
    type name and text). A child that does not report within the guard, because it waits or
    died, gives ("no report", None)."""
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(read_end)
        signal.alarm(GUARD)
        try:
            report = ("ok", work())
        except BaseException as error:  # handed to the parent
            report = ("error", f"{type(error).__name__}: {error}")
        os.write(write_end, pickle.dumps(report))
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        sent = pipe.read()
    os.waitpid(child, 0)
    return pickle.loads(sent) if sent else ("no report", None)


def grandchild(work):
    """`work()` in a child of a forked child."""
    return lambda: in_child(work)


POOLS = ["Pool", "ProcessPoolExecutor", "joblib"]


def run_in_pool(kind, work, items):
    """`work` over `items` in two worker processes forked from this thread: a multiprocessing
    `Pool` or a `ProcessPoolExecutor` of the fork start method, or joblib's multiprocessing
    backend. Workers that have not answered within the guard are killed, so a pool that would
    wait for ever fails the test instead."""
    before = set(multiprocessing.active_children())
    fork = multiprocessing.get_context("fork")
    try:
        if kind == "Pool":
            with fork.Pool(2) as pool:
                return pool.map_async(work, items).get(timeout=GUARD)
        if kind == "joblib":
            return joblib.Parallel(n_jobs=2, backend="multiprocessing", timeout=GUARD)(
                joblib.delayed(work)(item) for item in items)
        executor = ProcessPoolExecutor(2, mp_context=fork)
        try:
            futures = [executor.submit(work, item) for item in items]
            return [future.result(timeout=GUARD) for future in futures]
        finally:
            for child in set(multiprocessing.active_children()) - before:
                child.kill()
            executor.shutdown(cancel_futures=True)
    finally:
        for child in set(multiprocessing.active_children()) - before:
            child.kill()
