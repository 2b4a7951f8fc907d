// Runs of pipelines and the repaired data sets appended on their behalf (see pipeline.hpp).
//
// Each run is a frame held by a context variable: a frame knows the frame of the run around it
// (the pipeline that ran this one as a phase, or whose step or event handler started it), and
// collects what was appended while it was the innermost one. Context variables follow nested
// calls and event handlers, and stay apart between threads: a thread starts with a context of
// its own unless its starter hands it a copy (`contextvars.copy_context().run`).
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/classes.hpp"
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

// ---------------------------------------------------------------------------------------
// The list of repaired data sets that notes who appends to it.

bool is_noting_list(const py::handle& listed) {
    return py::isinstance(listed, module_attr("pipeline", "_RepairedDatasets"));
}

void note_all(const py::list& items) {
    for (py::handle item : items) note_repaired_dataset(py::reinterpret_borrow<py::object>(item));
}

// The entries of `items` as a new list (what `list.extend` takes in).
py::list taken(const py::handle& items) {
    PyObject* copy = PySequence_List(items.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

void repaired_datasets_append(py::object self, py::object item) {
    if (PyList_Append(self.ptr(), item.ptr()) < 0) throw py::error_already_set();
    note_repaired_dataset(item);
}

void repaired_datasets_extend(py::object self, py::object items) {
    const py::list added = taken(items);
    support::lazy_attr<"builtins", "list.extend">()(self, added);
    note_all(added);
}

void repaired_datasets_insert(py::object self, py::object index, py::object item) {
    support::lazy_attr<"builtins", "list.insert">()(self, index, item);
    note_repaired_dataset(item);
}

py::object repaired_datasets_iadd(py::object self, py::object items) {
    const py::list added = taken(items);
    support::lazy_attr<"builtins", "list.extend">()(self, added);
    note_all(added);
    return self;
}

void repaired_datasets_setitem(py::object self, py::object key, py::object value) {
    const py::object& set_item = support::lazy_attr<"builtins", "list.__setitem__">();
    if (!PySlice_Check(key.ptr())) {
        set_item(self, key, value);
        note_repaired_dataset(value);
        return;
    }
    // A value that is no iterable is list's own to refuse, with its own message (which differs
    // between Python versions).
    const auto items = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
    if (!items) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        set_item(self, key, value);
        return;
    }
    const py::list added = taken(items);
    set_item(self, key, added);
    note_all(added);
}

// Copies and pickles are made by the constructor, which notes nothing.
py::tuple repaired_datasets_reduce(py::object self) {
    return py::make_tuple(py::type::of(self), py::make_tuple(taken(self)));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Frames.

RunFrame::RunFrame(const py::object& pipeline, RunKind kind) {
    auto frame = std::make_unique<Frame>();
    frame->pipeline = pipeline;
    frame->outer = current_capsule();
    frame->kind = kind;
    frame->newest_at_start = kind == RunKind::measuring ? newest_entry(pipeline) : py::object(py::none());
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

void RunFrame::end(bool complete) {
    Frame* frame = frame_of(capsule_);
    frame->open = false;
    if (frame->kind == RunKind::measuring) {
        const Noted* newest = newest_noted(*frame, nullptr);
        frame->pipeline.attr(kMadeByLastRun) =
            newest ? support::attr_or_none(newest->dataset, "id") : py::object(py::none());
    } else if (complete) {
        // What a completed run noted was made on behalf of the run around it.
        if (Frame* outer = frame_of(frame->outer); outer && outer->open)
            outer->noted.insert(outer->noted.end(), frame->noted.begin(), frame->noted.end());
    }
    frame->noted.clear();
}

void note_repaired_dataset(const py::object& dataset) {
    Frame* frame = frame_of(current_capsule());
    if (frame && frame->open) frame->noted.push_back({++g_appends, dataset});
}

void append_repaired_dataset(const py::object& listed, const py::object& dataset) {
    listed.attr("append")(dataset);
    if (!is_noting_list(listed)) note_repaired_dataset(dataset);
}

RunRepaired repaired_of_current_run() {
    RunRepaired run{py::none(), py::none(), py::none()};
    const Noted* newest = nullptr;
    for (Frame* frame = frame_of(current_capsule()); frame; frame = frame_of(frame->outer)) {
        newest = newest_noted(*frame, newest);
        if (frame->kind == RunKind::measuring) {
            run.measuring = frame->pipeline;
            run.newest_at_start = frame->newest_at_start;
            break;
        }
    }
    if (newest) run.made = newest->dataset;
    return run;
}

py::object new_repaired_datasets() { return module_attr("pipeline", "_RepairedDatasets")(); }

py::object made_by_last_run(const py::object& pipeline) {
    return support::attr_or_none(pipeline, kMadeByLastRun);
}

void define_repaired_datasets(py::module_& m) {
    support::ClassBuilder(m, "_RepairedDatasets",
                          "The list of a data pipeline's repaired data sets: a list that notes every data\n"
                          "set placed in it as made on behalf of the pipeline run the call is part of.")
        .base(support::lazy_attr<"builtins", "list">())
        .method("append", &repaired_datasets_append, py::arg("item"))
        .method("extend", &repaired_datasets_extend, py::arg("items"))
        .method("insert", &repaired_datasets_insert, py::arg("index"), py::arg("item"))
        .method("__iadd__", &repaired_datasets_iadd, py::arg("items"))
        .method("__setitem__", &repaired_datasets_setitem, py::arg("key"), py::arg("value"))
        .method("__reduce__", &repaired_datasets_reduce)
        .build();
}

}  // namespace zorv
