import numpy as np
import pytest

from zorv_core.dataset import Dataset
from zorv_core.pipeline import Pipeline, PipelineState
from zorv_core.pipelines.steps import BinningStep, make_binned_dataset
from zorv_core.store import Store

DEFAULT_LEVELS = [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]


class Bare(Pipeline):
    TYPE = "bare"


def dataset(train_columns, valid_columns, cont_col, names=None):
    """A data set whose feature columns are the given columns (train and valid)."""
    x_train = np.column_stack(train_columns)
    x_valid = np.column_stack(valid_columns)
    names = names or [f"f{i}" for i in range(x_train.shape[1])]
    col = {"features_col": names, "cat_col": [n for n in names if n not in (cont_col or [])], "cont_col": cont_col}
    return Dataset(x_train=x_train, y_train=np.arange(len(x_train)) % 2, protected_train=np.ones(len(x_train)),
                   x_valid=x_valid, y_valid=np.arange(len(x_valid)) % 2, protected_valid=np.zeros(len(x_valid)),
                   col=col)


def run_binning(data, project, step=None):
    store = Store()
    store.dataset = data
    pipeline = Bare(name="Binning", steps=[step or BinningStep()], store=store, project=project, record_to_db=False)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    return store


def reference(train, valid, levels):
    """NumPy: cut points of the finite training values, digitize with right=True, missing kept missing."""
    finite = train[np.isfinite(train)]
    cuts = np.quantile(finite, levels)
    binned = [np.where(np.isnan(v), np.nan, np.digitize(v, cuts, right=True)) for v in (train, valid)]
    return cuts, binned


def test_constructor_defaults_are_fresh_lists():
    a, b, c = BinningStep(), BinningStep([]), BinningStep(None)
    assert a.binning_quantiles == b.binning_quantiles == c.binning_quantiles == DEFAULT_LEVELS
    assert type(a.binning_quantiles[0]) is int
    a.binning_quantiles.append(1.0)
    assert b.binning_quantiles == DEFAULT_LEVELS
    levels = (0.5, 0.25)
    assert BinningStep(levels).binning_quantiles is levels
    assert BinningStep(binning_quantiles=np.array([0.5])).binning_quantiles == [0.5]
    with pytest.raises(ValueError, match="truth value"):
        BinningStep(np.array([0.1, 0.5]))
    assert make_binned_dataset.__doc__ == " create a binned dataset"


WORKED = [
    # training column, validation column, levels, cut points, training bins, validation bins
    (np.arange(11.0), [-5, 0, 0.5, 1, 9, 9.5, 42], DEFAULT_LEVELS, list(range(10)), list(range(11)),
     [0, 0, 1, 1, 9, 10, 10]),
    (np.array([0, 0, 0, 0, 0, 0, 5, 6, 7, 8.0]), [0, 5, 8, 9], DEFAULT_LEVELS,
     [0, 0, 0, 0, 0, 0, 2.0000000000000018, 5.3, 6.2, 7.1], [0] * 6 + [7, 8, 9, 10], [0, 7, 10, 10]),
    (np.full(5, 3.0), [2, 3, 4], DEFAULT_LEVELS, [3.0] * 10, [0] * 5, [0, 0, 10]),
    (np.arange(11.0), [-1, 5, 7], [0, 0.5], [0, 5], [0] + [1] * 5 + [2] * 5, [0, 1, 2]),
    # Descending levels: the number of cut points at or above the value.
    (np.arange(11.0), [-1, 5, 7, 11], [0.9, 0.5, 0.1], [9, 5, 1], [3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0],
     [3, 2, 1, 0]),
]


@pytest.mark.parametrize("train, valid, levels, cuts, train_bins, valid_bins", WORKED)
def test_worked_examples(project, train, valid, levels, cuts, train_bins, valid_bins):
    valid = np.asarray(valid, dtype=float)
    store = run_binning(dataset([train], [valid], ["f0"]), project, BinningStep(levels))
    thresholds = store.feature_thresholds
    assert list(thresholds) == ["f0"] and thresholds["f0"].dtype == np.float64
    np.testing.assert_array_equal(thresholds["f0"], np.quantile(train, levels))
    np.testing.assert_allclose(thresholds["f0"], cuts, rtol=0, atol=1e-12)
    binned = store.binned_dataset
    assert binned.x_train[:, 0].tolist() == train_bins and binned.x_valid[:, 0].tolist() == valid_bins


def test_other_columns_are_float_copies_and_the_lineage_grows(project):
    codes = np.array([0, 1, 2, 1, 0, 2])
    data = dataset([codes, np.arange(6)], [codes[:3], np.arange(3)], ["age"], names=["job", "age"])
    store = run_binning(data, project)
    binned = store.binned_dataset
    assert binned.x_train.dtype == binned.x_valid.dtype == np.float64
    assert binned.x_train[:, 0].tolist() == [0.0, 1.0, 2.0, 1.0, 0.0, 2.0]
    assert list(store.feature_thresholds) == ["age"]
    for name in ("y_train", "protected_train", "y_valid", "protected_valid"):
        assert getattr(binned, name) is getattr(data, name)
    assert binned.col is data.col and binned.name is None
    assert not binned.x_train.flags.writeable and not binned.x_valid.flags.writeable
    assert binned.history[:-1] == data.history and binned.history[-1][:2] == (binned.id, None)
    assert data.x_train.dtype == np.int64  # the parent is left as it was

    first = binned
    run = Bare(name="Again", steps=[BinningStep()], store=store, project=project, record_to_db=False)
    run.run()
    assert store.binned_dataset is not first and store.binned_dataset.id != first.id
    assert store.binned_dataset.history[:-1] == data.history


def test_without_continuous_columns(project):
    data = dataset([np.arange(4.0)], [np.arange(2.0)], None)
    store = run_binning(data, project)
    for key in ("binned_dataset", "feature_thresholds"):
        with pytest.raises(AttributeError):
            getattr(store, key)

    data = dataset([np.arange(4)], [np.arange(2)], [])
    store = run_binning(data, project)
    assert store.feature_thresholds == {}
    assert store.binned_dataset.x_train.tolist() == [[0.0], [1.0], [2.0], [3.0]]


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32, np.uint8])
def test_cut_points_and_bins_equal_numpys(project, dtype):
    rng = np.random.default_rng(11)
    # Few distinct values, so cut points fall on ties and between them.
    train = [rng.integers(0, 40, 997).astype(dtype) for _ in range(3)]
    valid = [rng.integers(-5, 45, 301).astype(dtype) for _ in range(3)]
    if np.issubdtype(dtype, np.floating):
        train[1] = (train[1] * np.float64(0.37)).astype(dtype)
        train[1][::13] = np.nan
        valid[1][::7] = np.nan
    x_train, x_valid = np.column_stack(train), np.column_stack(valid)
    levels = [0, 0.05, 0.33, 0.5, 0.51, 0.75, 0.9, 0.999]
    col = {"features_col": np.array(["a", "b", "c"]), "cat_col": [], "cont_col": np.array(["a", "b"])}
    data = Dataset(x_train=x_train, y_train=np.zeros(997), protected_train=np.zeros(997), x_valid=x_valid,
                   y_valid=np.zeros(301), protected_valid=np.zeros(301), col=col)
    store = run_binning(data, project, BinningStep(levels))
    binned = store.binned_dataset
    assert list(store.feature_thresholds) == ["a", "b"]
    for i, name in enumerate("ab"):
        cuts, (train_bins, valid_bins) = reference(x_train[:, i], x_valid[:, i], levels)
        np.testing.assert_array_equal(store.feature_thresholds[name], cuts)
        np.testing.assert_array_equal(binned.x_train[:, i], train_bins)
        np.testing.assert_array_equal(binned.x_valid[:, i], valid_bins)
    np.testing.assert_array_equal(binned.x_train[:, 2], x_train[:, 2].astype(np.float64))


def test_missing_values_stay_missing_and_take_no_part_in_the_cut_points(project):
    train = np.array([np.nan, 1, 2, 3, np.inf, -np.inf, 4, np.nan])
    valid = np.array([np.nan, 2.5, np.inf, -np.inf])
    store = run_binning(dataset([train], [valid], ["f0"]), project, BinningStep([0, 0.5, 1]))
    np.testing.assert_array_equal(store.feature_thresholds["f0"], [1, 2.5, 4])
    np.testing.assert_array_equal(store.binned_dataset.x_train[:, 0], [np.nan, 0, 1, 2, 3, 0, 2, np.nan])
    np.testing.assert_array_equal(store.binned_dataset.x_valid[:, 0], [np.nan, 1, 3, 0])

    # A column without a single finite training value has no cut points to bin with.
    store = run_binning(dataset([np.full(3, np.nan), np.arange(3.0)], [np.array([1.0]), np.array([1.0])],
                                ["f0", "f1"]), project, BinningStep([0, 0.5]))
    np.testing.assert_array_equal(store.feature_thresholds["f0"], [np.nan, np.nan])
    assert np.isnan(store.binned_dataset.x_train[:, 0]).all() and np.isnan(store.binned_dataset.x_valid[0, 0])
    assert store.binned_dataset.x_train[:, 1].tolist() == [0, 1, 2]


def test_numbers_held_as_objects_are_converted(project):
    train = np.array([[1, "2.5"], [3, "0.5"], [2, "1"]], dtype=object)
    data = Dataset(x_train=train, y_train=np.zeros(3), protected_train=np.zeros(3), x_valid=train[:1],
                   y_valid=np.zeros(1), protected_valid=np.zeros(1),
                   col={"features_col": ["a", "b"], "cat_col": ["a"], "cont_col": ["b"]})
    store = run_binning(data, project, BinningStep([0, 0.5]))
    assert store.binned_dataset.x_train.tolist() == [[1, 2], [3, 0], [2, 1]]


FAILURES = [
    # levels, feature columns, error, message
    ([0.5, 0.1, 0.9], None, ValueError, "bins must be monotonically increasing or decreasing"),
    ([0, 1.5], None, ValueError, "Quantiles must be in the range"),
    (None, ["f0", "f1"], ValueError, "features_col names 2 columns but the feature arrays have 1"),
]


@pytest.mark.parametrize("levels, names, error, message", FAILURES)
def test_errors_fail_the_run_and_store_nothing(project, caplog, levels, names, error, message):
    data = dataset([np.arange(11.0)], [np.arange(3.0)], ["f0"], names=names)
    store = Store()
    store.dataset = data
    pipeline = Bare(name="Binning", steps=[BinningStep(levels)], store=store, project=project, record_to_db=False)
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    assert "Execution failed." in caplog.text and message in caplog.text
    assert not hasattr(store, "binned_dataset") and not hasattr(store, "feature_thresholds")
    with pytest.raises(error, match=message.replace("[", r"\[")):
        BinningStep(levels).execute(pipeline.log, pipeline)


def test_unchecked_inputs(project):
    store = Store()
    pipeline = Bare(name="Binning", steps=[BinningStep()], store=store, project=project, record_to_db=False)
    with pytest.raises(AttributeError, match="dataset"):
        BinningStep().execute(pipeline.log, pipeline)
    store.dataset = Dataset(x_train=np.zeros((2, 1)), x_valid=np.zeros((1, 1)), y_train=np.zeros(2),
                            protected_train=np.zeros(2), y_valid=np.zeros(1), protected_valid=np.zeros(1),
                            col={"features_col": ["a"]})
    with pytest.raises(KeyError, match="cont_col"):
        BinningStep().execute(pipeline.log, pipeline)
    with pytest.raises(TypeError):
        BinningStep().execute(pipeline.log, pipeline, extra=1)


def test_make_binned_dataset(project):
    parent = dataset([np.arange(4.0)], [np.arange(2.0)], ["f0"])
    x_train, x_valid, y = np.ones((4, 1)), np.ones((2, 1)), np.zeros(4)
    made = make_binned_dataset(parent, x_train, y, y, x_valid, y[:2], y[:2], parent.col, "named")
    assert made.x_train is x_train and made.col is parent.col and made.name == "named"
    assert made.history[:-1] == parent.history and made.history[-1][0] == made.id
    assert len(parent.history) == 1
    with pytest.raises(AttributeError):
        make_binned_dataset(object(), x_train, y, y, x_valid, y[:2], y[:2], parent.col, None)
    with pytest.raises(TypeError):
        make_binned_dataset(parent, x_train, y, y, x_valid, y[:2], y[:2], parent.col)


@pytest.mark.parametrize("kind", ["float", "int64", "uint64", "huge int64", "int32"])
def test_cut_points_are_numpys_to_the_bit(project, kind):
    rng = np.random.default_rng(4)
    levels = sorted(set(np.round(rng.random(40), 3).tolist()) | {0, 0.25, 0.5, 0.75, 1.0})
    for n in (1, 2, 3, 7, 10, 101, 1000, 4097):
        if kind == "float":
            values = rng.normal(size=n) * 10.0 ** rng.integers(-3, 6)
            values[::5] = np.round(values[::5])
        elif kind == "huge int64":  # beyond 2**53 the step leaves the arithmetic to NumPy
            values = rng.integers(2 ** 60, 2 ** 62, n)
        else:
            values = rng.integers(-50 if kind != "uint64" else 0, 50, n).astype(kind)
        data = Dataset(x_train=values.reshape(-1, 1), y_train=np.zeros(n), protected_train=np.zeros(n),
                       x_valid=values[:1].reshape(-1, 1), y_valid=np.zeros(1), protected_valid=np.zeros(1),
                       col={"features_col": ["v"], "cat_col": [], "cont_col": ["v"]})
        store = run_binning(data, project, BinningStep(levels))
        expected = np.quantile(values, levels)
        assert store.feature_thresholds["v"].view(np.int64).tolist() == expected.view(np.int64).tolist(), n


def test_levels_given_as_a_strided_array(project):
    levels = np.linspace(0, 1, 21)[::4]  # 0, 0.2, ..., 1.0, not one block of memory
    train = np.arange(101.0)
    step = BinningStep()
    step.binning_quantiles = levels  # the constructor cannot truth-test an array
    store = run_binning(dataset([train], [train[:3]], ["f0"]), project, step)
    np.testing.assert_array_equal(store.feature_thresholds["f0"], np.quantile(train, levels))
