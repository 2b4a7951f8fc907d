"""A child made with os.fork() after its parent ran OpenMP work (scikit-learn's k-means, XGBoost)
never waits in the library's calls: the library's k-means completes there with the clusters of an
unforked process, and an XGBoost model whose OpenMP workers stayed behind in an ancestor process is
refused at once, saying why and what to do. Nothing is refused that would have run."""
import multiprocessing
import os
import pickle
import signal
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest
import threadpoolctl

import zorv_core
from conftest import in_a_new_thread, sample_loader
from zorv_core.pipelines.steps import generate_cluster_labels

# Seconds a child or a pool may take before it counts as waiting for ever: a guard only, so that
# a regression fails instead of holding the suite.
GUARD = 120

REFUSAL = ("XGBoost's {method} cannot run in this thread: the process was made with os.fork() from a thread "
           "that had run {work} (in this process's parent or an earlier ancestor), and the worker threads of "
           "the OpenMP runtime that XGBoost uses stayed behind in that process, so XGBoost would wait for them "
           "for ever. Start processes that use XGBoost with multiprocessing's 'spawn' or 'forkserver' method "
           "(multiprocessing.get_context('spawn'), ProcessPoolExecutor(mp_context=...)), or start them before "
           "that work.")
XGBOOST_WORK = "XGBoost training or prediction"
KMEANS_WORK = "k-means clustering"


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


def fit_xgboost_preset(_=None):
    rng = np.random.default_rng(0)
    x = rng.random((300, 4))
    model = zorv_core.DefaultXGBoostClassifier()
    model.fit(x, x[:, 0] > 0.5)
    return model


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


def run_in_pool(kind, work, items):
    """`work` over `items` in a pool of two workers of multiprocessing's default start method (fork,
    on Linux up to Python 3.13). Workers that have not answered within the guard are killed, so a
    pool that would wait for ever fails the test instead."""
    before = set(multiprocessing.active_children())
    try:
        if kind == "Pool":
            with multiprocessing.Pool(2) as pool:
                return pool.map_async(work, items).get(timeout=GUARD)
        executor = ProcessPoolExecutor(2)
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


@pytest.fixture(scope="module")
def spawned_kpis():
    """The main road on 2,000 and 3,000 rows in spawned workers: processes that inherit nothing."""
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        return pool.map_async(main_road, [2000, 3000]).get(timeout=GUARD)


@pytest.mark.parametrize("kind", ["Pool", "ProcessPoolExecutor"])
def test_forked_workers_after_the_main_road_in_the_parent_give_the_kpis_of_spawned_ones(kind, spawned_kpis):
    # The parent's k-means runs on every core and leaves its OpenMP workers in this thread.
    assert main_road(3000) == spawned_kpis[1]
    assert run_in_pool(kind, main_road, [2000, 3000]) == spawned_kpis


def training_rows():
    return sample_loader(3000).get_initial_dataset().x_train


def grandchild(work):
    """`work()` in a child of a forked child."""
    return lambda: in_child(work)


# What the parent ran in the forking thread before the fork.
PARENT_WORK = {
    "k-means": lambda: generate_cluster_labels(training_rows(), seed=4),
    "XGBoost": fit_xgboost_preset,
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


def xgboost_pipeline():
    data = zorv_core.DataPipeline(sample_loader(1000), model=zorv_core.DefaultXGBoostClassifier(),
                                  record_to_db=False)
    data.run()
    return data.state.name


def test_an_xgboost_model_whose_workers_stayed_in_the_parent_is_refused_at_once():
    fitted = fit_xgboost_preset()
    x = np.random.default_rng(1).random((50, 4))
    refused_fit = ("error", "RuntimeError: " + REFUSAL.format(method="fit", work=XGBOOST_WORK))
    assert in_child(fit_xgboost_preset) == refused_fit
    assert in_child(lambda: fitted.predict(x)) == (
        "error", "RuntimeError: " + REFUSAL.format(method="predict", work=XGBOOST_WORK))
    # And in the children of such a child.
    assert in_child(grandchild(fit_xgboost_preset)) == ("ok", refused_fit)
    # A pipeline run ends failed, and a pool hands the error on.
    assert in_child(xgboost_pipeline) == ("ok", "FAILED")
    for kind in ["Pool", "ProcessPoolExecutor"]:
        with pytest.raises(RuntimeError) as refused:
            run_in_pool(kind, fit_xgboost_preset, [0, 1])
        assert str(refused.value) == REFUSAL.format(method="fit", work=XGBOOST_WORK)


def one_openmp_runtime():
    """Whether scikit-learn and XGBoost share one GNU OpenMP runtime in this process (their wheels
    bundle the same build): then k-means leaves workers that XGBoost would wait for."""
    runtimes = {info["filepath"] for info in threadpoolctl.threadpool_info() if info["prefix"] == "libgomp"}
    assert runtimes
    return len(runtimes) == 1


def test_xgboost_after_the_parents_k_means_is_refused_only_where_they_share_the_runtime():
    def fork():
        # A new thread, which has run nothing else.
        generate_cluster_labels(training_rows(), seed=4)
        return in_child(lambda: fit_xgboost_preset() is not None)

    report = in_a_new_thread(fork)
    if one_openmp_runtime():
        assert report == ("error", "RuntimeError: " + REFUSAL.format(method="fit", work=KMEANS_WORK))
    else:
        assert report == ("ok", True)


def random_forest_pipeline():
    data = zorv_core.DataPipeline(sample_loader(1000), record_to_db=False)
    data.run()


# The parent fits XGBoost in its main thread and forks from a new thread (of what the process
# ran, only what that thread runs counts): what that thread runs first, and what the child runs.
# XGBoost runs in each child.
RUNS = {
    "nothing in the forking thread": (lambda: None, fit_xgboost_preset),
    "the random-forest preset's data pipeline": (random_forest_pipeline, fit_xgboost_preset),
    "XGBoost in the parent, and in a thread the child starts": (
        fit_xgboost_preset, lambda: in_a_new_thread(fit_xgboost_preset)),
}


@pytest.mark.parametrize("before, work", RUNS.values(), ids=RUNS.keys())
def test_xgboost_runs_in_a_forked_child_where_no_workers_stayed_behind(before, work):
    fit_xgboost_preset()  # in the main thread, which does not fork

    def fork():
        before()
        return in_child(lambda: work() is not None)

    assert in_a_new_thread(fork) == ("ok", True)
