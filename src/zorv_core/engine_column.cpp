#include "zorv_core/engine_column.hpp"

#include <pybind11/numpy.h>

#include <string>
#include <utility>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"

namespace zorv {

namespace {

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
    py::object series = series_type();
    if (series.is_none() || !py::isinstance(values, series)) return std::nullopt;
    const py::object& np_dtype = support::lazy_attr<"numpy", "dtype">();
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
    if (!dtype.attr("isnative").cast<bool>()) return std::nullopt;
    const auto type = element_type(dtype.kind(), dtype.itemsize());
    if (!type) return std::nullopt;
    return EngineColumn{
        std::move(*object),
        engine::Column{array.data(), static_cast<std::size_t>(array.shape(0)), array.strides(0), *type}};
}

std::optional<py::tuple> shape_unless_one_per_row(py::handle values, std::size_t rows) {
    py::tuple shape = support::lazy_attr<"numpy", "shape">()(values);
    if (shape.size() == 1 && shape[0].cast<std::size_t>() == rows) return std::nullopt;
    return shape;
}

void check_training_rows(py::handle values, const char* name, const char* item, std::size_t rows) {
    const auto other = shape_unless_one_per_row(values, rows);
    if (!other) return;
    const py::tuple& shape = *other;
    std::string holds;
    if (shape.size() == 1) {
        const auto count = shape[0].cast<std::size_t>();
        holds = std::to_string(count) + " " + item + (count == 1 ? "" : "s");
    } else {
        holds = "shape " + support::repr_text(shape);
    }
    support::raise(PyExc_ValueError, std::string(name) + " must hold one " + item +
                                         " per training row: " + std::to_string(rows) + " rows, " + holds);
}

EngineMask engine_mask(py::handle mask, std::size_t rows) {
    EngineMask out;
    if (py::isinstance<py::array>(mask)) {
        auto array = py::reinterpret_borrow<py::array>(mask);
        if (array.ndim() == 1 && array.dtype().kind() == 'b' &&
            static_cast<std::size_t>(array.shape(0)) == rows) {
            if (!(array.flags() & py::array::c_style))
                array = support::lazy_attr<"numpy", "ascontiguousarray">()(array);
            out.bytes = {static_cast<const std::uint8_t*>(array.data()), rows};
            out.owner = std::move(array);
            return out;
        }
    }
    py::object selected = support::lazy_attr<"numpy", "arange">()(
        rows, py::arg("dtype") = "int64")[py::reinterpret_borrow<py::object>(mask)];
    auto positions = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(selected);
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
    if (found == nullptr || found == Py_None) return py::none();
    // Held while its attribute is read, which may run Python code.
    const auto pandas = py::reinterpret_borrow<py::object>(found);
    return py::getattr(pandas, name, py::none());
}

py::object series_type() { return pandas_attr("Series"); }

}  // namespace zorv
