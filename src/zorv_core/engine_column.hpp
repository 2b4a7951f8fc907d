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
#include <initializer_list>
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

// An array a step reads with one entry per row of a part of a data set.
struct RowArray {
    const char* name;  // as errors name it: "y_valid", "pred", "predict(x_valid)"
    // What one entry is ("label", "protected value"); nullptr for a table, which holds one
    // row per row in two dimensions, with any number of columns.
    const char* item;
    py::handle values;  // None: not read here, so not checked
    // Whether its length tells how many rows the part has: false for an array made from
    // another one of the list (predictions of the table) or handed in by the caller beside
    // the data set (cluster labels), which is only checked against them.
    bool counts = true;
};

// Raises ValueError unless every array of `arrays` holds one entry per row of the part
// (`part`: "training", "validation"): a table two dimensions with as many rows, any other
// array one dimension of that many elements. The part has the number of rows that most of
// the counting arrays hold (on a tie, the earliest's), so the text names the array that is
// off, what it holds and what it should:
//     "y_train must hold one label per training row: 40 rows, 1 label"
//     "y_valid must hold one label per validation row: 6 rows, shape (6, 1)"
//     "x_train must hold one row per training row: 240 rows in y_train and protected_train, 239 in x_train"
//     "x_train must hold one row per training row, in two dimensions: 240 rows, shape (240,)"
// Returns the number of rows, nothing when no array counts.
std::optional<std::size_t> check_rows(const char* part, std::initializer_list<RowArray> arrays);

// The training arrays of a data set, each read once, and the number of its training rows.
struct TrainingArrays {
    py::object x, y, protected_;
    std::size_t rows = 0;
};

// The training arrays `x_train`, `y_train` and `protected_train` of `dataset`, read once and
// checked with check_rows: the arrays checked are the arrays the caller goes on to read.
TrainingArrays checked_training_arrays(const py::handle& dataset);

// The same object, or a copy in the machine's byte order when it holds NumPy values in the
// other order: an array, a Series, or a DataFrame with such columns (only those converted).
py::object in_native_order(const py::object& values);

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
