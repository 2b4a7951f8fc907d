// The rows of a segment-tree node: a byte mask over every row of the tree's table.
//
// Every node keeps a full-length mask, so a child's rows are its parent's rows narrowed by
// one comparison over the whole split column; the counts come out of the same pass.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// out = parent AND test(column, value); returns the rows of `out`. `Value` is the type in
// which NumPy would compare the column with the value (double, or int64 for integers).
template <typename T, typename Value>
std::size_t child_rows(std::span<const std::uint8_t> parent, std::span<const T> column, Value value,
                       RowTest test, std::span<std::uint8_t> out) noexcept {
    // A block at a time, without branches, through a buffer of its own: the compiler then knows
    // that writing a row's byte changes no value still to be read, and the loop vectorises.
    constexpr std::size_t kBlock = 512;
    const std::size_t n = parent.size();
    std::size_t rows = 0;
    auto sweep = [&](auto pass) {
        std::uint8_t block[kBlock];
        for (std::size_t start = 0; start < n; start += kBlock) {
            const std::size_t len = n - start < kBlock ? n - start : kBlock;
            const std::uint8_t* in = parent.data() + start;
            const T* values = column.data() + start;
            for (std::size_t i = 0; i < len; ++i)
                block[i] =
                    static_cast<std::uint8_t>(static_cast<std::uint8_t>(in[i] != 0) &
                                              static_cast<std::uint8_t>(pass(static_cast<Value>(values[i]))));
            for (std::size_t i = 0; i < len; ++i) rows += block[i];
            std::copy_n(block, len, out.data() + start);
        }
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
