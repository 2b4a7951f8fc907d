"""DebiasPipeline runs side by side on one data pipeline: each run refits, measures and reports on
the repaired data set made on its behalf, whatever pipeline, nesting or step appended it, and a
run that made none ends FAILED. Another analysis appends its own data set meanwhile: from a step
of the run, from a handler of the end of its repair phase, or from another thread."""
import contextvars
import logging
import pickle
import threading

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier

from zorv_core.model import Model
from zorv_core.pipeline import Pipeline, PipelineState, Step
from zorv_core.pipelines import steps
from zorv_core.pipelines.data_pipeline import DataPipeline
from zorv_core.pipelines.debias_pipeline import DebiasPipeline
from zorv_core.pipelines.evaluate_debias_pipeline import EvaluateDebiasPipeline
from zorv_core.pipelines.identify_pipeline import IdentifyBiasSources
from zorv_core.pipelines.repair_pipeline import RepairResamplePipeline
from conftest import sample_loader

NONE_MADE = "This run of the pipeline made no repaired dataset"


@pytest.fixture(scope="module")
def loader():
    return sample_loader(4000)


def quick_model():
    return Model(DecisionTreeClassifier(max_depth=4, random_state=0))


@pytest.fixture
def data(loader, project):
    data = DataPipeline(loader, model=quick_model(), project=project, record_to_db=False)
    data.run()
    return data


class RecordingModel(Model):
    """A quick model that remembers the tables it was fitted on and predicted."""

    def __init__(self):
        super().__init__(DecisionTreeClassifier(max_depth=4, random_state=0))
        self.fitted_on, self.predicted = [], []

    def fit(self, x, y):
        self.fitted_on.append(x)
        return super().fit(x, y)

    def predict(self, x):
        self.predicted.append(x)
        return super().predict(x)


def segment(data, i):
    """A mask over the training rows that selects rows no other segment holds."""
    mask = np.zeros(len(data.store.dataset.x_train), bool)
    mask[250 * i:250 * (i + 1)] = True
    return mask


def made_from(data, mask):
    """The repaired data sets of the shared list whose training rows all come from `mask`."""
    rows = {row.tobytes() for row in data.store.dataset.x_train[mask]}
    return [d for d in data.store.repaired_datasets if {row.tobytes() for row in d.x_train} <= rows]


def unrecorded(cls, *args, **kwargs):
    return cls(*args, record_to_db=False, **kwargs)


def identify(data):
    return unrecorded(IdentifyBiasSources, data, identify_model=quick_model())


def repair(data, items):
    return unrecorded(RepairResamplePipeline, data, steps=items, project=data.project)


def resample(mask):
    return steps.ResampleCustomSegmentsStep(segment_masks={"own": mask})


def debias(data, name, **kwargs):
    return unrecorded(DebiasPipeline, data, model=RecordingModel(), name=name, project=data.project, **kwargs)


def after_repair(data):
    return [steps.FitRepairedModelStep(), steps.CalculateRepairedMetricsStep(),
            steps.CalculatePipelineChangeStatsStep(baseline_pipeline=data)]


class AppendsOwn(Step):
    """A step of the user's own that appends the data set it made to the store's list itself: the
    segment's training rows, and validation arrays of its own."""

    def __init__(self, mask, how="append"):
        self.mask, self.how = mask, how

    def execute(self, log, pipeline):
        parent = pipeline.store.dataset
        made = steps.make_repaired_dataset(
            parent, parent.x_train[self.mask], parent.y_train[self.mask], parent.protected_train[self.mask],
            parent.x_valid.copy(), parent.y_valid.copy(), parent.protected_valid.copy(), parent.col, "Own")
        listed = pipeline.store.repaired_datasets
        if self.how == "append":
            listed.append(made)
        elif self.how == "extend":
            listed.extend(iter([made]))
        elif self.how == "insert":
            listed.insert(0, made)
        elif self.how == "+=":
            listed += [made]
        elif self.how == "slice":
            listed[len(listed):] = [made]


class Runs(Step):
    """Runs another pipeline as part of this step."""

    def __init__(self, other):
        self.other = other

    def execute(self, log, pipeline):
        self.other.run()


class Waits(Step):
    """Every run that holds one waits here for the others."""

    def __init__(self, barrier):
        self.barrier = barrier

    def execute(self, log, pipeline):
        self.barrier.wait()


class DoesNothing(Step):
    def execute(self, log, pipeline):
        pass


# Each layout builds the analysis `name` on `data` that repairs the segment `mask`; `then` are the
# steps that follow the appending step. It returns the debias pipeline and the pipeline whose end
# a handler may follow (None: no such pipeline), and whether the run makes a data set.
def own_steps(data, name, mask, then):
    plan = [identify(data), resample(mask), *then, *after_repair(data), steps.DebiasPipelineKPIsStep()]
    return debias(data, name, steps=plan), None, True


def wrapped_repair(data, name, mask, then):
    inner = repair(data, [resample(mask)])
    wrapper = unrecorded(Pipeline, steps=[inner, *then], project=data.project)
    return debias(data, name, identify_pipeline=identify(data), repair_pipeline=wrapper), inner, True


def appending_step(data, name, mask, then):
    phase = repair(data, [AppendsOwn(mask), *then])
    return debias(data, name, identify_pipeline=identify(data), repair_pipeline=phase), phase, True


def masks_skipped(data, name, mask, then):
    phase = repair(data, [steps.ResampleCustomSegmentsStep(segment_masks={"short": mask[:10]}), *then])
    return debias(data, name, repair_pipeline=phase), phase, False


def does_nothing(data, name, mask, then):
    phase = repair(data, [DoesNothing(), *then])
    return debias(data, name, repair_pipeline=phase), phase, False


LAYOUTS = {"own steps": own_steps, "wrapped repair": wrapped_repair, "appending step": appending_step,
           "masks all skipped": masks_skipped, "repair does nothing": does_nothing}


def other_analysis(data, mask, then=()):
    """The second analysis: a debias run with a custom-segment repair of its own."""
    return debias(data, "Other", repair_pipeline=repair(data, [resample(mask), *then]))


def reported(project):
    return [u["debias_pipeline_kpis"]["pipeline_name"] for u in project.kpi_updates if "debias_pipeline_kpis" in u]


def check_own(data, run, mask):
    """The run ended COMPLETE, fitted and measured on the one data set made from its segment, and
    its getters name that data set."""
    (own,) = made_from(data, mask)
    assert run.state is PipelineState.COMPLETE
    assert [x is own.x_train for x in run.model.fitted_on] == [True]
    assert run.get_repaired_dataset() is own
    assert unrecorded(IdentifyBiasSources.from_debias_pipeline, run).get_dataset() is own
    if own.name == "Own":  # validation arrays of its own: every prediction was made on them
        assert run.model.predicted and all(x is own.x_valid for x in run.model.predicted)
    return own


def check_none_made(data, run, caplog):
    assert run.state is PipelineState.FAILED and run.model.fitted_on == []
    assert run.name not in data.store.computed_metrics and "kpis" not in run.store._db
    failure = [r for r in caplog.records if r.exc_info and r.name.endswith(run.name)][-1].exc_info[1]
    assert type(failure) is RuntimeError and str(failure).startswith(NONE_MADE)


TRIGGERS = [(layout, trigger) for layout in LAYOUTS for trigger in ("step", "handler")
            if not (layout == "own steps" and trigger == "handler")]


@pytest.mark.parametrize("layout, trigger", TRIGGERS, ids=[f"{a}, {b}" for a, b in TRIGGERS])
def test_another_analysis_run_meanwhile_leaves_each_run_its_own(data, project, bus, caplog, layout, trigger):
    from zorv_core.db.events import Events, register_handler

    other = other_analysis(data, segment(data, 1))
    then = [Runs(other)] if trigger == "step" else []
    first, phase, makes = LAYOUTS[layout](data, "First", segment(data, 0), then)
    if trigger == "handler":
        def after_a_run(pipeline):
            if pipeline is phase:
                other.run()

        register_handler(Events.PIPELINE_FINISHED, after_a_run)
    first.run()
    check_own(data, other, segment(data, 1))
    if makes:
        check_own(data, first, segment(data, 0))
        assert reported(project) == ["First"]
    else:
        check_none_made(data, first, caplog)
        assert reported(project) == []


@pytest.mark.parametrize("layout", LAYOUTS)
def test_runs_in_threads_at_a_barrier_each_work_on_their_own(data, project, caplog, layout):
    # Two runs of the layout and one other analysis: every repair has appended (or not) before
    # any run refits.
    barrier = threading.Barrier(3, timeout=60)
    runs = [LAYOUTS[layout](data, f"Run{i}", segment(data, i), [Waits(barrier)]) for i in range(2)]
    other = other_analysis(data, segment(data, 2), [Waits(barrier)])
    threads = [threading.Thread(target=run.run) for run in [run for run, _, _ in runs] + [other]]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    check_own(data, other, segment(data, 2))
    for i, (run, _, makes) in enumerate(runs):
        if makes:
            check_own(data, run, segment(data, i))
        else:
            check_none_made(data, run, caplog)
    assert sorted(reported(project)) == (["Run0", "Run1"] if runs[0][2] else [])


# --- more layouts: nested, wrapped, subclassed, threads of a step, a second run ---------------

class Fails(Step):
    def execute(self, log, pipeline):
        raise RuntimeError("the repair broke")


class InThread(Step):
    """Runs `step` in a thread of its own: one handed the step's context, or a plain one."""

    def __init__(self, step, context):
        self.step, self.context = step, context

    def execute(self, log, pipeline):
        work = lambda: self.step.execute(log, pipeline)  # noqa: E731
        if self.context:
            work = lambda run=contextvars.copy_context().run, inner=work: run(inner)  # noqa: E731
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()


class OwnDebias(DebiasPipeline):
    """A user's subclass with a constructor and a run of its own."""

    def __init__(self, data, **kwargs):
        self.runs = 0
        super().__init__(data, **kwargs)

    def run(self):
        self.runs += 1
        super().run()


class OwnRepair(RepairResamplePipeline):
    """A user's repair pipeline that builds its plan when it runs."""

    def __init__(self, data, items, **kwargs):
        self.items = items
        super().__init__(data, **kwargs)

    def init_steps(self):
        self.steps = self.items


def wrapped_twice(data, name, mask, then):
    inner = unrecorded(Pipeline, steps=[repair(data, [resample(mask)])], project=data.project)
    return debias(data, name, repair_pipeline=unrecorded(Pipeline, steps=[inner, *then], project=data.project))


def repair_run_by_a_step(data, name, mask, then):
    return debias(data, name, repair_pipeline=repair(data, [Runs(repair(data, [resample(mask)])), *then]))


def subclassed_debias(data, name, mask, then):
    return unrecorded(OwnDebias, data, model=RecordingModel(), name=name, project=data.project,
                      repair_pipeline=repair(data, [resample(mask), *then]))


def subclassed_repair(data, name, mask, then):
    phase = unrecorded(OwnRepair, data, [resample(mask), *then], project=data.project)
    return debias(data, name, repair_pipeline=phase)


def appends_in_a_thread_of_its_context(data, name, mask, then):
    return debias(data, name, repair_pipeline=repair(data, [InThread(AppendsOwn(mask), True), *then]))


def appending(how):
    return lambda data, name, mask, then: debias(data, name, repair_pipeline=repair(data, [AppendsOwn(mask, how),
                                                                                           *then]))


MORE_LAYOUTS = {"wrapped twice": wrapped_twice, "a repair run by a step": repair_run_by_a_step,
                "a subclass of the debias pipeline": subclassed_debias,
                "a subclass of the repair pipeline": subclassed_repair,
                "a thread in the step's context": appends_in_a_thread_of_its_context,
                **{f"appended by {how}": appending(how) for how in ("extend", "insert", "+=", "slice")}}


@pytest.mark.parametrize("layout", MORE_LAYOUTS)
def test_more_layouts_work_on_their_own(data, layout):
    other = other_analysis(data, segment(data, 1))
    first = MORE_LAYOUTS[layout](data, "First", segment(data, 0), [Runs(other)])
    first.run()
    check_own(data, other, segment(data, 1))
    check_own(data, first, segment(data, 0))


def test_a_repair_given_as_a_step_works_on_its_own(data):
    other = other_analysis(data, segment(data, 1))
    first = debias(data, "First", repair_pipeline=AppendsOwn(segment(data, 0)))
    first.steps.insert(1, Runs(other))
    first.run()
    check_own(data, other, segment(data, 1))
    check_own(data, first, segment(data, 0))


class CopiesTheList(Step):
    def execute(self, log, pipeline):
        import copy

        listed = pipeline.store.repaired_datasets
        assert listed and copy.copy(listed) == copy.deepcopy(listed) == pickle.loads(pickle.dumps(listed))


NONE_OF_ITS_OWN = {
    # Copies of the list, with another analysis's data set in it, hold no data set of the run.
    "a step that copies the list": lambda data, mask, then: repair(data, [*then, CopiesTheList()]),
    # The repair appended, then failed: what it appended is not the run's.
    "a failed phase, wrapped": lambda data, mask, then: unrecorded(
        Pipeline, steps=[repair(data, [AppendsOwn(mask), Fails()]), *then], project=data.project),
    # A thread that the step starts without its context is not part of the run.
    "a plain thread of a step": lambda data, mask, then: repair(data, [InThread(AppendsOwn(mask), False), *then]),
}


@pytest.mark.parametrize("layout", NONE_OF_ITS_OWN)
def test_a_run_whose_repair_made_none_of_its_own_fails(data, caplog, layout):
    other = other_analysis(data, segment(data, 1))
    first = debias(data, "First", repair_pipeline=NONE_OF_ITS_OWN[layout](data, segment(data, 0), [Runs(other)]))
    first.run()
    check_own(data, other, segment(data, 1))
    check_none_made(data, first, caplog)
    assert "contextvars.copy_context().run" in caplog.text
    # Without a data set of its own, the getter falls back to the oldest of the shared list.
    assert first.get_repaired_dataset() is data.store.repaired_datasets[0]


def test_a_second_run_of_the_same_pipeline_works_on_its_second_data_set(data):
    first = debias(data, "First", repair_pipeline=repair(data, [resample(segment(data, 0))]))
    first.run()
    other_analysis(data, segment(data, 1)).run()
    first.run()
    made = made_from(data, segment(data, 0))
    assert len(made) == 2 and first.state is PipelineState.COMPLETE
    assert [x is made[0].x_train for x in first.model.fitted_on] == [True, False]
    assert first.model.fitted_on[1] is made[1].x_train and first.get_repaired_dataset() is made[1]


def test_the_getters_after_a_run_name_its_own_data_set(data, caplog):
    other = other_analysis(data, segment(data, 1))
    first, _, _ = own_steps(data, "First", segment(data, 0), [Runs(other)])
    first.run()
    own = check_own(data, first, segment(data, 0))
    evaluation = unrecorded(EvaluateDebiasPipeline, debias_pipeline=first, identify_pipeline=first.steps[0],
                            project=data.project)
    evaluation.run()
    assert evaluation.state is PipelineState.COMPLETE and evaluation.get_dataset() is own
    # A pickled pipeline names the same data set in the list it is given.
    assert pickle.loads(pickle.dumps(first))._repaired_dataset_of_run == own.id


def test_an_identify_only_run_measures_the_newest_data_set_from_before_it_began(data, project, bus):
    from zorv_core.db.events import Events, register_handler

    older = debias(data, "Older", repair_pipeline=repair(data, [AppendsOwn(segment(data, 0))]))
    older.run()
    (before,) = made_from(data, segment(data, 0))
    run = debias(data, "IdentifyOnly", identify_pipeline=identify(data))
    other = debias(data, "Other", repair_pipeline=repair(data, [AppendsOwn(segment(data, 1))]))

    def after_a_run(pipeline):
        if pipeline is run.identify_pipeline:
            other.run()

    register_handler(Events.PIPELINE_FINISHED, after_a_run)
    run.run()
    (meanwhile,) = made_from(data, segment(data, 1))
    assert data.store.repaired_datasets[-1] is meanwhile and run.state is PipelineState.COMPLETE
    assert reported(project) == ["IdentifyOnly"]
    # Fitted and measured on the data pipeline's data set; the KPIs on the newest repaired one
    # that existed when the run began.
    assert [x is data.store.dataset.x_train for x in run.model.fitted_on] == [True]
    assert run.model.predicted[-1] is before.x_valid
