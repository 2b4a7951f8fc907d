// Handing NumPy arrays and pandas Series to the engine without copying them.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "engine/column.hpp"

namespace zorv {

namespace py = pybind11;

// The engine's view of a column and the NumPy array whose memory it reads.
struct EngineColumn {
    py::object array;
    engine::Column column;
};

// The engine's view of a one-dimensional NumPy array, or of the values of a pandas Series of
// a NumPy dtype, holding booleans, integers or 32- and 64-bit floats in the machine's byte
// order; nothing for any other object. The view reads `array` in place, whatever its
// strides: keep the result alive while the view is used.
std::optional<EngineColumn> engine_column(py::handle values);

// An attribute of pandas when pandas is loaded (nothing else can hold its objects), else None.
py::object pandas_attr(const char* name);

// The pandas Series type when pandas is loaded, else None.
py::object series_type();

}  // namespace zorv
