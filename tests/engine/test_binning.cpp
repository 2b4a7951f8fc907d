/*
 * Tests the binning engine. cut_order sorts a list of cuts into ascending, descending or neither.
 * bin_columns turns a list of plans into a row-major output with one value per plan per row. A
 * plan bins a column against its cuts, copies the column as doubles, or writes a missing value.
 * Binned results are checked against reference_bin, which simply counts cuts, over enough rows to
 * cross block boundaries.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "engine/binning.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <typename T>
engine::Column column_of(const std::vector<T>& values) {
    return engine::Column::of(std::span<const T>(values));
}

TEST(CutOrder, FollowsNumpysMonotonicityWalk) {
    using engine::CutOrder;
    // The cases fix ties and NaN: equal neighbours leave a list Ascending, an empty list or a
    // single element (even NaN) is Ascending, and a NaN beside any other element makes the list
    // Neither.
    const std::vector<std::pair<std::vector<double>, CutOrder>> cases = {
        {{}, CutOrder::Ascending},
        {{3, 3, 3}, CutOrder::Ascending},
        {{0, 0, 1, 1, 2}, CutOrder::Ascending},
        {{2, 2, 1, 0, 0}, CutOrder::Descending},
        {{0, 2, 1}, CutOrder::Neither},
        {{2, 0, 1}, CutOrder::Neither},
        {{kNaN, kNaN}, CutOrder::Neither},
        {{1, kNaN}, CutOrder::Neither},
        {{kNaN}, CutOrder::Ascending},
    };
    for (const auto& [cuts, order] : cases) EXPECT_EQ(engine::cut_order(cuts), order);
}

// The bin numbers of digitize(right=True): for ascending cuts the number below the value, for
// descending ones the number at or above it.
double reference_bin(double value, const std::vector<double>& cuts, bool descending) {
    // A missing value passes through as NaN, so callers test it with isnan rather than comparing.
    if (std::isnan(value)) return value;
    int k = 0;
    // Example: value 15 against ascending cuts {0, 0, 10, 20.5, 30, 30, 44} counts 0, 0 and 10,
    // giving bin 3. Value 6 against descending cuts {9, 6, 6, 2} counts 9, 6 and 6, also giving 3.
    for (double cut : cuts) k += descending ? cut >= value : cut < value;
    return k;
}

TEST(BinColumns, BinsCopiesAndKeepsMissingValuesAcrossBlocks) {
    constexpr std::size_t kRows = 1000;  // several blocks
    std::vector<double> binned_values(kRows), descending_values(kRows);
    std::vector<std::int64_t> codes(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        // Every 17th row is missing. The others run from -5 to 44, so they fall below the first
        // cut, on repeated cuts, and on the last cut.
        binned_values[i] = i % 17 == 0 ? kNaN : static_cast<double>(i % 50) - 5;
        descending_values[i] = static_cast<double>(i % 13);
        // Codes -1, 0 and 1 check that Copy turns int64 values into equal doubles.
        codes[i] = static_cast<std::int64_t>(i % 3) - 1;
    }
    const std::vector<double> cuts = {0, 0, 10, 20.5, 30, 30, 44};
    const std::vector<double> down = {9, 6, 6, 2};
    std::vector<double> long_cuts(40);  // searched, not scanned
    for (std::size_t i = 0; i < long_cuts.size(); ++i) long_cuts[i] = static_cast<double>(i) - 3.5;
    const std::vector<engine::BinPlan> plans = {
        {column_of(binned_values), engine::BinPlan::Kind::Bin, cuts, false},
        {column_of(codes), engine::BinPlan::Kind::Copy, {}, false},
        {column_of(descending_values), engine::BinPlan::Kind::Bin, down, true},
        {column_of(binned_values), engine::BinPlan::Kind::Missing, {}, false},
        {column_of(binned_values), engine::BinPlan::Kind::Bin, long_cuts, false},
    };
    // Filled with -99 so any cell that bin_columns leaves unwritten fails the checks.
    std::vector<double> out(kRows * plans.size(), -99);
    engine::bin_columns(plans, kRows, out);
    for (std::size_t r = 0; r < kRows; ++r) {
        // Row r holds its plans' results side by side, plans.size() values wide, in plan order.
        const double* row = &out[r * plans.size()];
        const double expected = reference_bin(binned_values[r], cuts, false);
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(row[0]));
        } else {
            EXPECT_EQ(row[0], expected) << r;
        }
        EXPECT_EQ(row[1], static_cast<double>(codes[r]));
        EXPECT_EQ(row[2], reference_bin(descending_values[r], down, true));
        // A Missing plan yields NaN on every row, whatever its column holds.
        EXPECT_TRUE(std::isnan(row[3]));
        if (!std::isnan(binned_values[r])) {
            EXPECT_EQ(row[4], reference_bin(binned_values[r], long_cuts, false));
        }
    }
}

TEST(BinColumns, InfinitiesTakeTheOuterBins) {
    const std::vector<double> values = {-kInf, kInf};
    const std::vector<double> cuts = {1, 2};
    const std::vector<engine::BinPlan> plans = {{column_of(values), engine::BinPlan::Kind::Bin, cuts, false}};
    std::vector<double> out(2);
    engine::bin_columns(plans, 2, out);
    // Negative infinity lies below both cuts and gets bin 0; positive infinity lies above both and
    // gets bin 2, one past the last cut index.
    EXPECT_EQ(out, (std::vector<double>{0, 2}));
}

}  // namespace
