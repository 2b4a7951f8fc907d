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
    """The warnings of a repair run with `step` on a store reading through to `store`; the
    run's store is left as `store.run_store`."""
    caplog.clear()
    pipeline = RepairResamplePipeline(store=Store(store), steps=[step], random_seed=7, project=PROJECT,
                                      record_to_db=False)
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    store.run_store = pipeline.store
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and r.name.startswith("zorv_core")]


def segment(privileged_favourable, privileged_unfavourable, unprivileged_favourable, unprivileged_unfavourable):
    """Protected values and labels of one segment, by group and outcome."""
    counts = [(1, 1, privileged_favourable), (1, 0, privileged_unfavourable), (0, 1, unprivileged_favourable),
              (0, 0, unprivileged_unfavourable)]
    return [(group, label) for group, label, count in counts for _ in range(count)]


def labelled_world(segments, thresholds=None):
    """A store over `segments` (label -> list of (protected value, label)) laid end to end."""
    pairs = [pair for values in segments.values() for pair in values]
    store = world({label: [group for group, _ in values] for label, values in segments.items()}, thresholds)
    labels = np.array([label for _, label in pairs])
    old = store.dataset
    store.dataset = Dataset(x_train=old.x_train, y_train=labels, protected_train=old.protected_train,
                            x_valid=old.x_valid, y_valid=labels[:4], protected_valid=old.protected_valid,
                            col=old.col)
    return store


SUMMARY = "Resampled {} segments: {}. Smallest: {}. Details at debug level."
ONE = "Resampled 1 segment: {}. Smallest: {}. Details at debug level."
THIN = "{} from a group under the low-volume threshold of {} rows, whose few rows repeat"
UNBALANCED = "{} left unbalanced, a group having no rows of an outcome"
LOW = [("ProtectedStatsStep", "group_threshold", 4)]


@pytest.mark.parametrize("segments, thresholds, expected", [
    pytest.param({"thin": segment(5, 5, 1, 1), 7: segment(4, 4, 4, 4)}, None,
                 SUMMARY.format(2, THIN.format(2, 1000), "'thin' (10 privileged, 2 unprivileged rows)"),
                 id="thin-under-the-default-threshold"),
    pytest.param({"thin": segment(5, 5, 1, 1), 7: segment(4, 4, 4, 4)}, [("ProtectedStatsStep", "group_threshold", 5)],
                 SUMMARY.format(2, THIN.format(1, 5), "'thin' (10 privileged, 2 unprivileged rows)"),
                 id="the-protected-stats-threshold"),
    pytest.param({"thin": segment(5, 5, 1, 1), 7: segment(4, 4, 4, 4)},
                 [("ProtectedStatsStep", "group_threshold", 9), ("ProfilerStep", "group_threshold", 3.5),
                  ("TargetLeakageStep", "group_threshold", 100)],
                 SUMMARY.format(2, THIN.format(1, 3.5), "'thin' (10 privileged, 2 unprivileged rows)"),
                 id="the-profilings-latest"),
    pytest.param({"no favourable unprivileged": segment(3, 3, 0, 4), "no privileged": segment(0, 0, 5, 5),
                  "fine": segment(4, 4, 4, 4)}, LOW,
                 SUMMARY.format(3, UNBALANCED.format(2), "'no privileged' (0 privileged, 10 unprivileged rows)"),
                 id="a-group-without-rows-of-an-outcome"),
    pytest.param({"thin": segment(2, 1, 1, 2), "empty": segment(6, 6, 6, 0), "fine": segment(4, 4, 4, 4)}, LOW,
                 SUMMARY.format(3, THIN.format(1, 4) + "; " + UNBALANCED.format(1),
                                "'thin' (3 privileged, 3 unprivileged rows)"),
                 id="both-kinds"),
    pytest.param({"a segment label far longer than the thirty characters shown": segment(0, 2, 3, 3)}, LOW,
                 ONE.format(UNBALANCED.format(1), "'a segment label far longer th... (2 privileged, 6 "
                                "unprivileged rows)"), id="a-long-label-is-cut"),
    pytest.param({"é" * 40: segment(0, 2, 3, 3)}, LOW,
                 ONE.format(UNBALANCED.format(1), "'" + "é" * 29 + "... (2 privileged, 6 unprivileged rows)"),
                 id="a-long-label-is-cut-by-characters"),
    pytest.param({"one outcome only": segment(5, 0, 6, 0), "fine": segment(4, 4, 4, 4)}, LOW, None,
                 id="an-outcome-without-rows-in-both-groups-is-balanced"),
    pytest.param({"fine": segment(4, 4, 4, 4)}, LOW, None, id="none-short"),
])
@pytest.mark.parametrize("make_step", [
    pytest.param(lambda labels: steps.ResampleBiasedSegmentsStep(feature_list=labels + labels[:1]), id="listed"),
    pytest.param(lambda labels: steps.ResampleCustomSegmentsStep(), id="custom"),
])
def test_one_short_warning_counts_each_kind_of_segment(caplog, segments, thresholds, expected, make_step):
    caplog.set_level(logging.INFO)
    store = labelled_world(segments, thresholds)
    step = make_step(list(segments))
    if isinstance(step, steps.ResampleCustomSegmentsStep):
        step.segment_masks = store.segment_labels
    assert warnings_of(store, step, caplog) == ([expected] if expected else [])
    # True for each kind: a short segment's groups are drawn to one size per outcome, an
    # unbalanced one keeps its groups as they are.
    for label, values in segments.items():
        drawn = [len(picks) for picks in store.run_store.resampling_indx[label]]
        counts = [sum(1 for pair in values if pair == key) for key in [(0, 1), (1, 1), (0, 0), (1, 0)]]
        for outcome in (0, 2):
            if counts[outcome] and counts[outcome + 1]:
                assert drawn[outcome] == drawn[outcome + 1] == max(counts[outcome], counts[outcome + 1])
            else:
                assert drawn[outcome:outcome + 2] == counts[outcome:outcome + 2]


def test_each_short_segment_is_detailed_at_debug_level(caplog):
    caplog.set_level(logging.DEBUG)
    store = labelled_world({"thin": segment(2, 1, 1, 2), 5: segment(6, 6, 6, 0), "fine": segment(4, 4, 4, 4)}, LOW)
    warnings_of(store, steps.ResampleBiasedSegmentsStep(feature_list=["thin", 5, "fine"]), caplog)
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG and "segment" in r.getMessage()] == [
        "Resampled segment 'thin': privileged 3 training rows (2 favourable), unprivileged 3 (1 favourable): drawn "
        "from a group under the low-volume threshold (4)",
        "Resampled segment 5: privileged 12 training rows (6 favourable), unprivileged 6 (6 favourable): left "
        "unbalanced, a group having no rows of an outcome"]


def test_without_debug_logging_no_detail_is_made(caplog):
    caplog.set_level(logging.INFO)
    store = labelled_world({"empty": segment(6, 6, 6, 0)}, LOW)
    warnings_of(store, steps.ResampleBiasedSegmentsStep(feature_list=["empty"]), caplog)
    assert not [r for r in caplog.records if r.levelno == logging.DEBUG]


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


def test_the_values_of_an_encoded_column_are_the_users_own(caplog):
    from sklearn.preprocessing import LabelEncoder

    caplog.set_level(logging.INFO)
    store = world({"a": rows(4, 4, other=3)}, [("ProtectedStatsStep", "group_threshold", 1)])
    # Codes 0, 1 and 3 stand for 'Female', 'Male' and 'Other' (2 is 'None').
    store.encoder = {"group": LabelEncoder().fit(["Female", "Male", "None", "Other"]), "other": None}
    assert warnings_of(store, steps.ResampleBiasedSegmentsStep(feature_list=["a"]), caplog) == [
        "3 of the 11 training rows leave the repaired data set: their protected value is neither the privileged "
        "('Male') nor the unprivileged one ('Female')"]


def test_a_loaders_data_pipeline_shows_the_tables_values(caplog, project):
    from zorv_core import BiasParams, DataPipeline, dataset_loader_from_pandas, load_sample
    from zorv_core.transforms import ConvertUnknownToNaN, Dropna, EncodeLabels

    caplog.set_level(logging.INFO)
    frame = load_sample("adult").iloc[:1500]
    params = BiasParams("race", "White", "Black", ">50K", "<=50K")
    loader = dataset_loader_from_pandas(frame, label="income", bias_params=params,
                                        transforms=[ConvertUnknownToNaN, Dropna, EncodeLabels])
    data = DataPipeline(loader, project=project, record_to_db=False)
    rows = len(loader.initial_dataset.x_train)
    step = steps.ResampleCustomSegmentsStep(segment_masks={"all": np.ones(rows, bool)})
    messages = warnings_of(Store(data.store), step, caplog)
    others = int(np.isin(loader.initial_dataset.protected_train, loader.bias_params[1:3], invert=True).sum())
    assert others > 0
    assert messages[-1] == (f"{others} of the {rows} training rows leave the repaired data set: their protected value "
                            "is neither the privileged ('White') nor the unprivileged one ('Black')")


class OwnRepair(steps.ResampleCustomSegmentsStep):
    """A user's repair step: the library's, with its own masks."""

    def __init__(self, masks):
        super().__init__(segment_masks=masks)

    def execute(self, log, pipeline, **kwargs):
        super().execute(log, pipeline, **kwargs)


def test_every_layout_of_a_repair_warns_once_per_run_with_its_own_counts(caplog):
    from conftest import run_together
    from zorv_core.pipeline import Pipeline

    caplog.set_level(logging.INFO)
    thin = labelled_world({"thin": segment(2, 1, 1, 2), "fine": segment(4, 4, 4, 4)}, LOW)
    empty = labelled_world({"empty": segment(6, 6, 6, 0), "fine": segment(4, 4, 4, 4)}, LOW)
    expected = {id(thin): SUMMARY.format(2, THIN.format(1, 4), "'thin' (3 privileged, 3 unprivileged rows)"),
                id(empty): SUMMARY.format(2, UNBALANCED.format(1), "'empty' (12 privileged, 6 unprivileged rows)")}

    def nested(store):
        inner = RepairResamplePipeline(steps=[OwnRepair(store.segment_labels)], random_seed=7, project=PROJECT,
                                       record_to_db=False)
        return Pipeline(store=Store(store), steps=[inner], project=PROJECT, record_to_db=False)

    # A subclassed step in a repair pipeline nested in a user's pipeline, run twice: one warning per run.
    for store in (thin, empty):
        caplog.clear()
        pipeline = nested(store)
        pipeline.run()
        pipeline.run()
        assert pipeline.state == PipelineState.COMPLETE
        assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [expected[id(store)]] * 2
    # Two repairs in threads started together: each warns of its own segments.
    caplog.clear()
    pipelines = {id(store): nested(store) for store in (thin, empty)}
    order = list(pipelines.values())
    results, errors = run_together(2, lambda: order.pop().run())
    assert errors == [] and all(p.state == PipelineState.COMPLETE for p in pipelines.values())
    assert sorted(r.getMessage() for r in caplog.records if r.levelno == logging.WARNING) == sorted(expected.values())


NOBODY = "{} with no training rows of either group, which add nothing"


@pytest.mark.parametrize("groups, summary, details", [
    pytest.param({"nobody": rows(0, 0, other=4), "thin": rows(2, 2), "fine": rows(5, 5)},
                 SUMMARY.format(3, THIN.format(1, 4) + "; " + NOBODY.format(1),
                                "'thin' (2 privileged, 2 unprivileged rows)"),
                 ["Resampled segment 'nobody': privileged 0 training rows (0 favourable), unprivileged 0 (0 "
                  "favourable): nothing drawn, neither group having a row",
                  "Resampled segment 'thin': privileged 2 training rows (1 favourable), unprivileged 2 (1 "
                  "favourable): drawn from a group under the low-volume threshold (4)"], id="beside-a-thin-one"),
    pytest.param({"nobody": rows(0, 0, other=4), "fine": rows(5, 5)},
                 "Resampled 2 segments: " + NOBODY.format(1) + ". Details at debug level.",
                 ["Resampled segment 'nobody': privileged 0 training rows (0 favourable), unprivileged 0 (0 "
                  "favourable): nothing drawn, neither group having a row"], id="alone"),
])
def test_a_segment_without_rows_of_either_group_is_said_to_add_nothing(caplog, groups, summary, details):
    # Such a segment (only rows of other protected values) has nothing to draw from: it is
    # neither thin nor unbalanced.
    caplog.set_level(logging.DEBUG)
    store = world(groups, LOW)
    said = warnings_of(store, steps.ResampleBiasedSegmentsStep(feature_list=list(groups)), caplog)
    assert said[0] == summary
    assert [r.getMessage() for r in caplog.records
            if r.levelno == logging.DEBUG and r.getMessage().startswith("Resampled segment")] == details
    assert [len(picks) for picks in store.run_store.resampling_indx["nobody"]] == [0, 0, 0, 0]
