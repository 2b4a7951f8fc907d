import logging

import numpy as np
import pytest
from sklearn.cluster import KMeans

from zorv_core.dataset import Dataset
from zorv_core.pipeline import Pipeline, PipelineState
from zorv_core.pipelines.steps import GetGroupLabelStep, RankBiasedSegmentsStep, generate_cluster_labels
from zorv_core.store import Store

UNSUPERVISED_TAG = "IdentifyBiasSources - groups by unsupervised labels"
LEVEL_TAG = "IdentifyBiasSources - groups by feature levels"
RANK_GUARD = "There is no segment_bias_metrics in pipeline.store during the execution of the RankBiasedSegmentsStep"


class Segmenting(Pipeline):
    """A pipeline with a random seed, as the identify pipelines offer it."""
    TYPE = "test"

    def __init__(self, steps, store, project, random_seed=4):
        self.random_seed = random_seed
        super().__init__(name="Segmenting", steps=steps, store=store, project=project, record_to_db=False)


def dataset(columns, cat_col, names=None):
    """A data set whose training features are `columns`, all named (f0, f1, ... by default)."""
    x = np.column_stack(columns) if len(columns) > 1 else np.asarray(columns[0]).reshape(-1, 1)
    names = names or [f"f{i}" for i in range(x.shape[1])]
    n = len(x)
    return Dataset(x_train=x, y_train=np.arange(n) % 2, protected_train=np.arange(n) % 3 == 0, x_valid=x[:1],
                   y_valid=np.zeros(1), protected_valid=np.zeros(1), col={"features_col": np.asarray(names),
                                                                          "cat_col": cat_col, "cont_col": []})


def store_with(data, parent=None):
    store = Store(parent)
    store.dataset = data
    return store


def execute(step, store, project, random_seed=4):
    pipeline = Segmenting([step], store, project, random_seed)
    step.execute(pipeline.log, pipeline)
    return pipeline


def as_lists(segment_map):
    return {label: np.asarray(mask).tolist() for label, mask in segment_map.items()}


def reference_levels(x_train, names, cat_col):
    """The level segments as NumPy makes them: unique, one comparison per level, colliding labels joined."""
    segments = {}
    for name in cat_col:
        column = x_train[:, list(names).index(name)]
        for level in np.unique(column):
            label = f"{int(level)}__{name}"
            mask = column == level
            segments[label] = segments[label] | mask if label in segments else mask
    return segments


# ---------------------------------------------------------------------------------------
# GetGroupLabelStep


def test_feature_levels_of_one_column(project):
    store = store_with(dataset([[2, 0, 2, 1]], ["job"], ["job"]))
    execute(GetGroupLabelStep(group_def=["feature_level"]), store, project)
    assert as_lists(store.segment_labels) == {"0__job": [False, True, False, False],
                                              "1__job": [False, False, False, True],
                                              "2__job": [True, False, True, False]}
    assert list(store.segment_labels) == store.all_segment_labels == ["0__job", "1__job", "2__job"]
    assert all(mask.dtype == bool for mask in store.segment_labels.values())
    assert store.tags == [LEVEL_TAG]
    assert not hasattr(store, "segmentation_function")


def test_caller_cluster_labels(project):
    store = store_with(dataset([[0.0, 1.0, 2.0]], []))
    execute(GetGroupLabelStep(nr_groups=7, cluster_labels=["b", "a", "b"], group_def=["unsupervised"]), store,
            project)
    assert store.segmentation_function == "user_provided"
    assert as_lists(store.segment_labels) == {"a": [False, True, False], "b": [True, False, True]}
    assert store.all_segment_labels == ["a", "b"]
    assert store.tags == [UNSUPERVISED_TAG]


@pytest.mark.parametrize("labels", [
    np.array([3, -1, 3, 7], dtype=np.int8),
    np.array([2.5, np.nan, 2.5, -0.0]),
    np.array([True, False, False, True]),
    [10**20, 5, 5, 10**20],  # object array of big integers: compared by NumPy
])
def test_cluster_segments_equal_unique_and_one_comparison_per_value(project, labels):
    store = store_with(dataset([[0.0, 1.0, 2.0, 3.0]], []))
    execute(GetGroupLabelStep(cluster_labels=labels, group_def=["unsupervised"]), store, project)
    array = np.asarray(labels)
    values = np.unique(array)
    assert len(store.segment_labels) == len(values)
    for (label, mask), value in zip(store.segment_labels.items(), values):
        assert type(label) is type(value)
        assert label == value or (np.isnan(label) and np.isnan(value))
        np.testing.assert_array_equal(mask, array == value)  # a not-a-number value selects no row


def test_kmeans_clusters_with_the_pipelines_seed(project):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(60, 2))
    for nr_groups, expected_groups in [(None, 10), (3, 3)]:
        store = store_with(dataset([x[:, 0], x[:, 1]], []))
        execute(GetGroupLabelStep(nr_groups=nr_groups, group_def=("unsupervised",)), store, project, random_seed=9)
        expected = KMeans(n_clusters=expected_groups, random_state=9).fit(x).labels_
        assert store.segmentation_function == "kmeans"
        assert store.all_segment_labels == list(range(expected_groups))
        for label, mask in store.segment_labels.items():
            assert isinstance(label, np.integer)
            np.testing.assert_array_equal(mask, expected == label)


def test_generate_cluster_labels_defaults():
    rng = np.random.default_rng(2)
    x = rng.normal(size=(40, 3))
    labels = generate_cluster_labels(x, ignored="keyword")
    assert isinstance(labels, np.ndarray)
    np.testing.assert_array_equal(labels, KMeans(n_clusters=10, random_state=2).fit(x).labels_)
    np.testing.assert_array_equal(generate_cluster_labels(data=x, seed=5, nr_groups=4),
                                  KMeans(n_clusters=4, random_state=5).fit(x).labels_)


@pytest.mark.parametrize("group_def, tags, kinds", [
    (["cluster_level", "feature_level"], [LEVEL_TAG], "levels"),
    ([], [], None),
    (("unsupervised", "feature_level"), [UNSUPERVISED_TAG, LEVEL_TAG], "both"),
])
def test_group_definitions(project, group_def, tags, kinds):
    store = store_with(dataset([[1, 1, 2, 2], [0.5, 0.1, 0.2, 0.3]], ["f0"]))
    execute(GetGroupLabelStep(cluster_labels=[5, 6, 5, 6], group_def=group_def), store, project)
    assert store.get("tags", []) == tags
    expected = {None: None, "levels": ["1__f0", "2__f0"], "both": [5, 6, "1__f0", "2__f0"]}[kinds]
    assert store.get("all_segment_labels", None) == expected
    assert (store.get("segmentation_function", None) == "user_provided") == (kinds == "both")


@pytest.mark.parametrize("column", [
    np.array([2.3, 2.7, 0.0, -0.0, -1.0, 1.0, 2.7, 1e20]),
    np.array([3, -128, 3, 127, 0, 0, 5, -128], dtype=np.int8),
    np.array([0, 2**64 - 1, 2**63, 7, 7, 0, 1, 1], dtype=np.uint64),
    np.array([True, False, True, True, False, False, True, True]),
    np.array([1.5, 1.25, -2.5, 1.5, 0.75, 3.0, 3.0, -2.5], dtype=np.float32),
    np.array(["3", "10", "3", "-2", "10", "0", "0", "3"], dtype=object),
])
def test_level_segments_equal_numpys(project, column):
    # Python's int: truncation toward zero, booleans as 1 and 0, big integers, numerals.
    other = np.arange(len(column)) % 3
    x = np.empty((len(column), 2), dtype=column.dtype if column.dtype == object else np.result_type(column, other))
    x[:, 0], x[:, 1] = other, column
    data = Dataset(x_train=x, y_train=np.zeros(len(x)), protected_train=np.zeros(len(x)), x_valid=x[:1],
                   y_valid=np.zeros(1), protected_valid=np.zeros(1),
                   col={"features_col": np.array(["other", "lvl"]), "cat_col": ["lvl", "other"], "cont_col": []})
    store = store_with(data)
    execute(GetGroupLabelStep(group_def=["feature_level"]), store, project)
    expected = reference_levels(x, ["other", "lvl"], ["lvl", "other"])
    assert list(store.segment_labels) == store.all_segment_labels == list(expected)
    for label, mask in expected.items():
        np.testing.assert_array_equal(store.segment_labels[label], mask, err_msg=label)


def test_large_columns_match_numpy(project):
    # Enough rows that the engine runs without the GIL and crosses many blocks.
    rng = np.random.default_rng(4)
    x = np.column_stack([rng.integers(0, 37, 100_003).astype(float), rng.normal(size=100_003),
                         rng.integers(-5, 5, 100_003).astype(float)])
    store = store_with(dataset([x[:, 0], x[:, 1], x[:, 2]], ["f2", "f0"]))
    execute(GetGroupLabelStep(group_def=["feature_level"]), store, project)
    expected = reference_levels(x, ["f0", "f1", "f2"], ["f2", "f0"])
    assert list(store.segment_labels) == list(expected)
    for label, mask in expected.items():
        assert np.array_equal(store.segment_labels[label], mask), label


def test_colliding_level_labels_keep_every_row(project):
    store = store_with(dataset([[2.3, 2.7, 1.0, -1.0, 2.3]], ["col"], ["col"]))
    execute(GetGroupLabelStep(group_def=["feature_level"]), store, project)
    assert as_lists(store.segment_labels) == {"-1__col": [False, False, False, True, False],
                                              "1__col": [False, False, True, False, False],
                                              "2__col": [True, True, False, False, True]}
    assert store.all_segment_labels == ["-1__col", "1__col", "2__col"]


def test_a_column_named_twice_is_listed_once(project):
    store = store_with(dataset([[1, 0, 1]], ["f0", "f0"]))
    execute(GetGroupLabelStep(group_def=["feature_level"]), store, project)
    assert as_lists(store.segment_labels) == {"0__f0": [False, True, False], "1__f0": [True, False, True]}
    assert store.all_segment_labels == ["0__f0", "1__f0"]


def test_a_cluster_value_equal_to_a_level_label(project):
    store = store_with(dataset([[1, 0, 1]], ["col"], ["col"]))
    execute(GetGroupLabelStep(cluster_labels=["1__col", "x", "x"], group_def=["unsupervised", "feature_level"]),
            store, project)
    assert as_lists(store.segment_labels) == {"1__col": [True, False, True], "x": [False, True, True],
                                              "0__col": [False, True, False]}
    assert store.all_segment_labels == ["1__col", "x", "0__col"]


@pytest.mark.parametrize("level, error, text", [
    (np.nan, ValueError, "cannot convert float NaN to integer"),
    (np.inf, OverflowError, "cannot convert float infinity to integer"),
    ("x", ValueError, "invalid literal for int"),
])
def test_a_level_without_an_integer_fails_before_anything_is_stored(project, level, error, text):
    column = np.array(["1", level, "1"], dtype=object) if isinstance(level, str) else np.array([1, level, 1])
    store = store_with(dataset([column], ["f0"]))
    with pytest.raises(error, match=text):
        execute(GetGroupLabelStep(cluster_labels=[0, 0, 1], group_def=["unsupervised", "feature_level"]), store,
                project)
    assert store.tags == [UNSUPERVISED_TAG, LEVEL_TAG]
    assert not hasattr(store, "segment_labels") and not hasattr(store, "all_segment_labels")


@pytest.mark.parametrize("step, error", [
    (GetGroupLabelStep(), TypeError),  # group_def None
    (GetGroupLabelStep(group_def=["feature_level"], nr_groups=2), None),
    (GetGroupLabelStep(cluster_labels=[1, 2], group_def=["unsupervised"]), ValueError),
    (GetGroupLabelStep(cluster_labels=[[1, 2, 3]], group_def=["unsupervised"]), ValueError),
    (GetGroupLabelStep(nr_groups=0, group_def=["unsupervised"]), ValueError),  # KMeans rejects 0 clusters
    (GetGroupLabelStep(nr_groups=4, group_def=["unsupervised"]), ValueError),  # more clusters than rows
])
def test_failures_store_nothing(project, step, error):
    store = store_with(dataset([[1.0, 2.0, 3.0]], ["f0"]))
    if error is None:
        store.dataset.col["cat_col"] = ["missing"]
        error = IndexError
    with pytest.raises(error):
        execute(step, store, project)
    for key in ("segment_labels", "all_segment_labels", "segmentation_function"):
        assert not hasattr(store, key)


def test_wrong_length_cluster_labels_name_both_counts(project):
    store = store_with(dataset([[1.0, 2.0, 3.0]], []))
    with pytest.raises(ValueError, match="cluster_labels must hold one label per training row: 3 rows, 2 labels"):
        execute(GetGroupLabelStep(cluster_labels=[1, 2], group_def=["unsupervised"]), store, project)


def test_execute_takes_no_keyword_arguments(project):
    store = store_with(dataset([[1.0, 2.0]], ["f0"]))
    pipeline = Segmenting([], store, project)
    with pytest.raises(TypeError):
        GetGroupLabelStep(group_def=["feature_level"]).execute(pipeline.log, pipeline, extra=1)
    assert not hasattr(store, "tags")


def test_a_data_pipeline_without_a_seed_fails_the_run_after_the_tags(project):
    class NoSeed(Pipeline):
        TYPE = "data"

    store = store_with(dataset([[1.0, 2.0]], []))
    pipeline = NoSeed(name="N", steps=[GetGroupLabelStep(group_def=["unsupervised"])], store=store,
                      project=project, record_to_db=False)
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    assert store.tags == [UNSUPERVISED_TAG]


# ---------------------------------------------------------------------------------------
# Merging into the segments the store chain already shows


def test_ancestor_map_and_list_stay_as_they_are(project):
    data = dataset([[1, 0, 1]], ["f0"])
    parent = store_with(data)
    parent_map = {"x": np.array([True, True, False]), "1__f0": np.array([False, False, False])}
    parent_list = ["x", "1__f0"]
    parent.segment_labels, parent.all_segment_labels = parent_map, parent_list
    child = Store(parent)
    execute(GetGroupLabelStep(group_def=["feature_level"]), child, project)

    assert parent.segment_labels is parent_map and list(parent_map) == ["x", "1__f0"]
    assert parent.all_segment_labels is parent_list and parent_list == ["x", "1__f0"]
    assert parent_map["1__f0"].tolist() == [False, False, False]
    assert child.segment_labels is not parent_map and child.all_segment_labels is not parent_list
    # A label made again keeps its place and takes the new mask; new labels follow.
    assert as_lists(child.segment_labels) == {"x": [True, True, False], "1__f0": [True, False, True],
                                              "0__f0": [False, True, False]}
    assert child.all_segment_labels == ["x", "1__f0", "0__f0"]


def test_masks_of_another_length_are_left_out_with_their_labels(project):
    # A pipeline over a repaired data set of 3 rows sees masks over the original 5 rows.
    parent = store_with(dataset([[1, 0, 1, 0, 0]], ["f0"]))
    parent.segment_labels = {"old": np.ones(5, bool), "short": [True, False, True], "odd": 3}
    parent.all_segment_labels = ["old", "short", "odd"]
    child = Store(parent)
    child.dataset = dataset([[7, 7, 8]], ["f0"])
    execute(GetGroupLabelStep(group_def=["feature_level"]), child, project)
    assert list(child.segment_labels) == ["short", "7__f0", "8__f0"]
    assert child.all_segment_labels == ["short", "7__f0", "8__f0"]


def test_reruns_list_each_label_once(project):
    store = store_with(dataset([[1, 0, 1]], ["f0"]))
    step = GetGroupLabelStep(cluster_labels=[0, 0, 1], group_def=["unsupervised", "feature_level"])
    pipeline = Segmenting([step], store, project)
    for _ in range(3):
        pipeline.run()
        assert pipeline.state is PipelineState.COMPLETE
    assert store.all_segment_labels == [0, 1, "0__f0", "1__f0"]
    assert store.tags == [UNSUPERVISED_TAG, LEVEL_TAG] * 3


def test_the_list_holds_exactly_the_labels_with_a_mask(project):
    parent = store_with(dataset([[1, 0, 1]], ["f0"]))
    parent.segment_labels = {"kept": np.ones(3, bool), "unlisted": np.zeros(3, bool)}
    parent.all_segment_labels = ["gone", "kept", "kept"]
    child = Store(parent)
    execute(GetGroupLabelStep(group_def=["feature_level"]), child, project)
    assert child.all_segment_labels == ["kept", "0__f0", "1__f0", "unlisted"]
    assert set(child.all_segment_labels) == set(child.segment_labels)


# ---------------------------------------------------------------------------------------
# RankBiasedSegmentsStep


@pytest.mark.parametrize("bias, cutoff, expected", [
    ({"a": 0.3, "b": 0.5, "c": 0.3, "d": 0.1, "e": 0.3}, 0.6, ["b", "a", "c"]),
    ({"a": 0.3, "b": 0.5}, 0.4, []),
    ({}, 0.4, []),
    ({"a": np.nan, "b": np.nan}, 1, []),
    ({"a": 0.0, "b": -1.0, "c": 0.2}, 1, ["c"]),
    ({i: (i + 1) / 100 for i in range(100)}, 0.29, list(range(99, 71, -1))),  # 100 * 0.29 truncates to 28
])
def test_ranking(project, bias, cutoff, expected):
    store = Store()
    store.segment_bias_metrics = bias
    pipeline = Segmenting([RankBiasedSegmentsStep(cutoff=cutoff)], store, project)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert store.biased_segment_labels == expected
    assert store.thresholds == [("RankBiasedSegmentsStep", "cutoff", cutoff)]


def test_ranking_guard_logs_and_keeps_an_earlier_result(project, caplog):
    parent = Store()
    parent.biased_segment_labels = ["earlier"]
    store = Store(parent)
    step = RankBiasedSegmentsStep()
    assert step.cutoff == 0.4
    pipeline = Segmenting([step], store, project)
    with caplog.at_level(logging.INFO, logger="zorv_core.pipeline"):
        pipeline.run()
        pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    guards = [r for r in caplog.records if r.getMessage() == RANK_GUARD]
    assert len(guards) == 2 and all(r.levelno == logging.ERROR and r.exc_info[0] is AttributeError for r in guards)
    assert store.thresholds == [("RankBiasedSegmentsStep", "cutoff", 0.4)] * 2
    assert store.biased_segment_labels == ["earlier"]
    step.execute(pipeline.log, pipeline, ignored="keyword")


def test_ranking_an_empty_map_after_a_run_where_every_segment_failed(project):
    store = Store()
    store.segment_bias_metrics = {}
    store.biased_segment_labels = ["stale"]
    pipeline = Segmenting([RankBiasedSegmentsStep()], store, project)
    pipeline.run()
    assert store.biased_segment_labels == []
