"""resample_group, make_repaired_dataset and the three resampling steps."""
import hashlib
import logging
from types import SimpleNamespace

import numpy as np
import pytest

import repair_reference as ref
from zorv_core import BiasParams, Dataset
from zorv_core.pipeline import PipelineState
from zorv_core.pipelines import steps
from zorv_core.pipelines.repair_pipeline import RepairResamplePipeline
from zorv_core.store import Store

PROJECT = SimpleNamespace(id=5, name="Stand-in project")
BIAS = BiasParams("group", 1, 0, 1, 0)
COL = {"features_col": np.array(["a", "b", "c"]), "cat_col": [], "cont_col": ["a", "b", "c"]}

B2 = ("Failed to resample segment during                    ResampleBiasedSegmentsStep because there is no mask"
      "                    to define it in pipeline.store.segment_labels[seg]")
U1 = ("failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of biased "
      "segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep")


def assert_same_arrays(actual, expected):
    assert len(actual) == len(expected)
    for a, e in zip(actual, expected):
        assert a.dtype == e.dtype and a.shape == e.shape
        assert np.array_equal(a, e)


def random_table(seed, rows, fortran=False):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 3))
    if fortran:
        x = np.asfortranarray(x)
    # A third label and a third group value, which no group takes.
    y = rng.choice([0, 1, 1, 2], size=rows)
    p = rng.choice([0, 0, 1, 3], size=rows)
    return x, y, p


# --- resample_group -----------------------------------------------------------------------

@pytest.mark.parametrize("ratio", [1, 0, 0.5, 0.3, 1.5, -1, 2, np.float32(0.7)])
@pytest.mark.parametrize("seed", range(6))
def test_resample_group_equals_the_reference_draw_for_draw(seed, ratio):
    x, y, p = random_table(seed, rows=[0, 1, 7, 40, 300, 2000][seed], fortran=seed % 2 == 1)
    got = steps.resample_group(x, y, p, 1, 0, 1, 0, ratio, seed + 10)
    expected = ref.resample_group(x, y, p, 1, 0, 1, 0, ratio, seed + 10)
    assert_same_arrays(got[:3], expected[:3])
    assert isinstance(got[3], tuple)
    assert_same_arrays(got[3], expected[3])


@pytest.mark.parametrize("kind", ["text groups", "object features", "float labels", "bool labels", "one-dimensional"])
def test_resample_group_other_element_types(kind):
    rng = np.random.default_rng(3)
    x, y, p = rng.normal(size=(200, 2)), rng.integers(0, 2, 200), rng.integers(0, 2, 200)
    values = (1, 0, 1, 0)
    if kind == "text groups":
        p = np.where(p == 1, "men", "women")
        values = (1, 0, "men", "women")
    elif kind == "object features":
        x = x.astype(object)
    elif kind == "float labels":
        y = y.astype(float)
    elif kind == "bool labels":
        y = y.astype(bool)
        values = (True, False, 1, 0)
    else:
        x = x[:, 0]
    got = steps.resample_group(x, y, p, *values, 1, 4)
    assert_same_arrays(got[:3], ref.resample_group(x, y, p, *values, 1, 4)[:3])


def counts(up, pp, un=0, pn=0):
    """Features 0..n-1, with `up` unprivileged favourable rows first, then the other groups."""
    groups = [(0, 1)] * up + [(1, 1)] * pp + [(0, 0)] * un + [(1, 0)] * pn
    p, y = (np.array(v, dtype=np.int64).reshape(-1) for v in zip(*groups)) if groups else (np.array([]),) * 2
    return np.arange(len(groups), dtype=float).reshape(-1, 1), y, p


@pytest.mark.parametrize("up, pp, ratio, each", [
    (40, 100, 1, 100),
    (7, 10, 0.5, 8),        # 8.5 truncated, never 9
    (3, 4, 0.3, 3),         # the privileged group is drawn down with replacement
    (10, 30, 0, 10),
    (10, 30, 1.5, 40),      # above the larger count
])
def test_resample_group_target_sizes(up, pp, ratio, each):
    x, y, p = counts(up, pp)
    _, _, _, (up_sample, pp_sample, un_sample, pn_sample) = steps.resample_group(x, y, p, 1, 0, 1, 0, ratio, 4)
    assert len(up_sample) == len(pp_sample) == each
    assert set(up_sample) <= set(range(up)) and set(pp_sample) <= set(range(up, up + pp))
    assert len(un_sample) == len(pn_sample) == 0


def test_resample_group_keeps_groups_it_cannot_draw():
    # A negative target: no draw, both groups as they are, in input order.
    x, y, p = counts(10, 30)
    _, _, _, samples = steps.resample_group(x, y, p, 1, 0, 1, 0, -1, 4)
    assert [list(s) for s in samples[:2]] == [list(range(10)), list(range(10, 40))]

    # No unprivileged favourable row: the 12 privileged ones once each; the unfavourable
    # outcome is still balanced, drawn from the fresh generator state.
    x, y, p = counts(0, 12, un=5, pn=9)
    _, y_r, _, samples = steps.resample_group(x, y, p, 1, 0, 1, 0, 1, 4)
    assert len(samples[0]) == 0 and list(samples[1]) == list(range(12))
    fresh = np.random.default_rng(4)
    assert list(samples[2]) == list(12 + fresh.choice(5, size=9))
    assert list(samples[3]) == list(17 + fresh.choice(9, size=9))
    assert list(y_r) == [1] * 12 + [0] * 18


def test_resample_group_empty_and_foreign_rows():
    x = np.ones((4, 3))
    x_r, y_r, p_r, samples = steps.resample_group(x, np.array([5, 5, 1, 0]), np.array([9, 9, 9, 9]), 1, 0, 1, 0, 1, 4)
    assert x_r.shape == (0, 3) and len(y_r) == len(p_r) == 0
    assert [s.dtype for s in samples] == [np.dtype(np.int64)] * 4 and all(len(s) == 0 for s in samples)


def test_resample_group_repeats_and_bad_input():
    x, y, p = random_table(1, 50)
    first, second = (steps.resample_group(x, y, p, 1, 0, 1, 0, 1, 9) for _ in range(2))
    assert_same_arrays(first[:3], second[:3])
    with pytest.raises(ValueError, match="same length"):
        steps.resample_group(x, y, p[:-1], 1, 0, 1, 0, 1, 9)
    with pytest.raises(IndexError, match="out of bounds"):
        steps.resample_group(x[:10], y, p, 1, 0, 1, 0, 1, 9)
    with pytest.raises(ValueError):
        steps.resample_group(x, y, p, 1, 0, 1, 0, float("nan"), 9)


def test_make_repaired_dataset_continues_the_parent_history():
    x, y, p = random_table(2, 20)
    parent = Dataset(x_train=x, y_train=y, protected_train=p, x_valid=x, y_valid=y, protected_valid=p, col=COL,
                     history=[("old", "older", {})], name="parent")
    made = steps.make_repaired_dataset(parent_dataset=parent, x_train_r=x[:3].copy(), y_train_r=y[:3].copy(),
                                       protected_train_r=p[:3].copy(), x_valid_r=parent.x_valid,
                                       y_valid_r=parent.y_valid, protected_valid_r=parent.protected_valid,
                                       col=parent.col, name="Repaired")
    assert len(parent.history) == 2 and len(made.history) == 3
    assert made.history[:2] == parent.history and made.history[2][:2] == (made.id, "Repaired")
    assert made.x_valid is parent.x_valid and made.col is parent.col and made.indices_train is None


# --- the resampling steps -------------------------------------------------------------------

@pytest.fixture
def world():
    """A data pipeline's store with a data set whose rows overlap in four segments."""
    x, y, p = random_table(11, 500)
    x_valid, y_valid, p_valid = random_table(12, 50)
    dataset = Dataset(x_train=x, y_train=y, protected_train=p, x_valid=x_valid, y_valid=y_valid,
                      protected_valid=p_valid, col=COL, name="initial")
    rng = np.random.default_rng(5)
    masks = {0: rng.random(500) < 0.4, 1: rng.random(500) < 0.5, "3__job": x[:, 0] > 0.3, "all": np.ones(500, bool)}
    data_store = Store()
    data_store.dataset = dataset
    data_store.bias_params = BIAS
    data_store.repaired_datasets = []
    for key in ("computed_metrics", "protected_metrics", "diff_metrics"):
        setattr(data_store, key, {})
    return SimpleNamespace(dataset=dataset, masks=masks, store=data_store)


def identified(world, labels, biased):
    """The entries an identification leaves: masks, all labels, the biased ones."""
    store = Store(world.store)
    store.segment_labels = {label: world.masks[label] for label in dict.fromkeys(labels)}
    store.all_segment_labels = list(labels)
    store.biased_segment_labels = list(biased)
    return store


def repair(store, *step_list, seed=7):
    pipeline = RepairResamplePipeline(store=store, steps=list(step_list), random_seed=seed, project=PROJECT,
                                      record_to_db=False)
    pipeline.run()
    return pipeline


def expected_training(world, labels, ratio=1, seed=7):
    x, y, p, indx = ref.resample_segments(world.dataset.x_train, world.dataset.y_train,
                                          world.dataset.protected_train,
                                          [(label, world.masks[label]) for label in labels], BIAS, ratio, seed)
    return (x, y, p), indx


def assert_repaired(world, repaired, labels, ratio=1, seed=7, indx=None):
    expected, expected_indx = expected_training(world, labels, ratio, seed)
    assert_same_arrays((repaired.x_train, repaired.y_train, repaired.protected_train), expected)
    assert (repaired.x_valid, repaired.y_valid, repaired.protected_valid, repaired.col) == (
        world.dataset.x_valid, world.dataset.y_valid, world.dataset.protected_valid, world.dataset.col)
    assert repaired.history[:-1] == world.dataset.history
    if indx is not None:
        assert list(indx) == list(expected_indx)
        for label in indx:
            assert_same_arrays(indx[label], expected_indx[label])


@pytest.mark.parametrize("ratio", [1, 0.5, 0])
def test_biased_and_unbiased_steps_split_the_segments(world, ratio):
    store = identified(world, [0, 1, "3__job", "all"], biased=[1, "all"])
    pipeline = repair(store, steps.ResampleBiasedSegmentsStep(ratio_resample=ratio),
                      steps.ResampleUnbiasedSegmentsStep(ratio_resample=ratio))
    assert pipeline.state == PipelineState.COMPLETE
    biased, unbiased = world.store.repaired_datasets
    assert (biased.name, unbiased.name) == ("ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep")
    assert_repaired(world, biased, [1, "all"], ratio)
    assert_repaired(world, unbiased, [0, "3__job"], ratio, indx=store.resampling_indx)
    assert store.thresholds == [("ResampleBiasedSegmentsStep", "ratio_resample", ratio),
                                ("ResampleUnbiasedSegmentsStep", "ratio_resample", ratio)]
    assert store.tags == ["Repair - Resample biased groups", "Repair - Resample unbiased groups"]
    assert "repaired_datasets" not in store._db


def test_unbiased_labels_keep_their_own_order_each_once(world):
    labels = ["all", 1, "3__job", 1, 0, "all"]
    store = identified(world, labels, biased=[0])
    step = steps.ResampleUnbiasedSegmentsStep()
    repair(store, step)
    assert_repaired(world, world.store.repaired_datasets[-1], ["all", 1, "3__job"], indx=store.resampling_indx)
    assert step.feature_list is None


def test_the_same_repair_in_processes_with_other_hash_seeds(fresh_python):
    code = """
        import hashlib, numpy as np
        from types import SimpleNamespace
        from zorv_core import BiasParams, Dataset
        from zorv_core.store import Store
        from zorv_core.pipelines.repair_pipeline import RepairResamplePipeline
        rng = np.random.default_rng(1)
        x, y, p = rng.normal(size=(300, 2)), rng.integers(0, 2, 300), rng.integers(0, 2, 300)
        labels = [f"{level}__job" for level in range(12)] + ["all", "x", "y"]
        store = Store()
        store.dataset = Dataset(x_train=x, y_train=y, protected_train=p, x_valid=x, y_valid=y, protected_valid=p,
                                col={"features_col": ["a", "b"]})
        store.bias_params = BiasParams("g", 1, 0, 1, 0)
        store.segment_labels = {label: rng.random(300) < 0.3 for label in labels}
        store.all_segment_labels = labels
        store.biased_segment_labels = ["x", "3__job"]
        RepairResamplePipeline(store=store, project=SimpleNamespace(id=1), record_to_db=False).run()
        print(hashlib.sha256(store.repaired_datasets[0].x_train.tobytes()).hexdigest())
    """
    digests = {fresh_python(code, env={"PYTHONHASHSEED": seed}).stdout.split()[-1] for seed in ("1", "2", "3")}
    assert len(digests) == 1


def test_the_segment_list_is_resolved_on_every_run(world):
    store = identified(world, [0, 1], biased=[1])
    step = steps.ResampleUnbiasedSegmentsStep()
    pipeline = repair(store, step)
    store.all_segment_labels = [0, 1, "3__job"]
    store.segment_labels = dict(store.segment_labels, **{"3__job": world.masks["3__job"]})
    pipeline.run()
    first, second = world.store.repaired_datasets
    assert_repaired(world, first, [0])
    assert_repaired(world, second, [0, "3__job"])

    # A list the caller gave is used as given, repeats included.
    given = steps.ResampleBiasedSegmentsStep(feature_list=[1, 1])
    repair(store, given)
    assert_repaired(world, world.store.repaired_datasets[-1], [1, 1], indx=store.resampling_indx)
    assert list(store.resampling_indx) == [1]


@pytest.mark.parametrize("labels, biased, given", [
    ([0, 1], [0, 1], None),      # every label flagged biased
    ([], [], None),              # no label at all
    ([0, 1], [1], []),           # the caller gave an empty list
])
def test_nothing_to_resample_fails_the_run_clearly(world, caplog, labels, biased, given):
    store = identified(world, labels, biased)
    caplog.set_level(logging.INFO)
    pipeline = repair(store, steps.ResampleUnbiasedSegmentsStep(feature_list=given))
    assert pipeline.state == PipelineState.FAILED
    assert "There is no segment to resample in ResampleUnbiasedSegmentsStep" in caplog.text
    assert world.store.repaired_datasets == [] and "resampling_indx" not in store._db
    assert store.thresholds == [("ResampleUnbiasedSegmentsStep", "ratio_resample", 1)]
    assert store.tags == ["Repair - Resample unbiased groups"]


def test_missing_entries(world, caplog):
    caplog.set_level(logging.INFO)
    # No label lists: the message, and the run goes on.
    pipeline = repair(Store(world.store), steps.ResampleUnbiasedSegmentsStep())
    assert pipeline.state == PipelineState.COMPLETE
    assert [(r.levelno, r.getMessage(), r.exc_info[0]) for r in caplog.records if r.levelno >= logging.WARNING] == [
        (logging.ERROR, U1, AttributeError)]
    assert world.store.repaired_datasets == []

    # No masks: one message per label, then nothing to resample.
    caplog.clear()
    store = Store(world.store)
    pipeline = repair(store, steps.ResampleBiasedSegmentsStep(feature_list=[0, 1]))
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR][:2] == [B2, B2]
    assert pipeline.state == PipelineState.FAILED

    # A label without a mask is a key error that fails the run.
    store = identified(world, [0], biased=[])
    assert repair(store, steps.ResampleBiasedSegmentsStep(feature_list=[0, 5])).state == PipelineState.FAILED
    assert world.store.repaired_datasets == []


def test_a_chain_without_a_list_gets_one_in_the_running_store(world):
    store = Store()
    for key in ("dataset", "bias_params"):
        setattr(store, key, getattr(world.store, key))
    store.segment_labels = {0: world.masks[0]}
    repair(store, steps.ResampleBiasedSegmentsStep(feature_list=[0]))
    assert len(store._db["repaired_datasets"]) == 1


def test_masks_that_are_not_boolean_arrays_select_as_numpy_does(world):
    store = identified(world, [], biased=[])
    positions = np.flatnonzero(world.masks[0])
    store.segment_labels = {"listed": positions, "series": list(world.masks[1])}
    repair(store, steps.ResampleBiasedSegmentsStep(feature_list=["listed", "series"]))
    x, y, p, _ = ref.resample_segments(world.dataset.x_train, world.dataset.y_train, world.dataset.protected_train,
                                       [("listed", positions), ("series", list(world.masks[1]))], BIAS, 1, 7)
    repaired = world.store.repaired_datasets[-1]
    assert_same_arrays((repaired.x_train, repaired.y_train, repaired.protected_train), (x, y, p))

    store.segment_labels = {"short": world.masks[0][:-1]}
    assert repair(store, steps.ResampleBiasedSegmentsStep(feature_list=["short"])).state == PipelineState.FAILED


def test_custom_segments(world, caplog):
    caplog.set_level(logging.INFO)
    masks = world.masks
    store = Store(world.store)
    too_long = np.append(masks[1], True)
    step = steps.ResampleCustomSegmentsStep(ratio_resample=0.5, segment_masks={
        "first": masks[0], "too long": too_long, "too short": masks[1][:-1], "ints": masks["3__job"].astype(int)})
    pipeline = repair(store, step)
    assert pipeline.state == PipelineState.COMPLETE
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert [w for w in warnings if w.startswith("Length")] == [
        "Length of mask for segment is shorter than the length of the training dataset"] * 2
    repaired = world.store.repaired_datasets[-1]
    assert repaired.name == "ResampleCustomSegmentsStep"
    x, y, p, indx = ref.resample_segments(world.dataset.x_train, world.dataset.y_train, world.dataset.protected_train,
                                          [("first", masks[0]), ("ints", masks["3__job"])], BIAS, 0.5, 7)
    assert_same_arrays((repaired.x_train, repaired.y_train, repaired.protected_train), (x, y, p))
    assert list(store.resampling_indx) == ["first", "ints"]
    assert store.thresholds == [("ResampleCustomSegmentsStep", "ratio_resample", 0.5)]
    assert store.tags == ["Repair - Resample user-defined groups"]


def test_custom_segments_single_empty_and_missing(world):
    store = Store(world.store)
    mask = world.masks[1]
    repair(store, steps.ResampleCustomSegmentsStep(segment_masks={"one": mask}))
    expected = steps.resample_group(world.dataset.x_train[mask], world.dataset.y_train[mask],
                                    world.dataset.protected_train[mask], 1, 0, 1, 0, 1, 7)
    repaired = world.store.repaired_datasets[-1]
    assert_same_arrays((repaired.x_train, repaired.y_train, repaired.protected_train), expected[:3])

    # Nothing to resample: nothing stored, and the run completes.
    before = store.resampling_indx
    assert repair(store, steps.ResampleCustomSegmentsStep(segment_masks={})).state == PipelineState.COMPLETE
    assert len(world.store.repaired_datasets) == 1 and store.resampling_indx is before
    # A mask that selects no row still counts.
    repair(store, steps.ResampleCustomSegmentsStep(segment_masks={"none": np.zeros(500, bool)}))
    assert len(world.store.repaired_datasets[-1].x_train) == 0 and list(store.resampling_indx) == ["none"]
    # No masks at all fails the run.
    assert repair(store, steps.ResampleCustomSegmentsStep()).state == PipelineState.FAILED


def test_steps_keep_their_settings_and_ignore_extra_keywords(world):
    step = steps.ResampleUnbiasedSegmentsStep(2, ["a"])
    assert (step.ratio_resample, step.feature_list) == (2, ["a"])
    assert vars(steps.ResampleCustomSegmentsStep()) == {"ratio_resample": 1, "segment_masks": None}
    store = identified(world, [0, 1], biased=[1])
    pipeline = RepairResamplePipeline(store=store, project=PROJECT, record_to_db=False)
    steps.ResampleBiasedSegmentsStep().execute(pipeline.log, pipeline, extra=1)
    assert len(world.store.repaired_datasets) == 1
    assert repr(step) == "<Step: ResampleUnbiasedSegmentsStep>"


@pytest.mark.parametrize("seed", range(4))
def test_steps_equal_the_reference_on_random_data(seed):
    rng = np.random.default_rng(seed)
    rows = int(rng.integers(1, 3000))
    x, y, p = random_table(seed, rows, fortran=seed % 2 == 0)
    dataset = Dataset(x_train=x, y_train=y, protected_train=p, x_valid=x[:5], y_valid=y[:5], protected_valid=p[:5],
                      col=COL)
    labels = list(range(int(rng.integers(2, 12))))
    store = Store()
    store.dataset, store.bias_params = dataset, BIAS
    store.segment_labels = {label: rng.random(rows) < rng.random() for label in labels}
    store.all_segment_labels, store.biased_segment_labels = labels, labels[::3]
    ratio = [1, 0.25, 0, 1.75][seed]
    repair(store, steps.ResampleUnbiasedSegmentsStep(ratio_resample=ratio), seed=seed)
    kept = [label for label in labels if label not in labels[::3]]
    x_r, y_r, p_r, indx = ref.resample_segments(x, y, p, [(label, store.segment_labels[label]) for label in kept],
                                                BIAS, ratio, seed)
    repaired = store.repaired_datasets[0]
    assert_same_arrays((repaired.x_train, repaired.y_train, repaired.protected_train), (x_r, y_r, p_r))
    for label in kept:
        assert_same_arrays(store.resampling_indx[label], indx[label])
    assert hashlib.sha256(repaired.x_train.tobytes()).digest() == hashlib.sha256(np.ascontiguousarray(x_r).tobytes()).digest()
