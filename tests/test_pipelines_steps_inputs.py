"""The arrays the steps hand to the compiled kernels: checked before they are read, and owned
while the kernels run without the interpreter lock."""
import logging
from types import SimpleNamespace

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier

import repair_reference as ref
from zorv_core import BiasParams, Dataset
from zorv_core.model import Model
from zorv_core.pipelines import steps
from zorv_core.store import Store

N = 40
BIAS = BiasParams("group", 1, 0, 1, 0)
NAMES = ["a", "b", "c"]


class Running(SimpleNamespace):
    """The members of a running pipeline that the steps read."""

    random_seed = 4

    def add_tag(self, tag):
        self.store.set_default("tags", [])
        self.store.tags.append(tag)


def table(seed=8, rows=N):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(rows, 3)), rng.integers(0, 2, rows), rng.integers(0, 2, rows)


def make_store(mask=None, **replaced):
    """A store as an identify and a repair pipeline leave it, with one segment of every row
    (or the given mask) and the data set's arrays replaced as given."""
    x, y, p = table()
    arrays = {"x_train": x, "y_train": y, "protected_train": p}
    arrays.update(replaced)
    store = Store()
    store.dataset = Dataset(**arrays, x_valid=x[:4], y_valid=y[:4], protected_valid=p[:4],
                            col={"features_col": NAMES, "cat_col": [], "cont_col": NAMES})
    store.bias_params = BIAS
    store.segment_labels = {"all": np.ones(N, bool) if mask is None else mask}
    store.all_segment_labels = ["all"]
    store.biased_segment_labels = ["all"]
    store.segment_bias_metrics = {"all": 0.1}
    store.target_leakage_issues = []
    return store


# What a step under test holds before it runs: no results of its own.
GIVEN = {"dataset", "bias_params", "segment_labels", "all_segment_labels", "biased_segment_labels",
         "segment_bias_metrics", "target_leakage_issues", "thresholds", "tags"}

ONE = np.array([1])
LONGER = np.ones(N + 1, dtype=np.int64)
COLUMN = np.ones((N, 1), dtype=np.int64)
SHORT_MASK = np.ones(N - 1, bool)
NUMPYS_MASK_ERROR = "boolean index did not match indexed array along axis 0; size of axis is 40"


def fit_segment_step():
    return steps.FitSegmentStep(Model(DecisionTreeClassifier(random_state=0)))


@pytest.mark.parametrize("make_step, replaced, error, text", [
    # One label and one protected value per training row, named when they are not.
    pytest.param(lambda: steps.ProtectedStatsStep(group_threshold=1), {"protected_train": ONE}, ValueError,
                 "protected_train must hold one protected value per training row: 40 rows, 1 protected value",
                 id="ProtectedStatsStep, one protected value"),
    pytest.param(lambda: steps.ProtectedStatsStep(group_threshold=1), {"protected_train": LONGER}, ValueError,
                 "protected_train must hold one protected value per training row: 40 rows, 41 protected values",
                 id="ProtectedStatsStep, a protected value too many"),
    pytest.param(lambda: steps.ProtectedStatsStep(group_threshold=1), {"y_train": COLUMN}, ValueError,
                 "y_train must hold one label per training row: 40 rows, shape (40, 1)",
                 id="ProtectedStatsStep, labels in a column"),
    pytest.param(steps.TargetLeakageStep, {"y_train": ONE}, ValueError,
                 "y_train must hold one label per training row: 40 rows, 1 label",
                 id="TargetLeakageStep, one label"),
    pytest.param(steps.DemographicLeakageStep, {"protected_train": COLUMN}, ValueError,
                 "protected_train must hold one protected value per training row: 40 rows, shape (40, 1)",
                 id="DemographicLeakageStep, protected values in a column"),
    pytest.param(lambda: steps.ResampleUnbiasedSegmentsStep(feature_list=["all"]), {"y_train": ONE}, ValueError,
                 "y_train must hold one label per training row: 40 rows, 1 label",
                 id="ResampleUnbiasedSegmentsStep, one label"),
    pytest.param(lambda: steps.ResampleCustomSegmentsStep(segment_masks={"all": np.ones(N, bool)}),
                 {"protected_train": LONGER}, ValueError,
                 "protected_train must hold one protected value per training row: 40 rows, 41 protected values",
                 id="ResampleCustomSegmentsStep, a protected value too many"),
    # A short table is the array named, not the labels that outnumber it.
    *[pytest.param(make, {"x_train": table()[0][:-1]}, ValueError,
                   "x_train must hold one row per training row: 40 rows in y_train and protected_train, 39 in x_train",
                   id=f"{name}, a short table")
      for name, make in [("ProtectedStatsStep", lambda: steps.ProtectedStatsStep(group_threshold=1)),
                         ("TargetLeakageStep", steps.TargetLeakageStep),
                         ("DemographicLeakageStep", steps.DemographicLeakageStep),
                         ("ResampleUnbiasedSegmentsStep", lambda: steps.ResampleUnbiasedSegmentsStep(feature_list=["all"])),
                         ("ResampleBiasedSegmentsStep", steps.ResampleBiasedSegmentsStep)]],
    # A table of the training rows in one dimension, or one row short or long: refused by the
    # custom step too, before its masks are measured against it.
    *[pytest.param(make, {"x_train": x_train}, ValueError, text, id=f"{name}, {case}")
      for name, make in [("ResampleCustomSegmentsStep",
                          lambda: steps.ResampleCustomSegmentsStep(segment_masks={"all": np.ones(N, bool)})),
                         ("ResampleBiasedSegmentsStep", steps.ResampleBiasedSegmentsStep),
                         ("ProtectedStatsStep", lambda: steps.ProtectedStatsStep(group_threshold=1)),
                         ("TargetLeakageStep", steps.TargetLeakageStep)]
      for case, x_train, text in [
          ("a table a row long", np.ones((N + 1, 3)),
           "x_train must hold one row per training row: 40 rows in y_train and protected_train, 41 in x_train"),
          ("a table of one dimension", np.ones(N),
           "x_train must hold one row per training row, in two dimensions: 40 rows, shape (40,)"),
          ("a table of three dimensions", np.ones((N, 3, 1)),
           "x_train must hold one row per training row, in two dimensions: 40 rows, shape (40, 3, 1)")]],
    pytest.param(lambda: steps.ResampleCustomSegmentsStep(segment_masks={"all": np.ones(N, bool)}),
                 {"x_train": table()[0][:-1]}, ValueError,
                 "x_train must hold one row per training row: 40 rows in y_train and protected_train, 39 in x_train",
                 id="ResampleCustomSegmentsStep, a short table"),
    pytest.param(lambda: steps.GetGroupLabelStep(cluster_labels=np.zeros((N, 1)), group_def=["unsupervised"]),
                 {}, ValueError, "cluster_labels must hold one label per training row: 40 rows, shape (40, 1)",
                 id="GetGroupLabelStep, cluster labels in a column"),
    # A segment mask of another length fails as selecting rows with it fails.
    pytest.param(steps.ProtectedStatsStep, {"mask": SHORT_MASK}, IndexError, NUMPYS_MASK_ERROR,
                 id="ProtectedStatsStep, short mask"),
    pytest.param(steps.ProfilerStep, {"mask": SHORT_MASK}, IndexError, NUMPYS_MASK_ERROR,
                 id="ProfilerStep, short mask"),
    pytest.param(steps.TargetLeakageStep, {"mask": SHORT_MASK}, IndexError, NUMPYS_MASK_ERROR,
                 id="TargetLeakageStep, short mask"),
    pytest.param(fit_segment_step, {"mask": SHORT_MASK}, IndexError, NUMPYS_MASK_ERROR,
                 id="FitSegmentStep, short mask"),
    pytest.param(steps.ResampleBiasedSegmentsStep, {"mask": SHORT_MASK}, IndexError, NUMPYS_MASK_ERROR,
                 id="ResampleBiasedSegmentsStep, short mask"),
])
def test_mis_shaped_inputs_fail_before_anything_reads_them(make_step, replaced, error, text):
    store = make_store(**replaced)
    with pytest.raises(error) as raised:
        make_step().execute(logging.getLogger("test"), Running(store=store))
    assert str(raised.value).startswith(text)
    assert set(store._db) <= GIVEN


class Rewriting(np.random.Generator):
    """A generator that, at every draw, overwrites the arrays it handed out before."""

    def __init__(self, seed):
        super().__init__(np.random.PCG64(seed))
        self.given = []

    def choice(self, *args, **kwargs):
        for earlier in self.given:
            earlier[...] = 2 ** 40
        drawn = super().choice(*args, **kwargs)
        self.given.append(drawn)
        return drawn


def custom_repair(store, random_seed):
    x = store.dataset.x_train
    masks = {"low": x[:, 0] < 0.3, "high": x[:, 0] > -0.3}
    steps.ResampleCustomSegmentsStep(segment_masks=masks).execute(
        logging.getLogger("test"), Running(store=store, random_seed=random_seed))
    repaired = store.repaired_datasets[-1]
    return (repaired.x_train, repaired.y_train, repaired.protected_train), store.resampling_indx


def test_draws_the_generator_rewrites_later_are_not_what_is_copied():
    # A generator passed as the seed is used as it is. What it returns is copied when it is
    # drawn: rewriting it afterwards changes neither the rows nor the samples.
    x, y, p = table(3, 300)
    got = steps.resample_group(x, y, p, 1, 0, 1, 0, 1, Rewriting(5))
    expected = ref.resample_group(x, y, p, 1, 0, 1, 0, 1, np.random.Generator(np.random.PCG64(5)))
    for a, e in zip((*got[:3], *got[3]), (*expected[:3], *expected[3])):
        assert a.dtype == e.dtype and np.array_equal(a, e)

    # The steps gather every segment's rows after the last segment's draws.
    got, got_indx = custom_repair(make_store(), Rewriting(6))
    expected, expected_indx = custom_repair(make_store(), np.random.Generator(np.random.PCG64(6)))
    for a, e in zip(got, expected):
        assert np.array_equal(a, e)
    for label in expected_indx:
        for a, e in zip(got_indx[label], expected_indx[label]):
            assert np.array_equal(a, e)


class Wild(np.random.Generator):
    def choice(self, a, size=None, replace=True, p=None):
        return np.full(size, a)  # one past the last row of the group


def test_a_draw_outside_its_group_is_refused():
    x, y, p = table(3, 50)
    with pytest.raises(RuntimeError, match="The generator drew a row outside its group"):
        steps.resample_group(x, y, p, 1, 0, 1, 0, 1, Wild(np.random.PCG64(1)))


@pytest.mark.parametrize("variant", [
    "features without columns",
    "big-endian features",
    "big-endian Fortran-ordered features",
    "big-endian labels and groups",
])
def test_resampled_arrays_are_native_whatever_the_table(variant):
    # Equal values give equal arrays, and so equal data set checksums, whatever the byte order
    # of the table they were drawn from.
    x, y, p = table(9, 300)
    if variant == "features without columns":
        x = np.empty((300, 0))
    given_x, given_y, given_p = x, y, p
    if "features" in variant and "big-endian" in variant:
        given_x = x.astype(">f8", order="F" if "Fortran" in variant else "C")
    if variant == "big-endian labels and groups":
        given_y, given_p = y.astype(">i8"), p.astype(">i2")
    got = steps.resample_group(given_x, given_y, given_p, 1, 0, 1, 0, 0.5, 3)
    expected = ref.resample_group(x, y, p.astype(given_p.dtype.newbyteorder("=")), 1, 0, 1, 0, 0.5, 3)
    for a, e in zip(got[:3], expected[:3]):
        assert a.dtype.isnative and a.dtype == e.dtype and a.shape == e.shape
        assert a.tobytes() == e.tobytes()
