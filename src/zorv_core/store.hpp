// What other modules use of the store.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace zorv {

namespace py = pybind11;

// `getattr(obj, name)`, or nothing when that raises AttributeError (what `hasattr` tests);
// any other error passes.
std::optional<py::object> lookup(const py::handle& obj, const py::handle& name);

// A new `zorv_core.store.Store` reading through to `parent_store` (none for no parent).
py::object new_store(py::object parent_store);

}  // namespace zorv
