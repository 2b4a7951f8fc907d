// The list of repaired data sets that notes who places a data set in it (see pipeline.hpp).
//
// Every method that places items is list's own, called with the items as they were given, or
// with an iterator that passes them on one by one and keeps each that it passed: results,
// errors and what a failure part-way through leaves in the list are list's. What was placed
// is then noted on behalf of the run the call is part of.
#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/pipeline.hpp"
#include "zorv_core/require.hpp"

namespace zorv {

namespace {

void note_all(const py::list& items) {
    for (py::handle item : items) note_repaired_dataset(py::reinterpret_borrow<py::object>(item));
}

// The entries of `items` as a new list.
py::list taken(const py::handle& items) {
    PyObject* copy = PySequence_List(items.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

// What list's method is given in place of `items`, and the items it has taken so far.
struct Passed {
    py::object given;
    py::list items;
};

// `items` itself when list reads it without iterating it (a list, a tuple, the list itself)
// or cannot iterate it (list raises its own error); otherwise an iterator over it that keeps
// every item it passes on.
Passed passed_on(const py::object& self, const py::object& items) {
    Passed passed{items, py::list()};
    if (PyList_CheckExact(items.ptr()) || PyTuple_CheckExact(items.ptr()) || items.is(self)) {
        passed.items = taken(items);
        return passed;
    }
    PyObject* iterator = PyObject_GetIter(items.ptr());
    if (!iterator) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return passed;
    }
    py::list kept = passed.items;
    py::cpp_function keep([kept](py::object item) mutable {
        kept.append(item);
        return item;
    });
    passed.given = support::lazy_attr<"builtins", "map">()(keep, py::reinterpret_steal<py::object>(iterator));
    return passed;
}

void repaired_datasets_append(py::object self, py::object item) {
    if (PyList_Append(self.ptr(), item.ptr()) < 0) throw py::error_already_set();
    note_repaired_dataset(item);
}

// list.extend appends each item as it takes it: on an error part-way through, the items taken
// before it stay in the list, and are noted.
void repaired_datasets_extend(py::object self, py::object items) {
    const Passed passed = passed_on(self, items);
    try {
        support::lazy_attr<"builtins", "list.extend">()(self, passed.given);
    } catch (py::error_already_set&) {
        if (!passed.given.is(items)) note_all(passed.items);
        throw;
    }
    note_all(passed.items);
}

void repaired_datasets_insert(py::object self, py::object index, py::object item) {
    support::lazy_attr<"builtins", "list.insert">()(self, index, item);
    note_repaired_dataset(item);
}

py::object repaired_datasets_iadd(py::object self, py::object items) {
    repaired_datasets_extend(self, items);
    return self;
}

// A slice assignment takes every item before it changes the list: on an error, nothing was
// placed.
void repaired_datasets_setitem(py::object self, py::object key, py::object value) {
    const py::object& set_item = support::lazy_attr<"builtins", "list.__setitem__">();
    if (!PySlice_Check(key.ptr())) {
        set_item(self, key, value);
        note_repaired_dataset(value);
        return;
    }
    const Passed passed = passed_on(self, value);
    set_item(self, key, passed.given);
    note_all(passed.items);
}

// Copies and pickles are made by the constructor, which notes nothing.
py::tuple repaired_datasets_reduce(py::object self) {
    return py::make_tuple(py::type::of(self), py::make_tuple(taken(self)));
}

}  // namespace

py::object new_repaired_datasets() { return module_attr("pipeline", "_RepairedDatasets")(); }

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
