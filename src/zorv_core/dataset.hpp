#pragma once

#include <pybind11/pybind11.h>

namespace zorv {

namespace py = pybind11;

// The `zorv_core.dataset.Dataset` class, for modules that build data sets.
py::object dataset_class();

}  // namespace zorv
