"""What the resampling steps say about the rows a repair rests on: groups below the profiling's
low-volume threshold, and rows of other protected values that leave the repaired data set."""
import logging
from types import SimpleNamespace

import numpy as np
import pytest

from zorv_core import BiasParams, Dataset
from zorv_core.pipeline import PipelineState
from zorv_core.pipelines import steps
from zorv_core.pipelines.repair_pipeline import RepairResamplePipeline
from zorv_core.store import Store

PROJECT = SimpleNamespace(id=5, name="Stand-in project")
BIAS = BiasParams("group", 1, 0, 1, 0)


def rows(privileged, unprivileged, other=0):
    """Protected values of one segment: each group with both labels."""
    return [1] * privileged + [0] * unprivileged + [3] * other


def world(groups, thresholds=None):
    """A store over segments laid end to end, `groups` mapping each label to its protected values."""
    protected = np.array([value for values in groups.values() for value in values])
    n = len(protected)
    labels = np.arange(n) % 2
    x = np.arange(n, dtype=float).reshape(-1, 1)
    dataset = Dataset(x_train=x, y_train=labels, protected_train=protected, x_valid=x[:4], y_valid=labels[:4],
                      protected_valid=protected[:4], col={"features_col": np.array(["a"]), "cat_col": [],
                                                          "cont_col": ["a"]})
    store = Store()
    store.dataset, store.bias_params, store.repaired_datasets = dataset, BIAS, []
    if thresholds is not None:
        store.thresholds = list(thresholds)
    masks, start = {}, 0
    for label, values in groups.items():
        masks[label] = np.zeros(n, bool)
        masks[label][start:start + len(values)] = True
        start += len(values)
    store.segment_labels = masks
    return store


def warnings_of(store, step, caplog):
    caplog.clear()
    pipeline = RepairResamplePipeline(store=Store(store), steps=[step], random_seed=7, project=PROJECT,
                                      record_to_db=False)
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and r.name.startswith("zorv_core")]


THIN = ("Resampled segments whose privileged or unprivileged group has fewer training rows than the profiling's "
        "low-volume threshold ({}); the repaired data set repeats their few rows: {}")
GROUPS = {"thin": rows(10, 2), 7: rows(8, 8)}


@pytest.mark.parametrize("thresholds, named", [
    pytest.param(None, THIN.format(1000, "'thin' (privileged 10, unprivileged 2), 7 (privileged 8, unprivileged 8)"),
                 id="default-threshold"),
    pytest.param([("ProtectedStatsStep", "group_threshold", 5)],
                 THIN.format(5, "'thin' (privileged 10, unprivileged 2)"), id="protected-stats-threshold"),
    pytest.param([("ProtectedStatsStep", "group_threshold", 9), ("ProfilerStep", "group_threshold", 3.5),
                  ("TargetLeakageStep", "group_threshold", 100)],
                 THIN.format(3.5, "'thin' (privileged 10, unprivileged 2)"), id="the-profilings-latest"),
    pytest.param([("ProtectedStatsStep", "group_threshold", 2)], None, id="none-below"),
])
@pytest.mark.parametrize("make_step", [
    pytest.param(lambda store: steps.ResampleBiasedSegmentsStep(feature_list=["thin", 7, "thin"]), id="listed"),
    pytest.param(lambda store: steps.ResampleCustomSegmentsStep(segment_masks=store.segment_labels), id="custom"),
])
def test_thin_groups_are_named_once_per_run(caplog, thresholds, named, make_step):
    caplog.set_level(logging.INFO)
    store = world(GROUPS, thresholds)
    assert warnings_of(store, make_step(store), caplog) == ([named] if named else [])


@pytest.mark.parametrize("groups, expected", [
    pytest.param({"a": rows(4, 4, other=3), "b": rows(3, 3, other=2)},
                 ["5 of the 19 training rows leave the repaired data set: their protected value is neither the "
                  "privileged (1) nor the unprivileged one (0)"], id="third-value"),
    pytest.param({"a": rows(4, 4), "b": rows(3, 3)}, [], id="two-values"),
])
def test_rows_of_other_protected_values_are_counted(caplog, groups, expected):
    caplog.set_level(logging.INFO)
    store = world(groups, [("ProtectedStatsStep", "group_threshold", 1)])
    assert warnings_of(store, steps.ResampleBiasedSegmentsStep(feature_list=["a"]), caplog) == expected
    # Rows outside the resampled segments leave too: the count is over all training rows.
    repaired = store.repaired_datasets[-1]
    assert set(repaired.protected_train.tolist()) <= {0, 1}
