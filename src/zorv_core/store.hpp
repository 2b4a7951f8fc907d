// What other modules use of the store.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv {

namespace py = pybind11;

// A new `zorv_core.store.Store` reading through to `parent_store` (none for no parent).
py::object new_store(py::object parent_store);

// Whether `store`, or a store it reads through to, went through pickle or a copy: it then
// keeps no data sets, models or loaders (NO_PICKLE_ITEMS), and a read of a missing entry
// raises an AttributeError that says so instead of naming only the entry.
bool went_through_pickle(const py::object& store);

}  // namespace zorv
