/*
 * Turns NumPy arrays and pandas Series into engine views, and checks that the arrays of a data
 * set's part agree on their rows. engine_column unwraps a Series to its NumPy array through
 * numpy_values, then maps the dtype's kind and item size to an engine element type. check_rows
 * reads each array's shape with numpy.shape, takes the row count from a vote among the counting
 * arrays, and raises through raise_off with a text naming the array that is off. engine_mask reads
 * a boolean mask in place or makes positions through NumPy indexing. pandas is only looked up in
 * sys.modules, never imported here.
 */
#include "zorv_core/engine_column.hpp"

#include <pybind11/numpy.h>

#include <string>
#include <utility>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"

namespace zorv {

namespace {

// 'i' and 'u' share one ladder of sizes, and is_signed picks the signed or unsigned type at each
// size: kind 'u' with size 2 gives UInt16. Other float sizes, complex and every other kind give
// nothing, so engine_column declines them.
std::optional<engine::ElementType> element_type(char kind, py::ssize_t size) {
    using T = engine::ElementType;
    const bool is_signed = kind == 'i';
    switch (kind) {
        case 'b':
            return T::Bool;
        case 'i':
        case 'u':
            if (size == 1) return is_signed ? T::Int8 : T::UInt8;
            if (size == 2) return is_signed ? T::Int16 : T::UInt16;
            if (size == 4) return is_signed ? T::Int32 : T::UInt32;
            if (size == 8) return is_signed ? T::Int64 : T::UInt64;
            return std::nullopt;
        case 'f':
            if (size == 4) return T::Float32;
            if (size == 8) return T::Float64;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// The array behind `values`: the object itself when it is an array, a Series' values when
// its dtype is NumPy's (nullable, categorical and other pandas dtypes have no such array).
std::optional<py::object> numpy_values(py::handle values) {
    if (py::isinstance<py::array>(values)) return py::reinterpret_borrow<py::object>(values);
    // series_type is None while pandas is not loaded, so a non-array then gives nothing without
    // importing pandas.
    py::object series = series_type();
    if (series.is_none() || !py::isinstance(values, series)) return std::nullopt;
    const py::object& np_dtype = support::lazy_attr<"numpy", "dtype">();
    // pandas extension dtypes are not numpy.dtype instances, so nullable and categorical Series
    // stop here.
    if (!py::isinstance(values.attr("dtype"), np_dtype)) return std::nullopt;
    py::object array = values.attr("to_numpy")();
    if (!py::isinstance<py::array>(array)) return std::nullopt;
    return array;
}

}  // namespace

std::optional<EngineColumn> engine_column(py::handle values) {
    auto object = numpy_values(values);
    if (!object) return std::nullopt;
    const auto array = py::reinterpret_borrow<py::array>(*object);
    if (array.ndim() != 1) return std::nullopt;
    const py::dtype dtype = array.dtype();
    // A byte-swapped array is declined because the view hands its bytes to the engine in place;
    // in_native_order converts such values first.
    if (!dtype.attr("isnative").cast<bool>()) return std::nullopt;
    const auto type = element_type(dtype.kind(), dtype.itemsize());
    if (!type) return std::nullopt;
    // The view keeps the array's own stride, which need not equal the item size, and the result
    // holds the object so the memory outlives the view.
    return EngineColumn{
        std::move(*object),
        engine::Column{array.data(), static_cast<std::size_t>(array.shape(0)), array.strides(0), *type}};
}

namespace {

// One array of a check_rows call, with its shape.
struct Shaped {
    const RowArray* array;
    py::tuple shape;

    // A zero-dimensional shape has no length, so such an array neither votes nor holds any row
    // count.
    std::optional<std::size_t> length() const {
        if (shape.empty()) return std::nullopt;
        return shape[0].cast<std::size_t>();
    }
    // A nullopt length never equals rows, and the dimension count must match exactly: 2 for a
    // table, 1 otherwise.
    bool holds(std::size_t rows) const { return length() == rows && shape.size() == (array->item ? 1 : 2); }
};

// The length most counting arrays hold; on a tie, the earliest's.
std::optional<std::size_t> majority_length(const std::vector<Shaped>& shaped) {
    std::optional<std::size_t> best;
    std::size_t best_votes = 0;
    // Each counting array's length is scored by how many counting arrays share it, so lengths 240,
    // 239, 240 give 240 with two votes.
    for (const Shaped& candidate : shaped) {
        const auto length = candidate.length();
        if (!candidate.array->counts || !length) continue;
        std::size_t votes = 0;
        for (const Shaped& other : shaped)
            if (other.array->counts && other.length() == length) ++votes;
        // Strict greater-than keeps the earliest length on a tie.
        if (votes > best_votes) best = length, best_votes = votes;
    }
    return best;
}

std::string plural(std::size_t count, const char* item) {
    return std::to_string(count) + " " + item + (count == 1 ? "" : "s");
}

// Which arrays of the list hold the part's rows, for the text about a table that does not.
std::string holding_rows(std::size_t rows, const Shaped& off, const std::vector<Shaped>& shaped) {
    std::vector<std::string> names;
    for (const Shaped& other : shaped)
        if (other.array->counts && other.array != off.array && other.holds(rows))
            names.emplace_back(other.array->name);
    std::string listed;
    for (std::size_t i = 0; i < names.size(); ++i)
        listed += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return listed.empty() ? "" : " in " + listed;
}

[[noreturn]] void raise_off(const char* part, std::size_t rows, const Shaped& off,
                            const std::vector<Shaped>& shaped) {
    const RowArray& array = *off.array;
    const auto length = off.length();
    const bool table = array.item == nullptr;
    std::string text =
        std::string(array.name) + " must hold one " + (table ? "row" : array.item) + " per " + part + " row";
    // Three texts: a table of the right length but not two-dimensional; a table of another length,
    // naming which arrays hold the count; otherwise an item array, shown as a count when
    // one-dimensional and as its shape when not.
    if (table && length == rows)  // as many rows, in other than two dimensions
        text +=
            ", in two dimensions: " + std::to_string(rows) + " rows, shape " + support::repr_text(off.shape);
    else if (table && length)
        text += ": " + std::to_string(rows) + " rows" + holding_rows(rows, off, shaped) + ", " +
                std::to_string(*length) + " in " + array.name;
    else
        text +=
            ": " + std::to_string(rows) + " rows, " +
            (off.shape.size() == 1 ? plural(*length, array.item) : "shape " + support::repr_text(off.shape));
    support::raise(PyExc_ValueError, text);
}

}  // namespace

std::optional<std::size_t> check_rows(const char* part, std::initializer_list<RowArray> arrays) {
    const py::object& shape_of = support::lazy_attr<"numpy", "shape">();
    std::vector<Shaped> shaped;
    for (const RowArray& array : arrays)
        if (!array.values.is_none()) shaped.push_back({&array, shape_of(array.values)});
    const auto rows = majority_length(shaped);
    // With no counting array of a length, nothing is checked at all, non-counting arrays included.
    if (!rows) return std::nullopt;
    for (const Shaped& array : shaped)
        if (!array.holds(*rows)) raise_off(part, *rows, array, shaped);
    return rows;
}

TrainingArrays checked_training_arrays(const py::handle& dataset) {
    // Each attribute is read once and the same objects are checked and returned, so the arrays
    // checked are the arrays used; rows is 0 when no array counts.
    TrainingArrays arrays{dataset.attr("x_train"), dataset.attr("y_train"), dataset.attr("protected_train")};
    arrays.rows = check_rows("training", {{"x_train", nullptr, arrays.x},
                                          {"y_train", "label", arrays.y},
                                          {"protected_train", "protected value", arrays.protected_}})
                      .value_or(0);
    return arrays;
}

py::object in_native_order(const py::object& values) {
    const py::object& np_dtype = support::lazy_attr<"numpy", "dtype">();
    const auto foreign = [&](const py::object& dtype) {
        return py::isinstance(dtype, np_dtype) && !dtype.attr("isnative").cast<bool>();
    };
    const auto native = [](const py::object& dtype) { return dtype.attr("newbyteorder")("="); };
    const py::object frame = pandas_attr("DataFrame");
    if (!frame.is_none() && py::isinstance(values, frame)) {
        const py::list dtypes = values.attr("dtypes").attr("tolist")();
        py::object copy;
        for (std::size_t i = 0; i < dtypes.size(); ++i) {
            const py::object dtype = dtypes[i];
            if (!foreign(dtype)) continue;
            // The shallow copy is made only at the first foreign column, so a frame of native
            // columns comes back as the same object.
            if (!copy) copy = values.attr("copy")(py::arg("deep") = false);
            const py::object column =
                values.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
            // The column is replaced by position, which holds for duplicate column names too.
            copy.attr("isetitem")(i, column.attr("astype")(native(dtype)));
        }
        return copy ? copy : values;
    }
    const py::object series = series_type();
    if (!py::isinstance<py::array>(values) && (series.is_none() || !py::isinstance(values, series)))
        return values;
    const py::object dtype = values.attr("dtype");
    return foreign(dtype) ? values.attr("astype")(native(dtype)) : values;
}

EngineMask engine_mask(py::handle mask, std::size_t rows) {
    EngineMask out;
    if (py::isinstance<py::array>(mask)) {
        auto array = py::reinterpret_borrow<py::array>(mask);
        if (array.ndim() == 1 && array.dtype().kind() == 'b' &&
            static_cast<std::size_t>(array.shape(0)) == rows) {
            // A strided or Fortran-ordered boolean array is copied so that bytes spans contiguous
            // memory; owner then holds the copy.
            if (!(array.flags() & py::array::c_style))
                array = support::lazy_attr<"numpy", "ascontiguousarray">()(array);
            out.bytes = {static_cast<const std::uint8_t*>(array.data()), rows};
            out.owner = std::move(array);
            return out;
        }
    }
    // Every other mask goes through NumPy's own indexing: with rows 5, slice(1, None, 2) gives
    // positions [1, 3].
    py::object selected = support::lazy_attr<"numpy", "arange">()(
        rows, py::arg("dtype") = "int64")[py::reinterpret_borrow<py::object>(mask)];
    auto positions = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(selected);
    // A mask that yields no one-dimensional result, such as a single integer giving a scalar, is
    // refused here.
    if (!positions || positions.ndim() != 1)
        support::raise(PyExc_IndexError, "A segment mask must select rows of the training data");
    out.by_mask = false;
    out.positions = {positions.data(), static_cast<std::size_t>(positions.size())};
    out.owner = std::move(positions);
    return out;
}

py::object pandas_attr(const char* name) {
    // sys.modules read directly, not through the import machinery: this runs for every
    // column handed to the engine.
    PyObject* modules = PySys_GetObject("modules");
    PyObject* found =
        modules != nullptr && PyDict_Check(modules) ? PyDict_GetItemString(modules, "pandas") : nullptr;
    // PyDict_GetItemString returns a borrowed reference; an absent or None entry means pandas is
    // not loaded.
    if (found == nullptr || found == Py_None) return py::none();
    // Held while its attribute is read, which may run Python code.
    const auto pandas = py::reinterpret_borrow<py::object>(found);
    return py::getattr(pandas, name, py::none());
}

py::object series_type() { return pandas_attr("Series"); }

}  // namespace zorv
