// NumPy arrays and pandas Series as engine columns, and element-wise equality as engine
// predicates.
//
// A NumPy array or a pandas Series of a plain boolean, integer or floating dtype is read in
// place, whatever its strides. Anything else (object and text arrays, categoricals,
// nullable pandas dtypes, array subclasses) is compared by NumPy or pandas themselves and
// handed to the engine as the boolean mask they return, so their own equality rules hold.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/counting.hpp"
#include "zorv_core/engine_column.hpp"

namespace zorv {

namespace py = pybind11;

// A column the engine reads, the NumPy array that owns its memory and what equality needs.
struct TypedColumn {
    py::object owner;  // a one-dimensional ndarray
    py::object dtype;  // its NumPy dtype
    py::object index;  // the Series' index, or None for an array
    engine::Column column;
};

// The values of `obj` as a typed column when it is a one-dimensional ndarray or a Series of
// a native boolean, integer or float32/float64 dtype; nullopt otherwise.
std::optional<TypedColumn> typed_column(py::handle obj);

// Whether `obj` is a NumPy array itself, not an array subclass with rules of its own.
bool is_exact_ndarray(py::handle obj);

// A one-dimensional NumPy array or a Series.
bool is_vector(py::handle obj);

// `len(obj)` when `obj` is a NumPy array, Series or DataFrame with at least one dimension;
// nullopt for anything else.
std::optional<std::size_t> row_count(py::handle obj);

// Engine predicates for `a == b` over a fixed number of rows, with the buffers they read.
class Predicates {
public:
    explicit Predicates(std::size_t rows) : rows_(rows) {}

    // Adds `column == other` for a column and either another column or a single value and
    // returns its index, or nullopt when the comparison does not give exactly one boolean
    // per row (different lengths, broadcasting, a whole-object comparison), in which case
    // the caller falls back to evaluating its formula on the Python objects. Errors that
    // NumPy or pandas raise for the comparison propagate.
    std::optional<std::uint8_t> add_equal(py::handle column, py::handle other);

    std::size_t rows() const noexcept { return rows_; }
    const std::vector<engine::Predicate>& list() const noexcept { return predicates_; }

    // Runs the counts with the GIL released.
    std::vector<std::uint64_t> count(std::span<const engine::Conjunction> conjunctions) const;

private:
    std::optional<engine::Predicate> typed_equal(const TypedColumn& a, py::handle other);
    std::optional<engine::Predicate> mask_equal(py::handle column, py::handle other);
    std::uint8_t push(engine::Predicate predicate);

    std::size_t rows_;
    std::vector<engine::Predicate> predicates_;
    std::vector<py::object> keep_;
};

}  // namespace zorv
