// A typed, strided, read-only view of one column of numbers, as the bindings hand it over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace engine {

// The element types a column may hold. Booleans are one byte, zero or not.
enum class ElementType : std::uint8_t {
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float32,
    Float64,
};

template <typename T>
constexpr ElementType element_type_of() noexcept {
    if constexpr (std::is_same_v<T, bool>) {
        return ElementType::Bool;
    } else if constexpr (std::is_floating_point_v<T>) {
        static_assert(sizeof(T) == 4 || sizeof(T) == 8, "only 32- and 64-bit floating point");
        return sizeof(T) == 4 ? ElementType::Float32 : ElementType::Float64;
    } else {
        static_assert(std::is_integral_v<T>, "a column holds numbers or booleans");
        constexpr bool is_signed = std::is_signed_v<T>;
        if constexpr (sizeof(T) == 1) return is_signed ? ElementType::Int8 : ElementType::UInt8;
        if constexpr (sizeof(T) == 2) return is_signed ? ElementType::Int16 : ElementType::UInt16;
        if constexpr (sizeof(T) == 4) return is_signed ? ElementType::Int32 : ElementType::UInt32;
        if constexpr (sizeof(T) == 8) return is_signed ? ElementType::Int64 : ElementType::UInt64;
    }
}

constexpr bool is_integral(ElementType type) noexcept {
    return type != ElementType::Float32 && type != ElementType::Float64;
}

constexpr bool is_signed_integral(ElementType type) noexcept {
    return type == ElementType::Int8 || type == ElementType::Int16 || type == ElementType::Int32 ||
           type == ElementType::Int64;
}

constexpr std::size_t element_size(ElementType type) noexcept {
    switch (type) {
        case ElementType::Bool:
        case ElementType::Int8:
        case ElementType::UInt8:
            return 1;
        case ElementType::Int16:
        case ElementType::UInt16:
            return 2;
        case ElementType::Int32:
        case ElementType::UInt32:
        case ElementType::Float32:
            return 4;
        case ElementType::Int64:
        case ElementType::UInt64:
        case ElementType::Float64:
            break;
    }
    return 8;
}

// `size` elements of `type`, `stride` bytes apart. The elements need not be aligned, so a
// view can point into any NumPy array (a column of a row-major matrix, a reversed slice)
// without a copy.
struct Column {
    const void* data = nullptr;
    std::size_t size = 0;
    std::ptrdiff_t stride = 0;
    ElementType type = ElementType::Float64;

    template <typename T>
    static Column of(std::span<const T> values) noexcept {
        return Column{values.data(), values.size(), static_cast<std::ptrdiff_t>(sizeof(T)),
                      element_type_of<T>()};
    }

    // Whether the elements lie one after the other, as a plain array of their type.
    bool contiguous() const noexcept { return stride == static_cast<std::ptrdiff_t>(element_size(type)); }
};

// Call `f.template operator()<T>()` with the C++ type that stores `type`.
template <typename F>
decltype(auto) visit(ElementType type, F&& f) {
    switch (type) {
        case ElementType::Bool:
            return f.template operator()<bool>();
        case ElementType::Int8:
            return f.template operator()<std::int8_t>();
        case ElementType::Int16:
            return f.template operator()<std::int16_t>();
        case ElementType::Int32:
            return f.template operator()<std::int32_t>();
        case ElementType::Int64:
            return f.template operator()<std::int64_t>();
        case ElementType::UInt8:
            return f.template operator()<std::uint8_t>();
        case ElementType::UInt16:
            return f.template operator()<std::uint16_t>();
        case ElementType::UInt32:
            return f.template operator()<std::uint32_t>();
        case ElementType::UInt64:
            return f.template operator()<std::uint64_t>();
        case ElementType::Float32:
            return f.template operator()<float>();
        case ElementType::Float64:
            break;
    }
    return f.template operator()<double>();
}

// Element `i` of a column whose elements are `T`. The bytes are copied out, so unaligned
// views are fine; a boolean is read as its byte, since any non-zero byte is true.
template <typename T>
T element(const Column& column, std::size_t i) noexcept {
    const auto* p =
        static_cast<const unsigned char*>(column.data) + static_cast<std::ptrdiff_t>(i) * column.stride;
    if constexpr (std::is_same_v<T, bool>) {
        return *p != 0;
    } else {
        T value;
        std::memcpy(&value, p, sizeof(T));
        return value;
    }
}

}  // namespace engine
