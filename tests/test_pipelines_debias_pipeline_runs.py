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
        elif self.how == "extend, failing part-way":
            def fails_after():
                yield made
                raise LookupError("the source broke")

            with pytest.raises(LookupError):
                listed.extend(fails_after())
        elif self.how == "stepped slice of a generator":
            listed.append(None)
            listed[-1::2] = (d for d in [made])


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
                **{f"appended by {how}": appending(how)
                   for how in ("extend", "insert", "+=", "slice", "extend, failing part-way",
                               "stepped slice of a generator")}}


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
        ids = [d.id for d in listed]
        assert ids and all([d.id for d in c] == ids for c in (copy.copy(listed), copy.deepcopy(listed),
                                                              pickle.loads(pickle.dumps(listed))))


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
    if layout == "a failed phase, wrapped":  # the failure is named, not a thread
        assert "that it ran failed (RuntimeError: the repair broke)" in caplog.text
    else:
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


# --- what is not the run's: event handlers, contexts of runs that ended ------------------------

class AnnouncingProject:
    """A project whose KPI update announces itself, as the projects module's does."""

    def __init__(self, project):
        self.id, self.recording = project.id, project

    def update_kpis(self, **kwargs):
        from zorv_core.db.events import Events, handle_event

        self.recording.update_kpis(**kwargs)
        handle_event(Events.PROJECT_KPIS_UPDATED, self, kwargs)


class Announces(Step):
    """Announces `event`: a pipeline it builds (PIPELINE_CREATED), or the event itself."""

    def __init__(self, event):
        self.event = event

    def execute(self, log, pipeline):
        from zorv_core.db.events import Events, handle_event

        if self.event == Events.PIPELINE_CREATED:
            unrecorded(Pipeline, steps=[DoesNothing()], project=pipeline.project)
        else:
            handle_event(self.event, pipeline)


def handler_runs(what, data):
    """A handler that, the first time it is called, runs a repair of the segment 1: a plain repair
    pipeline, or a debias run of its own."""
    if what == "a repair":
        variant = repair(data, [resample(segment(data, 1))])
    else:
        variant = other_analysis(data, segment(data, 1))

    def handler(*args):
        if not variant.state.value:  # IDLE
            variant.run()

    return handler, variant


EVENTS = ["the end of its repair phase", "the KPI update", "a pipeline a step builds", "a record stored",
          "a user's event"]


@pytest.mark.parametrize("runs", ["a repair", "a debias run"])
@pytest.mark.parametrize("event", EVENTS)
def test_what_an_event_handler_runs_is_not_the_runs(data, project, bus, event, runs):
    from zorv_core.db.events import Events, register_handler

    kinds = {"the end of its repair phase": Events.PIPELINE_FINISHED, "the KPI update": Events.PROJECT_KPIS_UPDATED,
             "a pipeline a step builds": Events.PIPELINE_CREATED, "a record stored": Events.DB_RECORD_CREATED,
             "a user's event": "my-own-event"}
    kind = kinds[event]
    handler, variant = handler_runs(runs, data)
    then = [] if kind in (Events.PIPELINE_FINISHED, Events.PROJECT_KPIS_UPDATED) else [Announces(kind)]
    phase = repair(data, [resample(segment(data, 0)), *then])
    first = debias(data, "First", identify_pipeline=identify(data), repair_pipeline=phase)
    first.project = AnnouncingProject(project)
    if kind == Events.PIPELINE_FINISHED:
        register_handler(kind, lambda pipeline: pipeline is phase and handler())
    else:
        register_handler(kind, handler)
    first.run()
    assert variant.state is PipelineState.COMPLETE and len(made_from(data, segment(data, 1))) == 1
    check_own(data, first, segment(data, 0))
    if runs == "a debias run":
        check_own(data, variant, segment(data, 1))


@pytest.mark.parametrize("event", ["the end of its repair phase", "a user's event"])
def test_a_run_whose_repair_made_none_fails_whatever_a_handler_repairs(data, bus, caplog, event):
    from zorv_core.db.events import Events, register_handler

    handler, variant = handler_runs("a repair", data)
    at_its_end = event == "the end of its repair phase"
    kind = Events.PIPELINE_FINISHED if at_its_end else "my-own-event"
    first, phase, _ = masks_skipped(data, "First", segment(data, 0), [] if at_its_end else [Announces(kind)])
    register_handler(kind, lambda pipeline: (pipeline is phase or not at_its_end) and handler())
    first.run()
    assert variant.state is PipelineState.COMPLETE
    check_none_made(data, first, caplog)


class Refits(Pipeline):
    """A plain pipeline on the data pipeline's store that refits a model on a repaired data set."""

    def __init__(self, data):
        self.model = RecordingModel()
        super().__init__(steps=[steps.FitRepairedModelStep()], inherit_store=data.store, project=data.project,
                         record_to_db=False)

    def get_model(self):
        return self.model


class KeepsContext(Step):
    """Keeps a copy of the context it runs in."""

    def __init__(self):
        self.context = None

    def execute(self, log, pipeline):
        self.context = contextvars.copy_context()


def test_a_context_copied_from_a_run_that_ended_is_outside_every_run(data):
    keeps_in_phase, keeps_in_run = KeepsContext(), KeepsContext()
    first = debias(data, "First", repair_pipeline=repair(data, [resample(segment(data, 0)), keeps_in_phase]))
    first.steps.append(keeps_in_run)
    first.run()
    (own,) = made_from(data, segment(data, 0))
    other_analysis(data, segment(data, 1)).run()
    newest = data.store.repaired_datasets[-1]
    for context in (keeps_in_phase.context, keeps_in_run.context):
        # A plain pipeline run there works on the newest data set, as in a context of its own ...
        refits = Refits(data)
        context.run(refits.run)
        assert refits.state is PipelineState.COMPLETE and refits.model.fitted_on == [newest.x_train]
        # ... and a debias run there on its own.
        again = debias(data, "Again", repair_pipeline=repair(data, [resample(segment(data, 2))]))
        context.run(again.run)
        check_own(data, again, segment(data, 2))
        del data.store.repaired_datasets[-1]
    assert first.get_repaired_dataset() is own


class AppendsInContext(Step):
    """Appends the segment's data set by running AppendsOwn in the context `keeps` copied."""

    def __init__(self, keeps, mask):
        self.keeps, self.mask = keeps, mask

    def execute(self, log, pipeline):
        self.keeps.context.run(AppendsOwn(self.mask).execute, log, pipeline)


def test_a_data_set_appended_in_the_context_of_a_phase_that_ended_is_not_the_runs(data, caplog):
    # The phase kept its context; a later step of the run appends there: the phase has ended,
    # so nothing counts for the run.
    keeps = KeepsContext()
    first = debias(data, "First", repair_pipeline=repair(data, [keeps]))
    first.steps.insert(1, AppendsInContext(keeps, segment(data, 0)))
    first.run()
    assert len(made_from(data, segment(data, 0))) == 1
    check_none_made(data, first, caplog)


# --- a data set named by id or index is the run's ----------------------------------------------

@pytest.mark.parametrize("by", ["id", "index"])
def test_a_data_set_named_by_id_or_index_is_the_one_the_runs_getters_and_followers_use(data, by):
    other_analysis(data, segment(data, 0)).run()
    other_analysis(data, segment(data, 1)).run()
    other_analysis(data, segment(data, 2)).run()
    (named,) = made_from(data, segment(data, 1))
    where = {"repaired_dataset_id": named.id} if by == "id" else {"repaired_dataset_index": 1}
    plan = [steps.FitRepairedModelStep(**where), steps.CalculateRepairedMetricsStep(**where),
            steps.CalculatePipelineChangeStatsStep(baseline_pipeline=data), steps.DebiasPipelineKPIsStep()]
    first = debias(data, "First", steps=[identify(data), *plan])
    first.run()
    check_own(data, first, segment(data, 1))
    evaluation = unrecorded(EvaluateDebiasPipeline, debias_pipeline=first, identify_pipeline=first.steps[0],
                            project=data.project)
    evaluation.run()
    assert evaluation.state is PipelineState.COMPLETE and evaluation.get_dataset() is named


# --- what a run without a data set of its own names ---------------------------------------------

def test_a_run_whose_identify_phase_failed_says_so(data, caplog):
    broken = unrecorded(Pipeline, steps=[Fails()], name="BrokenIdentify", project=data.project)
    first = debias(data, "First", identify_pipeline=broken,
                   repair_pipeline=unrecorded(RepairResamplePipeline, data, project=data.project))
    first.run()
    check_none_made(data, first, caplog)
    failure = [r for r in caplog.records if r.exc_info and r.name.endswith("First")][-1].exc_info[1]
    assert str(failure).startswith(NONE_MADE + ": the pipeline 'BrokenIdentify' that it ran failed "
                                               "(RuntimeError: the repair broke)")
    assert "copy_context" not in str(failure)
