import logging
from types import SimpleNamespace

import numpy as np
import pytest
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from zorv_core.dataset import Dataset
from zorv_core.pipeline import Pipeline, PipelineState
from zorv_core.pipelines.steps import NearestNeighborsStep
from zorv_core.store import Store

MESSAGE = "No dataset available at pipeline.store.dataset                for NearestNeighborsStep"


def make_dataset(x):
    x = np.asarray(x, dtype=float)
    n = len(x)
    names = [f"f{i}" for i in range(x.shape[1])]
    return Dataset(x_train=x, y_train=np.zeros(n), protected_train=np.zeros(n), x_valid=x[:1], y_valid=np.zeros(1),
                   protected_valid=np.zeros(1), col={"features_col": names, "cat_col": [], "cont_col": names})


def run(step, store):
    step.execute(logging.getLogger("test"), SimpleNamespace(store=store))


def store_with(x):
    store = Store()
    store.dataset = make_dataset(x)
    return store


def test_the_worked_example_without_scaling():
    store = store_with([[0], [1], [3], [10]])
    run(NearestNeighborsStep(n_neighbors=3, scale_data=False), store)
    found = store.nearest_neighbors
    assert list(found) == ["indxs", "distances"]
    assert found["indxs"].tolist() == [[0, 1, 2], [1, 0, 2], [2, 1, 0], [3, 2, 1]]
    assert found["distances"].tolist() == [[0, 1, 3], [0, 1, 2], [0, 2, 3], [0, 7, 9]]
    assert store.thresholds == [("NearestNeighborsStep", "scale_data", False)]


@pytest.mark.parametrize("scale_data, scaled", [(True, True), (1, True), (None, False), (0, False)])
def test_equals_scikit_learns_search_on_the_scaled_rows(scale_data, scaled):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(200, 4)) * [1, 10, 100, 0]   # the last column has no spread: only centred
    store = store_with(x)
    run(NearestNeighborsStep(7, scale_data), store)
    rows = StandardScaler().fit(x).transform(x) if scaled else x
    distances, indices = NearestNeighbors(n_neighbors=7, algorithm="ball_tree").fit(rows).kneighbors(rows)
    assert np.array_equal(store.nearest_neighbors["indxs"], indices)
    assert np.array_equal(store.nearest_neighbors["distances"], distances)
    assert store.thresholds[0][2] is scale_data


def test_one_neighbour_is_the_row_itself_and_as_many_as_rows_lists_every_row():
    store = store_with([[0, 1], [5, 2], [9, 9]])
    run(NearestNeighborsStep(1), store)
    assert store.nearest_neighbors["indxs"].tolist() == [[0], [1], [2]]
    assert store.nearest_neighbors["distances"].tolist() == [[0], [0], [0]]
    run(NearestNeighborsStep(3), store)
    assert [sorted(row) for row in store.nearest_neighbors["indxs"].tolist()] == [[0, 1, 2]] * 3
    assert len(store.thresholds) == 2


def test_settings_are_kept_under_their_own_names():
    step = NearestNeighborsStep(n_neighbors=5)
    assert vars(step) == {"nr_neighbors": 5, "scale_data": True} and not hasattr(step, "n_neighbors")
    assert vars(NearestNeighborsStep()) == {"nr_neighbors": 10, "scale_data": True}


def test_a_missing_data_set_is_logged_and_the_register_kept(caplog):
    parent = Store()
    parent.thresholds = []
    store = Store(parent_store=parent)
    with caplog.at_level(logging.ERROR):
        run(NearestNeighborsStep(), store)
    [record] = caplog.records
    assert record.getMessage() == MESSAGE and record.levelno == logging.ERROR
    assert isinstance(record.exc_info[1], AttributeError)
    # The register entry went into the parent's list; this store got none of its own.
    assert parent.thresholds == [("NearestNeighborsStep", "scale_data", True)]
    assert vars(store)["_db"] == {} and not hasattr(store, "nearest_neighbors")


class Plan(Pipeline):
    TYPE = "plan"


@pytest.mark.parametrize("rows, n_neighbors", [(3, 4), (5, 0), (5, 2.5)])
def test_impossible_searches_end_the_run(rows, n_neighbors, project):
    store = store_with(np.arange(rows * 2.0).reshape(rows, 2))
    pipeline = Plan(steps=[NearestNeighborsStep(n_neighbors)], store=store, project=project, record_to_db=False)
    pipeline.run()
    assert pipeline.state == PipelineState.FAILED
    assert len(store.thresholds) == 1 and not hasattr(store, "nearest_neighbors")


def test_execute_takes_exactly_log_and_pipeline():
    with pytest.raises(TypeError):
        NearestNeighborsStep().execute(None, SimpleNamespace(store=Store()), extra=1)
