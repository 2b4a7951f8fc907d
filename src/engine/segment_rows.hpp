// The rows of a segment-tree node: the ascending positions of its rows in the tree's table, or a
// byte mask over every row of it.
//
// A child's rows are its parent's rows narrowed by one comparison of the split column: the work
// is the parent's rows, not the table's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/column.hpp"

namespace engine {

// The row tests of a split: value at most the split value, above it, equal to it. A missing
// (not-a-number) value passes none of them, as in NumPy.
enum class RowTest { at_most, above, equal };

// Rows whose byte is not zero.
std::size_t count_rows(std::span<const std::uint8_t> mask) noexcept;

// The positions of the rows whose byte is not zero, ascending.
std::vector<std::size_t> mask_rows(std::span<const std::uint8_t> mask);

// out = parent AND other; returns the rows of `out`. All three spans have one entry per row;
// `out` may be one of the other two.
std::size_t and_rows(std::span<const std::uint8_t> parent, std::span<const std::uint8_t> other,
                     std::span<std::uint8_t> out) noexcept;

// The distinct whole values of an int64 or a float64 column, ascending: the codes a column of
// encoded levels holds. Missing and fractional values, and floats outside int64, are passed
// over; nothing for any other type or when there are more than `limit` distinct values.
std::optional<std::vector<std::int64_t>> whole_values(const Column& column, std::size_t limit);

// The values (of type `T`) of a column at `rows`, in that order: a node's values of its split
// column, read once for all its children.
template <typename T>
std::vector<T> values_at(const Column& column, std::span<const std::size_t> rows) {
    std::vector<T> values(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) values[k] = element<T>(column, rows[k]);
    return values;
}

// The rows of `parent` (ascending positions) that pass test(column, value), given the parent's
// values of the column, ascending. `Value` is the type in which NumPy would compare the column
// with the value (double, or int64 for integers).
template <typename T, typename Value>
std::vector<std::size_t> child_rows(std::span<const std::size_t> parent, std::span<const T> values,
                                    Value value, RowTest test) {
    std::vector<std::size_t> rows;
    auto sweep = [&](auto pass) {
        for (std::size_t k = 0; k < parent.size(); ++k)
            if (pass(static_cast<Value>(values[k]))) rows.push_back(parent[k]);
    };
    switch (test) {
        case RowTest::at_most:
            sweep([value](Value v) { return v <= value; });
            break;
        case RowTest::above:
            sweep([value](Value v) { return v > value; });
            break;
        case RowTest::equal:
            sweep([value](Value v) { return v == value; });
            break;
    }
    return rows;
}

}  // namespace engine
