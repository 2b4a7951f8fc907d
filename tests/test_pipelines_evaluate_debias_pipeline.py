"""EvaluateDebiasPipeline and EvaluateSourcesBiasStep: the identification rerun on the repaired
data set of a debias run, before/after reports, and no side effects on the caller's objects."""
import pickle
import re

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier

import zorv_core
from zorv_core.db.models import PipelineRecord, get_session
from zorv_core.model import Model
from zorv_core.pipeline import PipelineState, Step
from zorv_core.pipelines.data_pipeline import DataPipeline
from zorv_core.pipelines.debias_pipeline import DebiasPipeline, EvaluateSourcesBiasStep
from zorv_core.pipelines.evaluate_debias_pipeline import EvaluateDebiasPipeline
from zorv_core.pipelines.identify_pipeline import IdentifyBiasSources
from zorv_core.pipelines.repair_pipeline import RepairResamplePipeline
from zorv_core.store import Store
from conftest import sample_loader

COPIED = ["segment_labels", "all_segment_labels", "repaired_datasets", "profiler_dataframe_clean",
          "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean",
          "issues_dataframe_final", "issues_summary", "computed_metrics", "diff_metrics", "protected_metrics"]
LISTS = COPIED[:10]
MAPS = ["computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"]
REPORTS = [("issues_list", "issues_dataframe_final"), ("corr_summary", "corr_dataframe_clean"),
           ("proxy_summary", "proxy_dataframe_clean"), ("profiler", "profiler_dataframe_clean"),
           ("profiler_top5", "profiler_dataframe_top5"), ("issues_summary", "issues_summary")]


@pytest.fixture(scope="module")
def loader():
    """The whole bundled sample."""
    return sample_loader()


def quick_model():
    return Model(DecisionTreeClassifier(max_depth=6, random_state=0))


def debias_run(loader, project, repairs=1):
    """A data pipeline run and a debias run with identify and repair phases on it; with
    `repairs` above 1 the data pipeline's shared list already holds that many - 1 older
    repaired data sets."""
    data = DataPipeline(loader, model=quick_model(), project=project, record_to_db=False)
    data.run()
    for _ in range(repairs - 1):
        data.store.repaired_datasets.append(data.store.dataset)
    identify = IdentifyBiasSources(data, identify_model=quick_model(), record_to_db=False)
    debias = DebiasPipeline(data, model=quick_model(), identify_pipeline=identify,
                            repair_pipeline=RepairResamplePipeline(data, project=project, record_to_db=False),
                            project=project, record_to_db=False)
    debias.run()
    assert debias.state is PipelineState.COMPLETE
    return data, debias


def snapshot(data, debias):
    """What the evaluation must leave as it is: the models (their estimators and fits), the
    identify pipeline's store and its entries, the shared containers and the step objects."""
    identify = debias.identify_pipeline
    x = data.store.dataset.x_valid
    return {
        "objects": [(m, m.model_architecture, m.model_fitted) for m in (data.model, debias.model, identify.model)],
        "predictions": [m.predict(x).copy() for m in (data.model, debias.model, identify.model)],
        "identify": (identify.store, dict(identify.store._db), identify.record_to_db, identify.id,
                     identify.parent_id, identify.state, list(identify.steps),
                     [dict(vars(s)) for s in identify.steps]),
        "debias": dict(debias.store._db),
        "data": (dict(data.store._db), list(data.store.repaired_datasets), dict(data.store.kpis),
                 {k: dict(data.store._db[k]) for k in ("computed_metrics", "diff_metrics", "protected_metrics")}),
        "steps": [dict(vars(s)) for s in debias.steps if isinstance(s, Step)],
    }


def assert_unchanged(before, data, debias):
    after = snapshot(data, debias)
    assert [tuple(map(id, o)) for o in after["objects"]] == [tuple(map(id, o)) for o in before["objects"]]
    for p, q in zip(before["predictions"], after["predictions"]):
        assert np.array_equal(p, q)
    b, a = before["identify"], after["identify"]
    assert a[0] is b[0] and a[2:6] == b[2:6] and a[6] == b[6]
    assert a[1].keys() == b[1].keys() and all(a[1][k] is b[1][k] for k in b[1])
    assert all(x.keys() == y.keys() and all(x[k] is y[k] for k in x) for x, y in zip(a[7], b[7]))
    assert after["debias"].keys() == before["debias"].keys()
    assert all(after["debias"][k] is before["debias"][k] for k in before["debias"])
    (db, dl, dk, dm), (ab, al, ak, am) = before["data"], after["data"]
    assert ab.keys() == db.keys() and all(ab[k] is db[k] for k in db) and al == dl and ak == dk and am == dm
    assert after["steps"] == before["steps"]


@pytest.fixture(scope="module")
def evaluated(loader):
    """An evaluation of a debias run on the sample whose data pipeline saw an earlier repair."""
    from conftest import RecordingProject

    project = RecordingProject()
    data, debias = debias_run(loader, project, repairs=2)
    updates = len(project.kpi_updates)
    before = snapshot(data, debias)
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, project=project, record_to_db=False)
    evaluation.run()
    return data, debias, evaluation, project, updates, before


# --- construction -----------------------------------------------------------------------------

def test_construction_takes_the_debias_pipelines_parts_and_sets_the_defaults(loader, project):
    data = DataPipeline(loader, model=quick_model(), project=project, record_to_db=False)
    identify = IdentifyBiasSources(data, identify_model=quick_model(), record_to_db=False)
    debias = DebiasPipeline(data, identify_pipeline=identify, project=project, record_to_db=False)
    for steps in (None, []):
        evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, steps=steps, project=project,
                                            record_to_db=False)
        assert EvaluateDebiasPipeline.TYPE == "evaluate-debias"
        assert re.fullmatch(r"EvaluateDebiasPipeline\d{4}", evaluation.name)
        assert evaluation.data_pipeline is data and evaluation.identify_pipeline is identify
        assert evaluation.random_seed == 4 and evaluation.model is None
        assert evaluation.parent_id == debias.id and evaluation.store._parent_store is None
        assert [type(s) for s in evaluation.steps] == [EvaluateSourcesBiasStep]
        assert list(evaluation.store._db) == LISTS + MAPS
        assert all(evaluation.store._db[k] == [] for k in LISTS)
        assert all(evaluation.store._db[k] == {} for k in MAPS)
        assert evaluation.get_identify_segment_labels() == [] and evaluation.get_issues_summary_after_repair() == []
    # A caller's store keeps what its chain shows; given parts win over the debias pipeline's.
    parent = Store()
    parent.issues_summary = "kept"
    other = IdentifyBiasSources(data, identify_model=quick_model(), record_to_db=False)
    evaluation = EvaluateDebiasPipeline(data_pipeline=data, debias_pipeline=debias, identify_pipeline=other,
                                        store=Store(parent), project=project, record_to_db=False)
    assert evaluation.identify_pipeline is other and "issues_summary" not in evaluation.store._db
    assert evaluation.get_issues_summary_after_repair() == "kept"


@pytest.mark.parametrize("falsy", [None, 0, False])
def test_a_debias_pipeline_is_required(falsy, bus):
    with pytest.raises(ValueError, match=r"^The debias_pipeline parameter cannot be None$"):
        EvaluateDebiasPipeline(debias_pipeline=falsy)
    assert bus == {}


def test_parent_pipeline_is_a_keyword_given_twice(loader, project):
    data = DataPipeline(loader, model=quick_model(), project=project, record_to_db=False)
    debias = DebiasPipeline(data, project=project, record_to_db=False)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'parent_pipeline'"):
        EvaluateDebiasPipeline(debias_pipeline=debias, parent_pipeline=data, record_to_db=False)
    with pytest.raises(TypeError, match="unexpected keyword argument 'seed'"):
        EvaluateDebiasPipeline(debias_pipeline=debias, seed=3, record_to_db=False)


# --- the evaluation on the sample ---------------------------------------------------------------

def test_the_evaluation_reports_before_and_after_repair(evaluated):
    data, debias, evaluation, _, _, _ = evaluated
    assert evaluation.state is PipelineState.COMPLETE
    store = evaluation.store._db
    # The debias run's own repaired data set is evaluated, not the older one of the earlier repair.
    repaired = debias.get_repaired_dataset()
    assert repaired is data.store.repaired_datasets[1] and evaluation.get_dataset() is repaired
    assert evaluation.get_debias_params_all() is data.store.bias_params
    assert store["repaired_datasets"] == []
    masks = evaluation.get_identify_segment_labels()
    labels = evaluation.get_identify_segment_all_labels()
    assert list(masks) == labels and labels
    assert all(len(m) == len(repaired.x_train) for m in masks.values())
    for report, key in REPORTS:
        after = getattr(evaluation, f"get_{report}_after_repair")()
        before = getattr(evaluation, f"get_{report}_before_repair")()
        assert after is store[key] and before is getattr(debias.store, key) and after is not before
    # Two measurements on the repaired rows: the data pipeline's model class and the debias
    # pipeline's, the latter under the evaluation's own name.
    for key in ("computed_metrics", "diff_metrics", "protected_metrics"):
        assert len(store[key]) == 2 and evaluation.name in store[key]
        assert re.fullmatch(r"DataPipeline\d{4}", next(k for k in store[key] if k != evaluation.name))


def test_the_evaluation_changes_nothing_of_the_callers_objects(evaluated):
    data, debias, _, project, updates, before = evaluated
    assert_unchanged(before, data, debias)
    assert len(project.kpi_updates) == updates


def test_the_segment_rows_come_from_the_evaluated_data_set(evaluated):
    _, debias, evaluation, _, _, _ = evaluated
    repaired = evaluation.get_dataset()
    label = evaluation.get_identify_segment_all_labels()[0]
    mask = evaluation.get_identify_segment_labels()[label]
    x, y, protected = evaluation.get_identify_segment_by_label(label)
    assert np.array_equal(x, repaired.x_train[mask]) and np.array_equal(y, repaired.y_train[mask])
    assert np.array_equal(protected, repaired.protected_train[mask])
    with pytest.raises(ValueError, match=r"^12345 not in the segments definedby the identify method$"):
        evaluation.get_identify_segment_by_label(12345)


def test_a_second_run_replaces_every_entry(loader, project):
    data, debias = debias_run(loader, project)
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, project=project, record_to_db=False)
    evaluation.run()
    first = {k: evaluation.store._db[k] for k in COPIED}
    evaluation.run()
    assert evaluation.state is PipelineState.COMPLETE
    assert all(evaluation.store._db[k] is not first[k] for k in COPIED)
    assert all(len(evaluation.store._db[k]) == 2 for k in ("computed_metrics", "diff_metrics"))
    # The same data set, the same models: the same results.
    assert evaluation.store._db["computed_metrics"][evaluation.name] == first["computed_metrics"][evaluation.name]
    assert list(evaluation.get_identify_segment_labels()) == list(first["segment_labels"])


def test_the_encoder_reaches_the_identification(loader, project):
    seen = []

    class Probe(Step):
        def execute(self, log, pipeline, **kwargs):
            seen.append(pipeline.store.get("encoder", "missing"))

    data, debias = debias_run(loader, project)
    debias.identify_pipeline.steps.insert(0, Probe())
    encoder = data.store.encoder
    assert encoder
    for value in (encoder, None):
        data.store.encoder = value
        EvaluateDebiasPipeline(debias_pipeline=debias, project=project, record_to_db=False).run()
    del data.store._db["encoder"]
    EvaluateDebiasPipeline(debias_pipeline=debias, project=project, record_to_db=False).run()
    assert seen[0] is encoder and seen[1:] == [None, "missing"]


# --- failures: nothing is half written ----------------------------------------------------------

def test_without_an_identify_pipeline_or_a_repaired_data_set_nothing_runs(loader, project, caplog):
    data = DataPipeline(loader, model=quick_model(), project=project, record_to_db=False)
    repair_only = DebiasPipeline(data, model=quick_model(),
                                 repair_pipeline=RepairResamplePipeline(data, project=project, record_to_db=False),
                                 project=project, record_to_db=False)
    identify = IdentifyBiasSources(data, identify_model=quick_model(), record_to_db=False)
    not_run = DebiasPipeline(data, model=quick_model(), identify_pipeline=identify,
                             repair_pipeline=RepairResamplePipeline(data, project=project, record_to_db=False),
                             project=project, record_to_db=False)
    cases = [(repair_only, "There is no identify pipeline to evaluate the repaired dataset with"),
             (not_run, "The debias pipeline has made no repaired dataset to evaluate")]
    for debias, message in cases:
        evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, project=project, record_to_db=False)
        defaults = dict(evaluation.store._db)
        caplog.clear()
        evaluation.run()
        assert evaluation.state is PipelineState.FAILED and message in caplog.text
        assert evaluation.store._db == defaults and data.store.computed_metrics.keys() == {}.keys()


class Broken(Step):
    def execute(self, log, pipeline, **kwargs):
        raise RuntimeError("broken identification")


def test_a_failed_identification_leaves_the_earlier_results(loader, project, caplog):
    data, debias = debias_run(loader, project)
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, project=project, record_to_db=False)
    evaluation.run()
    earlier = dict(evaluation.store._db)
    before = snapshot(data, debias)
    debias.identify_pipeline.steps.append(Broken())
    caplog.clear()
    evaluation.run()
    assert evaluation.state is PipelineState.FAILED
    assert "The identification on the repaired dataset failed" in caplog.text
    assert evaluation.store._db.keys() == earlier.keys()
    assert all(evaluation.store._db[k] is earlier[k] for k in earlier)
    debias.identify_pipeline.steps.pop()
    assert_unchanged(before, data, debias)


def test_a_model_that_cannot_fit_the_repaired_rows_fails_before_anything_is_written(loader, project, caplog):
    data, debias = debias_run(loader, project)
    data.model = Model(DecisionTreeClassifier(max_depth=-3))
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, project=project, record_to_db=False)
    defaults = dict(evaluation.store._db)
    evaluation.run()
    assert evaluation.state is PipelineState.FAILED
    assert "The model could not be fitted and measured on the repaired dataset" in caplog.text
    assert evaluation.store._db == defaults and data.model.model_fitted is None


# --- recording ------------------------------------------------------------------------------------

def test_only_the_evaluation_is_recorded_and_its_record_holds_no_data_set(loader, project):
    data, debias = debias_run(loader, project)
    identify = debias.identify_pipeline
    identify.record_to_db = True  # a recorded identify pipeline keeps its stored run
    with get_session() as session:
        count = session.query(PipelineRecord).count()
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, project=project)
    evaluation.run()
    assert evaluation.state is PipelineState.COMPLETE and evaluation.id > 0
    with get_session() as session:
        assert session.query(PipelineRecord).count() == count + 1
        assert session.get(PipelineRecord, evaluation.id).type == "evaluate-debias"
    # Its serialised form keeps the bias parameters but never the evaluated data set.
    stored = pickle.loads(pickle.dumps(evaluation, protocol=4))
    assert "dataset" not in stored.store._db and stored.store._db["bias_params"] == data.store.bias_params
