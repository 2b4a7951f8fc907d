// What the stored form's pickler (pipeline_stored.cpp) and its walks over what it reaches
// (pipeline_stored_walk.cpp) share.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "support/lazy.hpp"
#include "support/types.hpp"

namespace zorv::stored {

namespace py = pybind11;

// The protocol of the stored form: the one `pickle.dumps` uses by default.
inline const py::object& protocol() { return support::lazy_attr<"pickle", "DEFAULT_PROTOCOL">(); }

// The interned text `Name`, made once.
template <support::Literal Name>
const py::object& name_of() {
    return support::lazy([] {
        PyObject* name = PyUnicode_InternFromString(Name.value);
        if (!name) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(name);
    });
}

// Whether the class of `obj` defines `name`. Only the class is asked, never the instance, so
// an object's own attribute hook (a store's entries, a frame's columns) plays no part.
inline bool type_has(const py::handle& obj, const py::object& name) {
    return support::class_lookup(Py_TYPE(obj.ptr()), name.ptr()) != nullptr;
}

// The reduce value of a step with the rows it holds left out, at any depth; NotImplemented for
// a step that keeps its state in a form of its own (it is pickled as it pickles itself).
py::object step_without_rows(const py::handle& step);

// The reduce value `obj` stands in for, when it is a stand-in that the step walk made for a
// held object whose state it changed.
std::optional<py::object> stand_in_reduced(const py::handle& obj);

// Whether a pickling error is the refusal that is looked for.
using Refusal = bool (*)(const py::error_already_set&);

// Where `pipeline` holds the object for which pickling its stored form fails with a `refusal`,
// as Python code reaches it from the pipeline (`steps[2].scorer`, `store._db['cache']`);
// empty when no attribute of the pipeline fails on its own. Asked only after such a failure.
std::string unpicklable_path(const py::object& pipeline, Refusal refusal);

// The stand-in class of the step walk (`_RowsLeftOut`).
void define_rows_stand_in(py::module_& m);

}  // namespace zorv::stored
