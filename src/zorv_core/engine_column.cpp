#include "zorv_core/engine_column.hpp"

#include <pybind11/numpy.h>

namespace zorv {

std::optional<engine::Column> engine_column(const py::object& values) {
    if (!py::isinstance<py::array>(values)) return std::nullopt;
    const auto array = py::reinterpret_borrow<py::array>(values);
    if (array.ndim() != 1) return std::nullopt;
    const py::dtype dtype = array.dtype();
    if (!dtype.attr("isnative").cast<bool>()) return std::nullopt;
    std::optional<engine::ElementType> type;
    const auto size = dtype.itemsize();
    switch (dtype.kind()) {
        case 'b':
            type = engine::ElementType::Bool;
            break;
        case 'i':
            if (size == 1) type = engine::ElementType::Int8;
            if (size == 2) type = engine::ElementType::Int16;
            if (size == 4) type = engine::ElementType::Int32;
            if (size == 8) type = engine::ElementType::Int64;
            break;
        case 'u':
            if (size == 1) type = engine::ElementType::UInt8;
            if (size == 2) type = engine::ElementType::UInt16;
            if (size == 4) type = engine::ElementType::UInt32;
            if (size == 8) type = engine::ElementType::UInt64;
            break;
        case 'f':
            if (size == 4) type = engine::ElementType::Float32;
            if (size == 8) type = engine::ElementType::Float64;
            break;
        default:
            break;
    }
    if (!type) return std::nullopt;
    return engine::Column{array.data(), static_cast<std::size_t>(array.shape(0)), array.strides(0), *type};
}

}  // namespace zorv
