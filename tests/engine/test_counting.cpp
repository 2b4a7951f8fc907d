/*
 * Tests count_rows and evaluate over columns of several element types, each laid out contiguous,
 * strided, unaligned or reversed. Predicates test a boolean mask, equality with a constant, or
 * equality between two columns. A conjunction lists predicate indices that must all hold, and
 * count_rows returns one count per conjunction. Expected counts come from a plain per-row truth
 * table. Every layout must reproduce them, and evaluate must reproduce the truth table's fifth
 * column row by row.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/counting.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// How a column's elements lie in memory; NumPy hands over all of these without a copy.
enum class Layout { Contiguous, Strided, Unaligned, Reversed };

// Copies `values` into `bytes` laid out as asked and returns the column that reads them.
template <typename T>
engine::Column lay_out(const std::vector<T>& values, engine::ElementType type, Layout layout,
                       std::vector<unsigned char>& bytes) {
    const std::size_t n = values.size();
    const auto size = static_cast<std::ptrdiff_t>(sizeof(T));
    // Defaults to the element size, which gives a packed layout.
    std::ptrdiff_t stride = size;
    std::size_t offset = 0;
    if (layout == Layout::Strided) stride = 3 * size;
    if (layout == Layout::Unaligned) offset = 1;
    // Reversed puts element 0 in the last slot and walks backwards. For n = 4 int32 values the
    // offset is 12 and the elements land at bytes 12, 8, 4 and 0.
    if (layout == Layout::Reversed) offset = (n - 1) * sizeof(T), stride = -size;
    // The size covers the widest layout: strided needs 3(n-1)+1 slots, and unaligned needs one
    // more byte. The gaps keep a filler byte so that reads between elements show up as wrong
    // results.
    bytes.assign(n * 3 * sizeof(T) + 1, 0xAB);
    for (std::size_t i = 0; i < n; ++i) {
        const auto at = static_cast<std::ptrdiff_t>(offset) + static_cast<std::ptrdiff_t>(i) * stride;
        std::memcpy(&bytes[static_cast<std::size_t>(at)], &values[i], sizeof(T));
    }
    // The column points at element 0, so a reversed column's pointer is the highest address it
    // reads.
    return engine::Column{&bytes[offset], n, stride, type};
}

TEST(CountRows, EveryLayoutCountsAlike) {
    // More rows than one block, so that block boundaries fall inside the data.
    constexpr std::size_t kRows = 5000;
    std::vector<std::uint8_t> flag(kRows);
    std::vector<std::int32_t> pred(kRows), same(kRows);
    std::vector<std::uint64_t> wide(kRows);
    std::vector<double> score(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        // A boolean is true for any non-zero byte, as NumPy reads it.
        flag[i] = i % 3 == 0 ? (i % 2 == 0 ? 1 : 0xC7) : 0;
        pred[i] = static_cast<std::int32_t>(i % 4) - 1;
        same[i] = static_cast<std::int32_t>(i % 5) - 1;
        // Every 7th row holds the largest uint64 value. It must not match pred's -1, so columns of
        // mixed types must be compared by value, not by bit pattern.
        wide[i] = i % 7 == 0 ? std::numeric_limits<std::uint64_t>::max() : i % 2;
        // Every 11th score is NaN, which equals nothing, so those rows fail score == 1.0 and pred
        // == score.
        score[i] = i % 11 == 0 ? kNaN : static_cast<double>(i % 3) - 1.0;
    }

    // The answers, row by row: flag, pred == 1, score == 1.0, pred == wide, pred == score,
    // pred == same.
    std::vector<std::array<bool, 6>> truth(kRows);
    for (std::size_t i = 0; i < kRows; ++i)
        truth[i] = {flag[i] != 0,
                    pred[i] == 1,
                    score[i] == 1.0,
                    pred[i] >= 0 && static_cast<std::uint64_t>(pred[i]) == wide[i],
                    static_cast<double>(pred[i]) == score[i],
                    pred[i] == same[i]};
    // Entries are predicate indices. The empty conjunction holds on every row, so its count is
    // kRows.
    const std::vector<engine::Conjunction> conjunctions = {{},  {0}, {1},    {2},      {3},
                                                           {4}, {5}, {0, 1}, {1, 3, 5}};
    std::vector<std::uint64_t> expected;
    for (const engine::Conjunction& c : conjunctions) {
        std::uint64_t count = 0;
        for (std::size_t i = 0; i < kRows; ++i) {
            bool all = true;
            for (std::uint8_t t = 0; t < c.size; ++t) all = all && truth[i][c.terms[t]];
            count += all;
        }
        expected.push_back(count);
    }

    using engine::ElementType;
    for (Layout layout : {Layout::Contiguous, Layout::Strided, Layout::Unaligned, Layout::Reversed}) {
        std::vector<unsigned char> b0, b1, b2, b3, b4;
        const engine::Column flags = lay_out(flag, ElementType::Bool, layout, b0);
        const engine::Column preds = lay_out(pred, ElementType::Int32, layout, b1);
        const engine::Column sames = lay_out(same, ElementType::Int32, layout, b2);
        const engine::Column wides = lay_out(wide, ElementType::UInt64, layout, b3);
        const engine::Column scores = lay_out(score, ElementType::Float64, layout, b4);
        const std::vector<engine::Predicate> predicates = {
            engine::Predicate::mask(flags),
            engine::Predicate::equal_int(preds, engine::int_value(1)),
            engine::Predicate::equal_float(scores, 1.0),
            engine::Predicate::equal_columns(preds, wides),
            engine::Predicate::equal_columns(preds, scores),
            engine::Predicate::equal_columns(preds, sames),
        };
        // The counts come back in the order of conjunctions.
        EXPECT_EQ(engine::count_rows(predicates, conjunctions, kRows), expected) << static_cast<int>(layout);

        std::vector<std::uint8_t> mask(kRows);
        // Predicate 4 compares int32 values with float64 values that include NaN. This mixed case
        // is also checked row by row through evaluate's 0/1 mask.
        engine::evaluate(predicates[4], mask);
        for (std::size_t i = 0; i < kRows; ++i)
            ASSERT_EQ(mask[i], truth[i][4] ? 1 : 0) << "row " << i << ", layout " << static_cast<int>(layout);
    }
}

}  // namespace
