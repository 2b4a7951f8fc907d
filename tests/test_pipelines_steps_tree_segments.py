import logging
import tracemalloc

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from zorv_core import BiasParams
from zorv_core.dataset import Dataset
from zorv_core.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree
from zorv_core.pipeline import Pipeline, PipelineState
from zorv_core.pipelines import steps
from zorv_core.pipelines.steps import GetTreeSegmentLabelStep
from zorv_core.store import Store

TAG = "IdentifyBiasSources - group by tree segmentation"
PARAMS = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1,
                    negative_outcome_label=0)


class Segmenting(Pipeline):
    TYPE = "test"

    def __init__(self, steps, store, project):
        super().__init__(name="Segmenting", steps=steps, store=store, project=project, record_to_db=False)


def biased_data(n=600, seed=0, first_constant=False):
    """Three features: a categorical `region` where the label follows the group in region 2, a
    continuous `income` and a categorical `kind` (constant when asked)."""
    rng = np.random.default_rng(seed)
    sex = rng.integers(0, 2, n)
    region = rng.integers(0, 3, n)
    income = rng.normal(size=n) + sex * (region == 1)
    kind = np.zeros(n) if first_constant else rng.integers(0, 2, n)
    y = np.where(region == 2, sex, rng.integers(0, 2, n))
    x = np.column_stack([kind, region, income]).astype(float)
    return Dataset(x_train=x, y_train=y, protected_train=sex, x_valid=x[:5], y_valid=y[:5], protected_valid=sex[:5],
                   col={"features_col": ["kind", "region", "income"], "cat_col": ["kind", "region"],
                        "cont_col": ["income"]})


def store_with(data, encoder=None, with_encoder=True):
    store = Store()
    store.dataset = data
    store.bias_params = PARAMS
    if with_encoder:
        store.encoder = encoder
    return store


def run(step, store, project):
    pipeline = Segmenting([step], store, project)
    pipeline.run()
    return pipeline


def reference_segments(data, step, encoders=None):
    """The trees grown one by one in Python with the configuration the step hands them."""
    frame = pd.DataFrame(data.x_train, columns=data.get_dataset_column_names())
    frame["sex"] = data.protected_train
    common = dict(categorical=data.get_dataset_cat_col(), continuous=data.get_dataset_cont_col(),
                  encoders=encoders, protected="sex", privileged=1, unprivileged=0)
    outcome = dict(common, positive_class=1, negative_class=0)
    segments = {}
    for name in data.get_dataset_column_names():
        proxy = ProxyIssueDecisionTree(frame, data.protected_train, min_samples=step.group_threshold,
                                       max_depth=step.max_tree_depth, threshold=step.proxy_threshold,
                                       score_feature=name, **common)
        corr = CorrelationIssueDecisionTree(frame, data.y_train, min_samples=step.group_threshold,
                                            max_depth=step.max_tree_depth, threshold=step.correlation_threshold,
                                            score_feature=name, **outcome)
        segments.update(proxy.get_segments())
        segments.update(corr.get_segments())
    skew = SkewIssueDecisionTree(frame, data.y_train, min_samples=step.group_threshold,
                                 threshold=step.skew_threshold, **outcome)
    segments.update(skew.get_segments())
    return segments


def test_defaults_and_members():
    step = GetTreeSegmentLabelStep()
    assert [step.proxy_threshold, step.skew_threshold, step.correlation_threshold, step.group_threshold,
            step.max_tree_depth] == [0.5, 0.2, 0.2, 1000, 5]
    step = GetTreeSegmentLabelStep(0.6, 0.1, 0.3, 200, 3)
    assert vars(step) == dict(proxy_threshold=0.6, skew_threshold=0.1, correlation_threshold=0.3,
                              group_threshold=200, max_tree_depth=3)
    assert GetTreeSegmentLabelStep.__doc__ == "Step for generating cluster labels"
    # A member of the steps module, not of the package's public names.
    assert "GetTreeSegmentLabelStep" in vars(steps)
    import zorv_core
    import zorv_core.pipelines
    assert "GetTreeSegmentLabelStep" not in zorv_core.pipelines.__all__
    assert "GetTreeSegmentLabelStep" not in zorv_core.__all__


@pytest.mark.parametrize("first_constant", [False, True])
def test_segments_equal_the_trees_grown_one_by_one(project, caplog, first_constant):
    data = biased_data(first_constant=first_constant)
    step = GetTreeSegmentLabelStep(group_threshold=100, skew_threshold=0.3, correlation_threshold=0.3)
    store = store_with(data)
    with caplog.at_level(logging.INFO):
        pipeline = run(step, store, project)
    # A constant first feature fails no proxy tree: they take the real protected column.
    assert pipeline.state == PipelineState.COMPLETE
    expected = reference_segments(data, step)
    assert expected, "the fixture should give segments"
    got = store.segment_labels
    assert list(got) == list(expected)
    for label, mask in expected.items():
        assert isinstance(got[label], np.ndarray) and got[label].dtype == bool
        assert np.array_equal(got[label], mask)
    assert store.all_segment_labels == sorted(expected)
    assert store.segmentation_function == "tree_segmentation"
    assert store.tags == [TAG]
    assert "thresholds" not in store._db
    steps_log = [r.getMessage() for r in caplog.records if r.name == pipeline.log.name and r.levelno == logging.INFO
                 and r.getMessage().startswith("Checking")]
    assert steps_log == ["Checking proxy for feature kind", "Checking correlation for feature kind",
                         "Checking proxy for feature region", "Checking correlation for feature region",
                         "Checking proxy for feature income", "Checking correlation for feature income",
                         "Checking Skew"]


LEVELS = {"kind": ["plain", "special"], "region": ["east", "north", "west"]}


def encoders_of(levels, decoded=None, one_at_a_time=False):
    """A fitted LabelEncoder per column; with `decoded`, each one notes every (column, code) it
    decodes there; `one_at_a_time` ones refuse to decode more than one code per call."""
    encoders = {}
    for column, names in levels.items():
        encoder = LabelEncoder().fit(names)
        if decoded is not None or one_at_a_time:
            def noting(codes, column=column, decode=encoder.inverse_transform):
                if one_at_a_time and len(codes) > 1:
                    raise ValueError("one code at a time")
                if decoded is not None:
                    decoded.extend((column, int(code)) for code in codes)
                return decode(codes)
            encoder.inverse_transform = noting
        encoders[column] = encoder
    return encoders


@pytest.mark.parametrize("one_at_a_time", [False, True], ids=["column-at-once", "one-code-per-call"])
def test_encoded_levels_are_named_and_decoded_once_per_run(project, one_at_a_time):
    data = biased_data()
    step = GetTreeSegmentLabelStep(group_threshold=100, skew_threshold=0.3, correlation_threshold=0.3)
    decoded = []
    store = store_with(data, encoder=encoders_of(LEVELS, decoded, one_at_a_time))
    assert run(step, store, project).state == PipelineState.COMPLETE
    expected = reference_segments(data, step, encoders_of(LEVELS))
    assert any("'region' = west" in label for label in expected), "the fixture should name a decoded level"
    assert list(store.segment_labels) == list(expected)
    for label, mask in expected.items():
        assert np.array_equal(store.segment_labels[label], mask)
    # Every tree of the run shows its levels, but each level is decoded once.
    assert decoded and len(decoded) == len(set(decoded))


def test_a_level_its_encoder_cannot_decode_fails_the_run(project):
    store = store_with(biased_data(), encoder=encoders_of({"region": ["only"]}))
    pipeline = run(GetTreeSegmentLabelStep(group_threshold=100, skew_threshold=0.3, correlation_threshold=0.3),
                   store, project)
    assert pipeline.state == PipelineState.FAILED and "segment_labels" not in store._db


def test_no_segment_gives_all_as_a_boolean_array(project):
    data = biased_data(n=200)
    store = store_with(data)
    run(GetTreeSegmentLabelStep(), store, project)  # 1000 rows needed: no tree reports a segment
    assert list(store.segment_labels) == ["All"] and store.all_segment_labels == ["All"]
    mask = store.segment_labels["All"]
    assert isinstance(mask, np.ndarray) and mask.dtype == bool and mask.shape == (200,) and mask.all()


def test_without_an_encoder_entry_the_trees_get_none(project):
    store = store_with(biased_data(n=200), with_encoder=False)
    pipeline = run(GetTreeSegmentLabelStep(), store, project)
    assert pipeline.state == PipelineState.COMPLETE and list(store.segment_labels) == ["All"]


def test_without_a_data_set_the_run_fails(project):
    store = Store()
    store.bias_params = PARAMS
    pipeline = run(GetTreeSegmentLabelStep(), store, project)
    assert pipeline.state == PipelineState.FAILED and "segment_labels" not in store._db


def test_a_second_run_keeps_one_entry_per_label(project):
    data = biased_data()
    step = GetTreeSegmentLabelStep(group_threshold=100, skew_threshold=0.3, correlation_threshold=0.3)
    store = store_with(data)
    run(step, store, project)
    first = dict(store.segment_labels), list(store.all_segment_labels)
    run(step, store, project)
    assert list(store.segment_labels) == list(first[0]) and store.all_segment_labels == first[1]
    assert store.tags == [TAG, TAG]


def test_labels_join_those_of_a_parent_store(project):
    data = biased_data()
    parent = store_with(data)
    parent.segment_labels = {"zz_first": np.ones(600, dtype=bool)}
    parent.all_segment_labels = ["zz_first"]
    store = Store(parent)
    run(GetTreeSegmentLabelStep(group_threshold=100, skew_threshold=0.3, correlation_threshold=0.3), store, project)
    own = store._db["segment_labels"]
    assert list(own)[0] == "zz_first" and len(own) > 1
    assert store._db["all_segment_labels"][0] == "zz_first"
    assert list(parent.segment_labels) == ["zz_first"]  # the parent's map is not changed


class TracedAtEachTree(logging.Handler):
    """Notes the memory tracemalloc traces when the step announces each tree."""

    def __init__(self):
        super().__init__(logging.INFO)
        self.traced = []

    def emit(self, record):
        if record.getMessage().startswith("Checking"):
            self.traced.append(tracemalloc.get_traced_memory()[0])


def test_each_tree_lets_its_growth_data_go_when_it_is_grown(project):
    # Growth reads its own copy of y; once a tree is grown nothing of it may stay behind for the
    # rest of the run. Several features and no segment: what stays behind per tree would add up.
    n, features = 60_000, 6
    rng = np.random.default_rng(3)
    x = rng.normal(size=(n, features))
    sex, y = rng.integers(0, 2, n), rng.integers(0, 2, n)
    names = [f"f{k}" for k in range(features)]
    data = Dataset(x_train=x, y_train=y, protected_train=sex, x_valid=x[:5], y_valid=y[:5],
                   protected_valid=sex[:5], col={"features_col": names, "cat_col": [], "cont_col": names})
    step = GetTreeSegmentLabelStep(proxy_threshold=2.0, skew_threshold=2.0, correlation_threshold=2.0,
                                   group_threshold=n // 4, max_tree_depth=2)
    store = store_with(data)
    pipeline = Segmenting([step], store, project)
    handler = TracedAtEachTree()
    level = pipeline.log.level
    pipeline.log.addHandler(handler)
    pipeline.log.setLevel(logging.INFO)
    tracing = tracemalloc.is_tracing()  # a run under -X tracemalloc keeps its tracing
    tracemalloc.start()
    try:
        pipeline.run()
    finally:
        if not tracing:
            tracemalloc.stop()
        pipeline.log.setLevel(level)
        pipeline.log.removeHandler(handler)
    assert pipeline.state == PipelineState.COMPLETE and list(store.segment_labels) == ["All"]
    assert len(handler.traced) == 2 * features + 1
    # From the first tree's end (every column read by then) to the last tree's start: less than
    # one copy of y (the table library's own bookkeeping takes a few kB a tree).
    held = max(handler.traced[1:]) - handler.traced[1]
    assert held < y.nbytes, f"{held} bytes held after {2 * features - 1} trees"
