#include "zorv_core/engine_column.hpp"

#include <pybind11/numpy.h>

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

}  // namespace

std::optional<engine::Column> engine_column(const py::object& values) {
    if (!py::isinstance<py::array>(values)) return std::nullopt;
    const auto array = py::reinterpret_borrow<py::array>(values);
    if (array.ndim() != 1) return std::nullopt;
    const py::dtype dtype = array.dtype();
    if (!dtype.attr("isnative").cast<bool>()) return std::nullopt;
    const auto type = element_type(dtype.kind(), dtype.itemsize());
    if (!type) return std::nullopt;
    return engine::Column{array.data(), static_cast<std::size_t>(array.shape(0)), array.strides(0), *type};
}

}  // namespace zorv
