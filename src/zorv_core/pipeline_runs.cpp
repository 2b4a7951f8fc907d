// Runs of pipelines and the repaired data sets appended on their behalf (see pipeline.hpp).
//
// Each run is a frame held by a context variable: a frame knows the frame of the run around it
// (the pipeline that ran this one as a phase, or whose step started it), and collects what was
// appended while it was the innermost one. Context variables follow nested calls and stay
// apart between threads: a thread starts with a context of its own unless its starter hands
// it a copy (`contextvars.copy_context().run`). Event handlers run outside every run
// (`OutsideRuns`), and a frame whose run has ended counts for nothing, in whatever context
// copy it is still found: a walk outward stops at it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/pipeline.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv {

namespace {

// The attribute of a measuring pipeline that names the data set its last run made: its id
// rather than the data set, so that a pickled pipeline does not carry the data set's arrays.
constexpr const char* kMadeByLastRun = "_repaired_dataset_of_run";
constexpr const char* kFrameName = "zorv_core.pipeline.run";

// The error of a step of a debias run that made no repaired data set, when no pipeline it
// ran failed.
constexpr const char* kNoneMade =
    "This run of the pipeline made no repaired dataset: its repair failed or appended none, so there is "
    "nothing of its own to work on (a data set that a step appends from a thread of its own counts for the "
    "run when the thread runs in the step's context: contextvars.copy_context().run)";

struct Noted {
    std::uint64_t order;  // appends are numbered in the order they happen, across threads
    py::object dataset;
};

struct Frame {
    py::object pipeline;
    py::object outer;  // the capsule of the frame around this one, or None
    RunKind kind;
    py::object newest_at_start;  // of a measuring run: the newest entry of its list then, or None
    bool open = true;
    std::vector<Noted> noted;
    py::object failure;  // of a measuring run: the first run inside it that failed, or None
};

std::atomic<std::uint64_t> g_appends{0};

// The context variable that holds the innermost run's frame (a capsule).
const py::object& run_variable() {
    return support::lazy([] {
        PyObject* variable = PyContextVar_New(kFrameName, nullptr);
        if (!variable) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(variable);
    });
}

Frame* frame_of(const py::handle& capsule) {
    if (!capsule || capsule.is_none()) return nullptr;
    return static_cast<Frame*>(PyCapsule_GetPointer(capsule.ptr(), kFrameName));
}

// The frame of `capsule` while its run goes on; none once it has ended.
Frame* live_frame(const py::handle& capsule) {
    Frame* frame = frame_of(capsule);
    return frame && frame->open ? frame : nullptr;
}

// The capsule of the innermost run's frame, or None outside any run.
py::object current_capsule() {
    PyObject* value = nullptr;
    if (PyContextVar_Get(run_variable().ptr(), Py_None, &value) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// The newest entry of the repaired data sets that `pipeline`'s store chain shows, or None.
py::object newest_entry(const py::object& pipeline) {
    const auto store = support::lookup(pipeline, "store");
    if (!store || store->is_none()) return py::none();
    const auto listed = support::lookup(*store, keys::kRepairedDatasets);
    if (!listed || !PyList_Check(listed->ptr()) || PyList_GET_SIZE(listed->ptr()) == 0) return py::none();
    return py::reinterpret_borrow<py::list>(*listed)[py::int_(-1)];
}

const Noted* newest_noted(const Frame& frame, const Noted* newest) {
    for (const Noted& noted : frame.noted)
        if (!newest || noted.order > newest->order) newest = &noted;
    return newest;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Frames.

RunFrame::RunFrame(const py::object& pipeline, RunKind kind) {
    auto frame = std::make_unique<Frame>();
    frame->pipeline = pipeline;
    // A run started where only ended runs are found (a context copied from one) is outermost.
    const py::object outer = current_capsule();
    frame->outer = live_frame(outer) ? outer : py::object(py::none());
    frame->kind = kind;
    frame->newest_at_start = kind == RunKind::measuring ? newest_entry(pipeline) : py::object(py::none());
    frame->failure = py::none();
    if (kind == RunKind::measuring) pipeline.attr(kMadeByLastRun) = py::none();
    py::capsule capsule(frame.get(), kFrameName, [](void* pointer) { delete static_cast<Frame*>(pointer); });
    frame.release();
    token_ = py::reinterpret_steal<py::object>(PyContextVar_Set(run_variable().ptr(), capsule.ptr()));
    if (!token_) throw py::error_already_set();
    capsule_ = std::move(capsule);
}

RunFrame::~RunFrame() {
    Frame* frame = frame_of(capsule_);
    if (frame) {
        frame->open = false;
        frame->noted.clear();
    }
    // Nothing here raises in a run that set the variable itself; should it, the error is
    // reported as unraisable, not thrown from a destructor.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (PyContextVar_Reset(run_variable().ptr(), token_.ptr()) < 0) PyErr_WriteUnraisable(token_.ptr());
    PyErr_Restore(type, value, trace);
}

void RunFrame::end(const py::object& failure) {
    Frame* frame = frame_of(capsule_);
    frame->open = false;
    if (!failure.is_none()) {
        // The first failed run inside a debias run is what that run names when it has no data
        // set of its own.
        for (Frame* outer = live_frame(frame->outer); outer; outer = live_frame(outer->outer))
            if (outer->kind == RunKind::measuring) {
                if (outer->failure.is_none())
                    outer->failure = py::str("the pipeline {!r} that it ran failed ({}: {})")
                                         .format(frame->pipeline.attr("name"),
                                                 py::type::handle_of(failure).attr("__name__"), failure);
                break;
            }
    }
    if (frame->kind == RunKind::measuring) {
        const Noted* newest = newest_noted(*frame, nullptr);
        frame->pipeline.attr(kMadeByLastRun) =
            newest ? support::attr_or_none(newest->dataset, "id") : py::object(py::none());
    } else if (failure.is_none()) {
        // What a completed run noted was made on behalf of the run around it.
        if (Frame* outer = live_frame(frame->outer))
            outer->noted.insert(outer->noted.end(), frame->noted.begin(), frame->noted.end());
    }
    frame->noted.clear();
}

OutsideRuns::OutsideRuns() {
    token_ = py::reinterpret_steal<py::object>(PyContextVar_Set(run_variable().ptr(), Py_None));
    if (!token_) throw py::error_already_set();
}

OutsideRuns::~OutsideRuns() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (PyContextVar_Reset(run_variable().ptr(), token_.ptr()) < 0) PyErr_WriteUnraisable(token_.ptr());
    PyErr_Restore(type, value, trace);
}

void note_repaired_dataset(const py::object& dataset) {
    if (Frame* frame = live_frame(current_capsule())) frame->noted.push_back({++g_appends, dataset});
}

void append_repaired_dataset(const py::object& listed, const py::object& dataset) {
    listed.attr("append")(dataset);
    if (!py::isinstance(listed, module_attr("pipeline", "_RepairedDatasets"))) note_repaired_dataset(dataset);
}

py::object repaired_dataset_for(const py::object& named, const py::object& listed, const py::object& store) {
    // The runs from the innermost one out to the innermost debias run, and what they noted.
    Frame* measuring = nullptr;
    const Noted* newest = nullptr;
    for (Frame* frame = live_frame(current_capsule()); frame && !measuring;
         frame = live_frame(frame->outer)) {
        newest = newest_noted(*frame, newest);
        if (frame->kind == RunKind::measuring) measuring = frame;
    }
    if (!named.is_none()) {
        if (measuring) measuring->noted.push_back({++g_appends, named});
        return named;
    }
    if (newest) return newest->dataset;
    if (measuring) {
        const bool for_kpis = !store.is_none();
        if (for_kpis && !support::truthy(support::attr_or_none(measuring->pipeline, "repair_pipeline")))
            return measuring->newest_at_start.is_none() ? py::object(store.attr(keys::kDataset))
                                                        : measuring->newest_at_start;
        if (measuring->failure.is_none()) support::raise(PyExc_RuntimeError, kNoneMade);
        support::raise(
            PyExc_RuntimeError,
            "This run of the pipeline made no repaired dataset: " + support::str_text(measuring->failure) +
                ", so there is nothing of its own to work on; that pipeline's log holds the "
                "whole error");
    }
    if (py::len(listed) > 0) return listed[py::int_(-1)];
    return store.is_none() ? py::object(py::none()) : py::object(store.attr(keys::kDataset));
}

py::object made_by_last_run(const py::object& pipeline) {
    return support::attr_or_none(pipeline, kMadeByLastRun);
}

}  // namespace zorv
