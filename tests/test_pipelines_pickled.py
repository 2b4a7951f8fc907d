"""Pipelines that went through pickle (sent to a worker process and back, or restored from the
database) keep no data sets: whatever needs them says so, inside run(), in the getters and in a
library step run on such a pipeline, and names what to send instead. A debias pipeline run as a
phase of a pipeline whose store holds no data set says what happened instead."""
import logging
import pickle

import joblib
import pytest
from sklearn.tree import DecisionTreeClassifier

from zorv_core.db.models import PipelineRecord, get_session
from zorv_core.model import Model
from zorv_core.pipeline import Pipeline, PipelineState
from zorv_core.pipelines import steps
from zorv_core.pipelines.data_pipeline import DataPipeline
from zorv_core.pipelines.debias_pipeline import DebiasPipeline
from zorv_core.pipelines.evaluate_debias_pipeline import EvaluateDebiasPipeline
from zorv_core.pipelines.identify_pipeline import IdentifyBiasSources
from zorv_core.pipelines.repair_pipeline import RepairResamplePipeline

PICKLED = "went through pickle"
SEND_INSTEAD = "loader.initial_dataset and loader.bias_params"


def quick_model():
    return Model(DecisionTreeClassifier(max_depth=4, random_state=0))


@pytest.fixture(scope="module")
def analysis(loader):
    """A data pipeline and a debias run on it, both run, unrecorded."""
    from conftest import RecordingProject

    project = RecordingProject()
    data = DataPipeline(loader, model=quick_model(), project=project, record_to_db=False)
    data.run()
    identify = IdentifyBiasSources(data, identify_model=quick_model(), project=project, record_to_db=False)
    mask = data.store.dataset.y_train == data.store.dataset.y_train  # every training row
    mask[300:] = False
    repair = RepairResamplePipeline(data, steps=[steps.ResampleCustomSegmentsStep(segment_masks={"s": mask})],
                                    project=project, record_to_db=False)
    debias = DebiasPipeline(data, model=quick_model(), identify_pipeline=identify, repair_pipeline=repair,
                            project=project, record_to_db=False)
    debias.run()
    assert debias.state is PipelineState.COMPLETE
    return data, debias


def through_pickle(pipeline):
    return pickle.loads(pickle.dumps(pipeline))


def failure_of(pipeline, caplog):
    records = [r for r in caplog.records if r.exc_info and r.name.endswith(pipeline.name)]
    return records[-1].exc_info[1]


def every_class(loader, analysis):
    data, debias = analysis
    project = data.project
    return {
        "a data pipeline, not run": lambda: DataPipeline(loader, model=quick_model(), project=project,
                                                          record_to_db=False),
        "a data pipeline, run": lambda: data,
        "a debias pipeline, run": lambda: debias,
        "an identify pipeline": lambda: IdentifyBiasSources(data, identify_model=quick_model(), project=project,
                                                            record_to_db=False),
        "a repair pipeline": lambda: debias.repair_pipeline,
        "an evaluation": lambda: EvaluateDebiasPipeline(debias_pipeline=debias, project=project,
                                                        record_to_db=False),
        "a pipeline of library steps": lambda: Pipeline(steps=[steps.BinningStep()], inherit_store=data.store,
                                                        project=project, record_to_db=False),
    }


CLASSES = ["a data pipeline, not run", "a data pipeline, run", "a debias pipeline, run", "an identify pipeline",
           "a repair pipeline", "an evaluation", "a pipeline of library steps"]


@pytest.mark.parametrize("kind", CLASSES)
def test_a_pipeline_that_went_through_pickle_fails_its_run_saying_so(loader, analysis, caplog, kind):
    back = through_pickle(every_class(loader, analysis)[kind]())
    back.run()  # nothing escapes
    assert back.state is PipelineState.FAILED
    failure = failure_of(back, caplog)
    assert PICKLED in str(failure) and SEND_INSTEAD in str(failure)


def test_the_getters_and_followers_of_a_debias_run_that_went_through_pickle_say_so(analysis, caplog):
    data, debias = analysis
    back = through_pickle(debias)
    for read in (back.get_repaired_dataset, back.get_dataset,
                 lambda: IdentifyBiasSources.from_debias_pipeline(back, record_to_db=False)):
        with pytest.raises(AttributeError, match=PICKLED) as caught:
            read()
        assert SEND_INSTEAD in str(caught.value)
    evaluation = EvaluateDebiasPipeline(debias_pipeline=back, project=data.project, record_to_db=False)
    evaluation.run()
    assert evaluation.state is PipelineState.FAILED
    failure = failure_of(evaluation, caplog)
    assert PICKLED in str(failure) and "run it first" not in str(failure)
    # Its results came along.
    assert back.get_kpis() == debias.get_kpis()


def test_a_library_step_run_in_a_worker_on_a_pipeline_says_it_went_through_pickle(analysis):
    data, _ = analysis
    step = steps.BinningStep()
    log = logging.getLogger("worker")
    with pytest.raises(AttributeError, match=PICKLED) as caught:
        joblib.Parallel(n_jobs=2, backend="loky")(joblib.delayed(step.execute)(log, data) for _ in range(1))
    assert SEND_INSTEAD in str(caught.value)


def test_a_copy_that_went_through_pickle_keeps_plain_reads(analysis):
    data, _ = analysis
    back = through_pickle(data)
    # What is missing for any store is the plain error; what pickle left out is explained.
    assert getattr(back.store, "no_such_entry", "default") == "default"
    assert not hasattr(back.store, "dataset")
    assert back.store.get("dataset", None) is None


def test_a_pipeline_restored_from_the_database_says_it_holds_no_results(loader, project):
    data = DataPipeline(loader, model=quick_model(), project=project)
    debias = DebiasPipeline(data, model=quick_model(),
                            identify_pipeline=IdentifyBiasSources(data, identify_model=quick_model(),
                                                                  project=project, record_to_db=False),
                            project=project)
    data.run()
    debias.run()
    with get_session() as session:
        back = session.get(PipelineRecord, debias.id).pipeline_object
    assert debias.get_issues_summary() is not None
    with pytest.raises(AttributeError, match="restored from the database is the pipeline as it was built"):
        back.get_issues_summary()


def test_a_debias_pipeline_run_as_a_phase_says_what_happened_and_what_works(loader, project, caplog):
    data = DataPipeline(loader, model=quick_model(), project=project, record_to_db=False)
    data.run()

    def debias():
        return DebiasPipeline(data, model=quick_model(), project=project, record_to_db=False,
                              identify_pipeline=IdentifyBiasSources(data, identify_model=quick_model(),
                                                                    project=project, record_to_db=False))

    inner = debias()
    outer = Pipeline(steps=[inner], project=project, record_to_db=False)
    outer.run()
    assert inner.state is PipelineState.FAILED
    text = str(failure_of(inner, caplog))
    assert PICKLED not in text and "phase" in text and "inherit_store=data_pipeline.store" in text
    # What it advises works.
    inner = debias()
    outer = Pipeline(steps=[inner], inherit_store=data.store, project=project, record_to_db=False)
    outer.run()
    assert outer.state is inner.state is PipelineState.COMPLETE
