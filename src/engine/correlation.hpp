// Pearson's product-moment correlation over typed buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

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

// A read-only view of one column: `size` elements of `type`, `stride` bytes apart. The
// elements need not be aligned, so a view can point into any NumPy array (a column of a
// row-major matrix, a reversed slice) without a copy.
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
};

// Pearson's r of two equally long columns, computed as numpy.corrcoef does: every value
// taken as a double, deviations from pairwise-summed means, co-moments over n - 1, the
// covariance divided by each standard deviation in turn, clipped to [-1, 1]. A
// not-a-number among the values, a column of zero variance, fewer than two rows or
// columns of different lengths give not-a-number.
double pearson(const Column& x, const Column& y) noexcept;

template <typename X, typename Y>
double pearson(std::span<const X> x, std::span<const Y> y) noexcept {
    return pearson(Column::of(x), Column::of(y));
}

// Whether the column holds at least two distinct values, counted as numpy.unique counts
// them: all not-a-numbers are one value, and -0.0 equals 0.0.
bool has_two_distinct(const Column& column) noexcept;

// The coefficient with the guards the analysis relies on: 0.0 when either column has
// fewer than two distinct values or when r is not a number, else r. The columns must be
// equally long.
double guarded_pearson(const Column& x, const Column& y) noexcept;

// Bytes per element of a column of this type.
std::size_t element_size(ElementType type) noexcept;

// out[i] = the column's element at rows[i], as a double.
void to_doubles(const Column& column, std::span<const std::size_t> rows, std::span<double> out) noexcept;

// The column's elements at `rows`, in that order and of the same type, copied into
// `storage`; the result views `storage`.
Column gather(const Column& column, std::span<const std::size_t> rows, std::vector<unsigned char>& storage);

}  // namespace engine
