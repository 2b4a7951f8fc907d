// Handing NumPy columns to the engine without copying them.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "engine/column.hpp"

namespace zorv {

namespace py = pybind11;

// The engine's view of a one-dimensional NumPy array of booleans, integers or 32- and
// 64-bit floats in the machine's byte order, or nothing for any other object. The view
// borrows the array's memory: keep the array alive while the view is used.
std::optional<engine::Column> engine_column(const py::object& values);

}  // namespace zorv
