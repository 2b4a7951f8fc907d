// What other modules use of the store.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv {

namespace py = pybind11;

// A new `zorv_core.store.Store` reading through to `parent_store` (none for no parent).
py::object new_store(py::object parent_store);

}  // namespace zorv
