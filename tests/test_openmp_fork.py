"""A child made with os.fork() after its parent ran OpenMP work (scikit-learn's k-means or
histogram boosting, XGBoost, through the library or directly) never waits in the library's calls:
in the thread that the fork copied, a model's fit and predict and the library's k-means run in a
thread of the child's own, with the caller's settings, and give what an unforked process gives,
errors included. Anywhere else they run in the caller's thread."""
import contextvars
import multiprocessing
import os
import pickle
import signal
import sys
import threading
import time
import traceback
from concurrent.futures import ProcessPoolExecutor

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
from zorv_core.pipelines.steps import generate_cluster_labels

# Seconds a child or a pool may take before it counts as waiting for ever: a guard only, so that
# a regression fails instead of holding the suite.
GUARD = 120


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


POOLS = ["Pool", "ProcessPoolExecutor", "joblib"]


@pytest.fixture(scope="module")
def spawned_kpis():
    """The main road on 2,000 and 3,000 rows in spawned workers: processes that inherit nothing."""
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        return pool.map_async(main_road, [2000, 3000]).get(timeout=GUARD)


@pytest.mark.parametrize("kind", POOLS)
def test_forked_workers_after_the_main_road_in_the_parent_give_the_kpis_of_spawned_ones(kind, spawned_kpis):
    # The parent's k-means runs on every core and leaves its OpenMP workers in this thread.
    assert main_road(3000) == spawned_kpis[1]
    assert run_in_pool(kind, main_road, [2000, 3000]) == spawned_kpis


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


@pytest.fixture(scope="module")
def spawned_results():
    """Each layout's work in spawned workers."""
    works = {work for _, work in LAYOUTS.values()}
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        return {work: pool.map_async(work, ROWS).get(timeout=GUARD) for work in works}


@pytest.mark.parametrize("kind", POOLS)
@pytest.mark.parametrize("before, work", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_a_model_in_forked_workers_after_openmp_work_in_the_parent_gives_a_spawned_workers_results(
        before, work, kind, spawned_results):
    def fork():
        # A new thread, whose OpenMP pools hold only what `before` left.
        before(ROWS[0])
        return run_in_pool(kind, work, ROWS)

    results = in_a_new_thread(fork)
    assert [state for state, _ in results] == ["COMPLETE", "COMPLETE"]
    assert results == spawned_results[work]


def fit_xgboost(n_jobs):
    model = zorv_core.Model(xgboost.XGBClassifier(n_estimators=20, n_jobs=n_jobs))
    model.fit(*small_table())
    return int(model.predict(small_table()[0]).sum())


@pytest.mark.parametrize("generation", ["child", "grandchild"])
def test_xgboost_runs_in_a_forked_child_after_the_parents_xgboost(generation):
    unforked = fit_xgboost(2)
    for n_jobs in [1, 2, None]:
        work = lambda: fit_xgboost(n_jobs)  # noqa: E731
        report = in_child(work) if generation == "child" else in_child(grandchild(work))[1]
        assert report == ("ok", unforked)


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
        """, env={"OMP_NUM_THREADS": "1"})
    assert proc.stdout.splitlines()[-1] == "COMPLETE ['COMPLETE', 'COMPLETE'] True"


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
