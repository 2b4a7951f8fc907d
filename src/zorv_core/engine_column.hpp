// Handing NumPy arrays and pandas Series to the engine: checked first, then viewed in place.
//
// Every binding that gives the engine a buffer goes through here. Lengths and shapes are
// checked before the engine sees a pointer, and each view comes with the object that owns
// its memory, which the caller keeps (pins) for as long as the engine reads it. The GIL may
// be released meanwhile, so another thread can still write a pinned buffer's values: the
// engine never sizes anything from one reading of a caller's buffer and writes from another
// (see engine::mask_rows), and positions the engine follows are made here, in arrays no one
// else holds.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

// numpy.shape(values), unless it is one dimension of `rows` elements (one entry per row).
std::optional<py::tuple> shape_unless_one_per_row(py::handle values, std::size_t rows);

// Raises ValueError unless `values` holds one entry per training row: one dimension of
// `rows` elements. The text names the array and says what it holds instead, its length or,
// when it has another number of dimensions, its shape:
//     "y_train must hold one label per training row: 40 rows, 1 label"
//     "cluster_labels must hold one label per training row: 6 rows, shape (6, 1)"
void check_training_rows(py::handle values, const char* name, const char* item, std::size_t rows);

// The rows a segment mask selects, as the engine reads them. A one-dimensional boolean array
// of `rows` elements is read as bytes, in place (a C-ordered copy when it is not C-ordered);
// any other mask selects what NumPy's indexing selects, `arange(rows)[mask]`, and fails as
// that fails (a boolean mask of another length with NumPy's index error), giving the
// positions in a new array. `owner` is the array the view reads.
struct EngineMask {
    py::object owner;
    bool by_mask = true;
    std::span<const std::uint8_t> bytes;      // by_mask
    std::span<const std::int64_t> positions;  // otherwise: ascending or not, repeats allowed

    std::size_t size() const noexcept { return by_mask ? bytes.size() : positions.size(); }
};
EngineMask engine_mask(py::handle mask, std::size_t rows);

// An attribute of pandas when pandas is loaded (nothing else can hold its objects), else None.
py::object pandas_attr(const char* name);

// The pandas Series type when pandas is loaded, else None.
py::object series_type();

}  // namespace zorv
