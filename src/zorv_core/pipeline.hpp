// What other modules use of the pipeline base.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv {

namespace py = pybind11;

// The id of every pipeline that is not recorded in the database.
inline constexpr int kUnrecordedId = -1;

// The pipeline's stored form, the compressed pickled bytes the database keeps of it:
// settings, results and reports, without the data sets, model fits and step rows it reaches.
py::bytes stored_form(const py::object& pipeline);

// The pipeline a stored form holds: `raw` as `stored_form` makes it, or the plain pickle that
// earlier versions stored. `raw` is the column of the pipeline record whose id is `row`: a
// value that is not bytes is a TypeError naming the row.
py::object restore_stored_form(const py::object& raw, const py::object& row);

// The module's pickler of stored forms (`_StoredFormPickler`).
void define_stored_form_pickler(py::module_& m);

// ---------------------------------------------------------------------------------------
// Runs and the repaired data sets made on their behalf (pipeline_runs.cpp).
//
// Every run of a pipeline is a frame of a run-scoped context (a context variable): it follows
// nested calls, phases and steps that run pipelines of their own, and keeps threads apart, so
// that a thread a step starts belongs to the run only when the step hands it its context
// (`contextvars.copy_context().run`). Event handlers run outside every run (`OutsideRuns`):
// what they do is not done on behalf of the run that announced the event. A frame counts only
// while its run goes on: a context copied from a run that has ended is outside every run.
// A repaired data set placed in the list the pipelines make for repaired_datasets
// (`new_repaired_datasets`: whatever code appends to it), or appended by a library step to any
// list (`append_repaired_dataset`), is noted in the innermost run's frame. A plain run that
// ends COMPLETE hands what it noted to the run around it; one that ends otherwise drops it. A
// measuring run (a debias run) keeps what its run noted, including what the plain runs inside
// it handed on, and hands nothing on: a measuring run started inside another one makes its
// data sets for itself.

// A plain run, or one that measures the repaired data set made on its behalf.
enum class RunKind { plain, measuring };

// Pipeline.run, as a run of the kind given.
void run_pipeline(const py::object& self, RunKind kind);

// The frame of one run, innermost while it exists.
class RunFrame {
public:
    // Opens the frame of `pipeline`'s run. A measuring run forgets the data set its last run
    // made and notes the newest entry of its store chain's repaired_datasets.
    RunFrame(const py::object& pipeline, RunKind kind);
    // Closes the frame (a frame not ended drops what it noted) and makes the frame around it
    // the innermost again.
    ~RunFrame();
    RunFrame(const RunFrame&) = delete;
    RunFrame& operator=(const RunFrame&) = delete;

    // The run ended: COMPLETE when `failure` (the error that ended it) is None. A plain run
    // hands on or drops what it noted; a measuring run notes on its pipeline the data set it
    // measured (made_by_last_run). A failed run is remembered by the debias run around it.
    void end(const py::object& failure);

private:
    py::object capsule_, token_;
};

// While it exists, the calling code is outside every run (event handlers run so).
class OutsideRuns {
public:
    OutsideRuns();
    ~OutsideRuns();
    OutsideRuns(const OutsideRuns&) = delete;
    OutsideRuns& operator=(const OutsideRuns&) = delete;

private:
    py::object token_;
};

// The repaired data set a step works on: the one rule of which set that is, in order.
//  1. `named`, the set the step names (its repaired_dataset_id or repaired_dataset_index,
//     found by the caller), when it is not None. In a debias run it is then noted as made on
//     the run's behalf at that moment, so that later steps and the run's getters take it.
//  2. The newest set made on behalf of the runs around the call, from the innermost one out
//     to the innermost debias run (to the outermost run when there is none), counting only
//     runs that have not ended.
//  3. In a debias run without one: for the KPIs (`store` given) of a plan without a repair
//     phase, the newest entry of repaired_datasets from when the run began, else the store's
//     data set; anything else is a RuntimeError naming the cause: the first pipeline the run
//     ran that failed, or that none was appended.
//  4. Outside any debias run: the newest entry of `listed`; when it is empty, the store's data
//     set for the KPIs, None for a step (which logs its own message).
py::object repaired_dataset_for(const py::object& named, const py::object& listed, const py::object& store);

// Note `dataset` as placed in a list of repaired data sets on behalf of the innermost run
// (nothing outside any run).
void note_repaired_dataset(const py::object& dataset);

// `listed.append(dataset)`, noted on behalf of the innermost run whatever list it is.
void append_repaired_dataset(const py::object& listed, const py::object& dataset);

// A new, empty list for the store entry repaired_datasets (`_RepairedDatasets`, a list
// subclass that notes every data set placed in it; pipeline_repaired_list.cpp).
py::object new_repaired_datasets();

// The id of the data set that the last measuring run of `pipeline` measured: the newest one
// made on its behalf or named by one of its steps; None when it had none.
py::object made_by_last_run(const py::object& pipeline);

// The module's `_RepairedDatasets`.
void define_repaired_datasets(py::module_& m);

}  // namespace zorv
