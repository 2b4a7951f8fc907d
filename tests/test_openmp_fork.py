"""A child made with os.fork() after its parent ran OpenMP work (scikit-learn's k-means or
histogram boosting, XGBoost, through the library or directly) never waits in the library's calls:
in the thread that the fork copied, a model's fit and predict and the library's k-means run in a
thread of the child's own, with the caller's settings, and give what an unforked process gives,
errors included. Anywhere else they run in the caller's thread."""
import contextvars
import functools
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import traceback

import joblib
import numpy as np
import pytest
import sklearn
import threadpoolctl
import xgboost
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.cluster import KMeans
from sklearn.ensemble import HistGradientBoostingClassifier
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import zorv_core
from conftest import in_a_new_thread, run_python, sample_loader
from fork_pools import GUARD, POOLS, grandchild, held, in_child, run_in_pool
from zorv_core.pipelines.steps import generate_cluster_labels


def main_road(rows):
    """The README's main road on the sample's first `rows` rows: the data pipeline's KPIs and the
    debias run's."""
    data = zorv_core.DataPipeline(sample_loader(rows), name="census")
    data.run()
    debias = zorv_core.DebiasPipeline(data, identify_pipeline=zorv_core.IdentifyBiasSources(data),
                                      repair_pipeline=zorv_core.RepairResamplePipeline(data))
    debias.run()
    assert (data.state.name, debias.state.name) == ("COMPLETE", "COMPLETE")
    return data.store.kpis, debias.get_kpis()


def small_table():
    x = np.random.default_rng(0).random((300, 4))
    return x, x[:, 0] > 0.5


@functools.cache
def unforked(work, rows):
    """What `work(rows)` gives in a process that never forked: this one, in a new thread, with
    OpenMP held as in the forking threads. Computed once."""
    return in_a_new_thread(lambda: held(lambda: work(rows)))


@pytest.mark.parametrize("kind", POOLS)
def test_forked_workers_after_the_main_road_in_the_parent_give_the_kpis_of_an_unforked_process(kind):
    def fork():
        # The parent's k-means leaves its OpenMP workers in this thread.
        assert main_road(3000) == unforked(main_road, 3000)
        return run_in_pool(kind, main_road, [2000, 3000])

    assert in_a_new_thread(lambda: held(fork)) == [unforked(main_road, 2000), unforked(main_road, 3000)]


# ---- models built on OpenMP, in the parent and in forked workers -------------------------------

def data_pipeline(model, rows):
    """A data pipeline of `model()` on the sample's first `rows` rows: its state and KPIs."""
    data = zorv_core.DataPipeline(sample_loader(rows), model=model(), record_to_db=False)
    data.run()
    return data.state.name, data.store.kpis


def histogram_boosting(rows):
    return data_pipeline(lambda: zorv_core.Model(HistGradientBoostingClassifier(max_iter=10, random_state=4)), rows)


def xgboost_preset(rows):
    return data_pipeline(zorv_core.DefaultXGBoostClassifier, rows)


def wrapped_xgboost(rows):
    return data_pipeline(lambda: zorv_core.Model(make_pipeline(StandardScaler(), xgboost.XGBClassifier(
        random_state=4, eval_metric="logloss", verbosity=0))), rows)


def identification(_):
    data = zorv_core.DataPipeline(sample_loader(1000), record_to_db=False)
    zorv_core.IdentifyBiasSources(data, record_to_db=False).run()


def own_xgboost(_):
    xgboost.XGBClassifier(n_estimators=20).fit(*small_table())


def own_k_means(_):
    KMeans(n_clusters=4, random_state=0).fit(small_table()[0])


# What the parent runs in the forking thread, and what each worker then runs.
LAYOUTS = {
    "histogram boosting after histogram boosting": (histogram_boosting, histogram_boosting),
    "histogram boosting after the user's own k-means": (own_k_means, histogram_boosting),
    "the XGBoost preset after the XGBoost preset": (xgboost_preset, xgboost_preset),
    "the XGBoost preset after an identification": (identification, xgboost_preset),
    "the XGBoost preset after the user's own XGBoost": (own_xgboost, xgboost_preset),
    "a wrapped XGBoost after a wrapped XGBoost": (wrapped_xgboost, wrapped_xgboost),
}
ROWS = [1000, 1500]


@pytest.mark.parametrize("kind", POOLS)
@pytest.mark.parametrize("before, work", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_a_model_in_forked_workers_after_openmp_work_in_the_parent_gives_an_unforked_processs_results(
        before, work, kind):
    def fork():
        # A new thread, whose OpenMP pools hold only what `before` left.
        before(ROWS[0])
        return run_in_pool(kind, work, ROWS)

    results = in_a_new_thread(lambda: held(fork))
    assert [state for state, _ in results] == ["COMPLETE", "COMPLETE"]
    assert results == [unforked(work, rows) for rows in ROWS]


def fit_xgboost(n_jobs):
    model = zorv_core.Model(xgboost.XGBClassifier(n_estimators=20, n_jobs=n_jobs))
    model.fit(*small_table())
    return int(model.predict(small_table()[0]).sum())


@pytest.mark.parametrize("generation", ["child", "grandchild"])
def test_xgboost_runs_in_a_forked_child_after_the_parents_xgboost(generation):
    parents = fit_xgboost(2)
    for n_jobs in [1, 2, None]:
        work = lambda: fit_xgboost(n_jobs)  # noqa: E731
        report = in_child(work) if generation == "child" else in_child(grandchild(work))[1]
        assert report == ("ok", parents)


def test_the_xgboost_presets_pipeline_runs_in_a_pool_with_one_openmp_thread():
    # OMP_NUM_THREADS is read when the runtime loads: a process of its own.
    proc = run_python(f"""
        import multiprocessing, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_openmp_fork import xgboost_preset
        parent = xgboost_preset(1000)
        with multiprocessing.get_context("fork").Pool(2) as pool:
            workers = pool.map_async(xgboost_preset, [1000, 1000]).get(timeout={GUARD})
        print(parent[0], [state for state, _ in workers], workers == [parent, parent])
        """, env={"OMP_NUM_THREADS": "1"}, timeout=GUARD)
    assert proc.stdout.splitlines()[-1] == "COMPLETE ['COMPLETE', 'COMPLETE'] True"


# ---- workers that import the library only after the fork --------------------------------------

# A script whose process never imports the library: its workers do, after the fork. Its functions
# are the workers' (a spawned worker imports the script as a module).
LATE_IMPORT = f"""
import multiprocessing, sys, threading
import joblib
sys.path.insert(0, {os.path.dirname(__file__)!r})
import numpy as np
import xgboost
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.cluster import KMeans
from sklearn.ensemble import HistGradientBoostingClassifier
from conftest import in_a_new_thread
from fork_pools import GUARD, held, run_in_pool

x = np.random.default_rng(0).random((300, 4))
y = x[:, 0] > 0.5


def boosting():
    return HistGradientBoostingClassifier(max_iter=10, random_state=0)


def predictions(_):
    import zorv_core
    wrapped = zorv_core.Model(boosting())
    wrapped.fit(x, y)
    return wrapped.predict(x).tolist()


class Where(ClassifierMixin, BaseEstimator):
    def fit(self, x, y):
        self.thread_ = threading.get_ident()
        return self


def where_the_fit_runs(_=None):
    import zorv_core
    wrapped = zorv_core.Model(Where())
    wrapped.fit(x, y)
    return "in the caller's thread" if wrapped.model_fitted.thread_ == threading.get_ident() else "elsewhere"


def imported_in_a_new_thread_then_fit(_):
    in_a_new_thread(lambda: __import__("zorv_core"))
    return where_the_fit_runs()


def fit_in_a_new_thread(_):
    return in_a_new_thread(where_the_fit_runs)


def in_a_plain_process(conn):
    conn.send(where_the_fit_runs())
"""

# What the parent ran in the forking thread, before its workers import the library.
PARENTS_OWN_WORK = {
    "k-means": "KMeans(4, n_init=1, random_state=0).fit(x)",
    "histogram boosting": "boosting().fit(x, y)",
    "XGBoost": "xgboost.XGBClassifier(n_estimators=20).fit(x, y)",
}


def run_script(tmp_path, main):
    script = tmp_path / "late_import.py"
    script.write_text(LATE_IMPORT + "\n\nif __name__ == '__main__':\n" + textwrap.indent(textwrap.dedent(main), "    "))
    return run_python(None, str(script), timeout=2 * GUARD).stdout.splitlines()


@pytest.mark.parametrize("kind", POOLS)
def test_workers_that_import_the_library_after_the_fork_give_the_parents_predictions(kind, tmp_path):
    lines = run_script(tmp_path, f"""
        parents = boosting().fit(x, y).predict(x).tolist()
        for name, work in {PARENTS_OWN_WORK!r}.items():
            def fork():
                exec(work)
                return run_in_pool({kind!r}, predictions, [0, 1])
            print(name, in_a_new_thread(lambda: held(fork)) == [parents, parents])
        print("the parent imported the library:", "zorv_core" in sys.modules)
        """)
    assert lines == [f"{name} True" for name in PARENTS_OWN_WORK] + ["the parent imported the library: False"]


def test_after_a_late_import_only_the_thread_that_a_fork_copied_hands_its_fits_on(tmp_path):
    lines = run_script(tmp_path, """
        KMeans(4, n_init=1, random_state=0).fit(x)
        def pool(method, work):
            with multiprocessing.get_context(method).Pool(2) as pool:
                return pool.map_async(work, [0, 1]).get(timeout=GUARD)
        print("fork:", pool("fork", where_the_fit_runs))
        print("fork, imported in a thread of the worker's:", pool("fork", imported_in_a_new_thread_then_fit))
        print("fork, fit in a thread of the worker's:", pool("fork", fit_in_a_new_thread))
        print("spawn:", pool("spawn", where_the_fit_runs))
        print("forkserver:", pool("forkserver", where_the_fit_runs))
        print("joblib's processes:", joblib.Parallel(n_jobs=2, timeout=GUARD)(
            joblib.delayed(where_the_fit_runs)(item) for item in [0, 1]))
        parent_end, child_end = multiprocessing.Pipe()
        plain = multiprocessing.Process(target=in_a_plain_process, args=(child_end,))
        plain.start()
        print("a plain Process:", parent_end.recv() if parent_end.poll(GUARD) else "no answer")
        plain.join()
        print("the parent:", where_the_fit_runs())
        """)
    elsewhere, callers = ["elsewhere"] * 2, ["in the caller's thread"] * 2
    assert lines == [f"fork: {elsewhere}", f"fork, imported in a thread of the worker's: {elsewhere}",
                     f"fork, fit in a thread of the worker's: {callers}", f"spawn: {callers}",
                     f"forkserver: {callers}", f"joblib's processes: {callers}", "a plain Process: elsewhere",
                     "the parent: in the caller's thread"]


# ---- the library's k-means ---------------------------------------------------------------------

def training_rows():
    return sample_loader(3000).get_initial_dataset().x_train


# What the parent ran in the forking thread before the fork.
PARENT_WORK = {
    "k-means": lambda: generate_cluster_labels(training_rows(), seed=4),
    "XGBoost": lambda: fit_xgboost(None),
}


@pytest.mark.parametrize("generation", ["child", "grandchild"])
@pytest.mark.parametrize("parent_work", PARENT_WORK.values(), ids=PARENT_WORK.keys())
def test_k_means_in_a_forked_child_gives_the_clusters_of_an_unforked_process(parent_work, generation):
    parent_work()
    rows = training_rows()
    unforked = generate_cluster_labels(rows, seed=4)

    def work():
        return generate_cluster_labels(rows, seed=4)

    report = in_child(work) if generation == "child" else in_child(grandchild(work))[1]
    assert report[0] == "ok", report
    assert np.array_equal(report[1], unforked)


# ---- what the call sees of its thread, and what it gives back ----------------------------------

CALLER = contextvars.ContextVar("caller")


class Probe(ClassifierMixin, BaseEstimator):
    """An estimator whose fit notes what it sees of its thread, raises `error` where one is
    given, and, given `interrupt`, interrupts its process and waits to be interrupted (or, with
    "and return", returns at once)."""

    def __init__(self, error=None, interrupt=None):
        self.error = error
        self.interrupt = interrupt

    def fit(self, x, y):
        self.seen_ = {
            "thread": threading.get_ident(),
            "context variable": CALLER.get("unset"),
            "scikit-learn": sklearn.get_config()["assume_finite"],
            "XGBoost": xgboost.get_config()["verbosity"],
            "joblib": joblib.parallel.get_active_backend()[1],
            "OpenMP threads": {info["num_threads"] for info in threadpoolctl.threadpool_info()
                               if info["user_api"] == "openmp"},
        }
        if self.error is not None:
            raise self.error
        if self.interrupt is not None:
            os.kill(os.getpid(), signal.SIGINT)
            if self.interrupt == "and wait":
                deadline = time.monotonic() + GUARD
                while time.monotonic() < deadline:
                    time.sleep(0.01)
                self.seen_["not interrupted"] = True
        return self


def fit_probe(**probe):
    model = zorv_core.Model(Probe(**probe))
    model.fit(*small_table())
    return model.model_fitted.seen_


def fit_probe_with_the_callers_settings():
    """The probe's fit under settings of the caller's that each library keeps per thread."""
    with sklearn.config_context(assume_finite=True), xgboost.config_context(verbosity=3), \
            joblib.parallel_config(n_jobs=3), threadpoolctl.threadpool_limits(2, user_api="openmp"):
        token = CALLER.set("the caller's")
        try:
            return fit_probe(), threading.get_ident()
        finally:
            CALLER.reset(token)


def where_and_what_the_fit_saw():
    """Where the probe's fit ran (the caller's thread, or another one that two fits share) and
    what it saw there: the caller's settings, and after them the defaults."""
    seen, caller = fit_probe_with_the_callers_settings()
    after = fit_probe()
    ran = "in the caller's thread" if seen.pop("thread") == caller else "elsewhere"
    if ran == "elsewhere":
        assert after.pop("thread") == fit_probe()["thread"] != caller  # one thread, reused
    return ran, seen, {key: value for key, value in after.items() if key != "thread"}


CALLERS_SETTINGS = {"context variable": "the caller's", "scikit-learn": True, "XGBoost": 3, "joblib": 3,
                    "OpenMP threads": {2}}


def test_a_fit_sees_the_callers_settings_wherever_it_runs():
    unforked = where_and_what_the_fit_saw()
    defaults = unforked[2]
    assert unforked == ("in the caller's thread", CALLERS_SETTINGS, defaults)
    assert defaults["context variable"] == "unset" and defaults["scikit-learn"] is False
    assert in_child(where_and_what_the_fit_saw) == ("ok", ("elsewhere", CALLERS_SETTINGS, defaults))
    assert in_child(grandchild(where_and_what_the_fit_saw)) == ("ok", ("ok", ("elsewhere", CALLERS_SETTINGS, defaults)))
    # A thread that the child starts has OpenMP pools of its own: the fit runs in it.
    assert in_child(lambda: in_a_new_thread(where_and_what_the_fit_saw)) == (
        "ok", ("in the caller's thread", CALLERS_SETTINGS, defaults))


class ProbeError(Exception):
    pass


def errors_of_a_fit():
    """The error the probe's fit raised and the one the caller caught: one object, its traceback
    reaching into the fit."""
    raised = ProbeError("the estimator's own")
    with pytest.raises(ProbeError) as caught:
        fit_probe(error=raised)
    frames = [frame.name for frame in caught.traceback]
    return caught.value is raised, frames[-1], str(caught.value)


def test_an_error_of_the_fit_reaches_the_caller_as_it_was_raised():
    assert errors_of_a_fit() == (True, "fit", "the estimator's own")
    assert in_child(errors_of_a_fit) == ("ok", (True, "fit", "the estimator's own"))


def interrupted_fit(interrupt):
    """Ctrl-C during the probe's fit: the KeyboardInterrupt the caller gets, the frame its
    traceback ends in, and what the next fit sees (it must not be interrupted in turn)."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        fit_probe(interrupt=interrupt)
    except KeyboardInterrupt as interruption:
        last_frame = traceback.extract_tb(interruption.__traceback__)[-1].name
        return "KeyboardInterrupt", last_frame if interrupt == "and wait" else None, sorted(fit_probe())
    return "not interrupted", None, None


@pytest.mark.parametrize("interrupt", ["and wait", "and return"])
def test_ctrl_c_in_a_forked_child_interrupts_the_fit(interrupt):
    probe_keys = sorted(fit_probe())
    where = "fit" if interrupt == "and wait" else None
    assert in_child(lambda: interrupted_fit(interrupt)) == ("ok", ("KeyboardInterrupt", where, probe_keys))


# ---- the idle threads of a parent -------------------------------------------------------------

# In a PID namespace of its own, where the next process's number can be chosen: a forked child P
# hands a fit to a thread of its own, which then waits idle; P forks C and ends; C, which never
# called the library, forks G with the number P had. G holds none of P's threads: its fit must not
# wait for the idle one.
PID_REUSE = f"""
import os, signal, sys, time
sys.path.insert(0, {os.path.dirname(__file__)!r})
import numpy as np
from sklearn.tree import DecisionTreeClassifier
import zorv_core
from fork_pools import GUARD

x = np.random.default_rng(0).random((300, 4))
y = x[:, 0] > 0.5


def fit():
    model = zorv_core.Model(DecisionTreeClassifier(random_state=0))
    model.fit(x, y)
    return int(model.predict(x).sum())


unforked = fit()
read_end, write_end = os.pipe()
if os.fork() == 0:
    p = os.getpid()
    fit()
    if os.fork() == 0:
        deadline = time.monotonic() + GUARD
        while os.path.exists(f"/proc/{{p}}") and time.monotonic() < deadline:
            time.sleep(0.01)
        with open("/proc/sys/kernel/ns_last_pid", "w") as last:
            last.write(str(p - 1))
        if os.fork() == 0:
            signal.alarm(GUARD)
            os.write(write_end, repr((os.getpid() == p, fit() == unforked)).encode())
    os._exit(0)
os.wait()
os.close(write_end)
with os.fdopen(read_end) as report:
    print(report.read() or "no report")
"""


def test_a_child_with_a_pid_its_grandparent_had_holds_none_of_its_threads():
    namespace = ["unshare", "--pid", "--fork", "--map-root-user", "--mount-proc"]
    if subprocess.run([*namespace, "true"], capture_output=True).returncode != 0:
        pytest.skip("no PID namespace of our own here")
    proc = subprocess.run([*namespace, sys.executable, "-c", PID_REUSE], capture_output=True, text=True,
                          timeout=2 * GUARD)
    assert proc.stdout.splitlines()[-1] == "(True, True)", proc.stderr
