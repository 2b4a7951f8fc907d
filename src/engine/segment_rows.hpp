// The rows of a segment-tree node: the ascending positions of its rows in the tree's table, or a
// byte mask over every row of it.
//
// A tree's nodes share one order of positions: each node's rows are one range of it, and a split
// reorders the node's range so that each child's rows are a range within it. The work is the
// node's rows, not the table's.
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

// The rows of `rows` (positions in a table) that pass, then the others, each part in its own
// order, written to `out` (as many entries as `rows`); returns how many pass. A node's rows are
// split into its children's this way, in the one order of positions that a tree's nodes share.
template <typename P, typename Pass>
std::size_t partition_rows(std::span<const P> rows, std::span<P> out, Pass&& pass) {
    std::size_t front = 0, back = rows.size();
    for (const P row : rows) {
        if (pass(row))
            out[front++] = row;
        else
            out[--back] = row;
    }
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(front), out.end());
    return front;
}

// f(pass), where pass(row) says whether the row's value in `column` passes test(value, `value`).
// The column holds `T`; `Value` is the type in which NumPy would compare the column with the value
// (double, or int64 for integers). Every row asked about must be a row of the column.
template <typename T, typename Value, typename F>
decltype(auto) with_row_test(const Column& column, Value value, RowTest test, F&& f) {
    const auto of = [&column](std::size_t row) { return static_cast<Value>(element<T>(column, row)); };
    switch (test) {
        case RowTest::at_most:
            return f([&](std::size_t row) { return of(row) <= value; });
        case RowTest::above:
            return f([&](std::size_t row) { return of(row) > value; });
        case RowTest::equal:
            break;
    }
    return f([&](std::size_t row) { return of(row) == value; });
}

// partition_rows by a row test of `column` (see with_row_test).
template <typename T, typename Value, typename P>
std::size_t partition_by_test(std::span<const P> rows, const Column& column, Value value, RowTest test,
                              std::span<P> out) {
    return with_row_test<T, Value>(column, value, test, [&](auto pass) {
        return partition_rows<P>(rows, out, [&](P row) { return pass(static_cast<std::size_t>(row)); });
    });
}

}  // namespace engine
