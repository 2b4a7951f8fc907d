/*
 * Checks the row-selection helpers: turning a byte mask into row positions, splitting a row list
 * by a comparison against a value, combining two masks, packing group and label masks into bit
 * flags, and collecting the distinct integer codes of a column. Each test compares the engine's
 * output with values traced by hand or with a plain reference loop. The `expect_partition` helper
 * is the reference for `partition_by_test`: it runs all three tests against the same rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/issue_split.hpp"
#include "engine/segment_rows.hpp"

TEST(SegmentRows, MaskRowsListsTheSetPositionsInOrder) {
    // Any nonzero byte counts as set, so the 2 at position 4 is listed and the result is {1, 2,
    // 4}.
    const std::vector<std::uint8_t> mask = {0, 1, 1, 0, 2, 0};
    EXPECT_EQ(engine::mask_rows(mask), (std::vector<std::size_t>{1, 2, 4}));
    // An empty mask yields an empty list rather than failing.
    EXPECT_TRUE(engine::mask_rows(std::vector<std::uint8_t>{}).empty());
    // Whole words of unset rows, set ones, and bytes other than 1, then a short tail.
    std::vector<std::uint8_t> long_mask(45, 0);
    // The indices are pushed in ascending order because mask_rows reports positions in mask order.
    std::vector<std::size_t> expected;
    for (const std::size_t i : {0, 7, 8, 9, 15, 16, 17, 18, 19, 20, 21, 22, 23, 40, 44}) {
        // Multiples of three (0, 9, 15, 18, 21) get 255 and the rest get 1, so both kinds of set
        // byte appear inside the dense run 15..23.
        long_mask[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 255 : 1);
        expected.push_back(i);
    }
    EXPECT_EQ(engine::mask_rows(long_mask), expected);
}

// partition_by_test against the rule, test by test, over a column of `T` compared as `Value`: the
// rows that pass first, then the others, each part in the order the rows came in.
template <typename T, typename Value>
void expect_partition(const std::vector<std::uint8_t>& parent, const std::vector<T>& column, Value value) {
    std::vector<std::uint32_t> rows;
    // The reference rows come from mask_rows itself, so a parent of all zeros or an empty parent
    // gives no rows.
    for (const std::size_t row : engine::mask_rows(parent)) rows.push_back(static_cast<std::uint32_t>(row));
    std::reverse(rows.begin(), rows.end());  // any order: the parts keep it
    for (const engine::RowTest test :
         {engine::RowTest::at_most, engine::RowTest::above, engine::RowTest::equal}) {
        // `out` must already hold one slot per input row, because partition_by_test writes into it
        // rather than appending.
        std::vector<std::uint32_t> passed, failed, out(rows.size());
        for (const std::uint32_t row : rows) {
            // The value is cast to Value before comparing, so an int64 value of -3 is tested as
            // -3.0 against -2.5, as the engine compares.
            const auto v = static_cast<Value>(column[row]);
            // Any comparison with NaN is false, so a missing real fails all three tests and lands
            // among the failed rows.
            const bool passes = test == engine::RowTest::at_most ? v <= value
                                : test == engine::RowTest::above ? v > value
                                                                 : v == value;
            (passes ? passed : failed).push_back(row);
        }
        // The return value is the number of passing rows, which is where the failing part begins
        // in `out`.
        const std::size_t count = engine::partition_by_test<T, Value, std::uint32_t>(
            rows, engine::Column::of(std::span<const T>(column)), value, test, out);
        EXPECT_EQ(count, passed.size()) << "test " << static_cast<int>(test);
        // Appending the failed rows after the passed rows gives the full expected layout, with
        // each part in input order.
        passed.insert(passed.end(), failed.begin(), failed.end());
        EXPECT_EQ(out, passed) << "test " << static_cast<int>(test);
    }
}

TEST(SegmentRows, PartitionByTestPutsThePassingRowsFirstInTheirOrder) {
    // Parent bytes other than 1 count as set, and a missing value passes no test.
    const std::size_t n = 1300;
    std::vector<std::uint8_t> parent(n);
    std::vector<double> reals(n);
    std::vector<std::int64_t> wholes(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Multiples of 3 are unset, and other multiples of 5 get byte 2: i = 10 gives 2, and i =
        // 15 gives 0.
        parent[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 0 : i % 5 == 0 ? 2 : 1);
        // Every seventh row is NaN; the others run from -0.5 to 9.5, so i % 11 == 5 gives exactly
        // 4.5 and exercises `equal` against the 4.5 threshold.
        reals[i] = i % 7 == 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(i % 11) - 0.5;
        // The whole numbers range from -6 to 6, so the threshold 0 splits them and `equal` has
        // matches.
        wholes[i] = static_cast<std::int64_t>(i % 13) - 6;
    }
    expect_partition<double, double>(parent, reals, 4.5);
    expect_partition<std::int64_t, std::int64_t>(parent, wholes, 0);
    // An int64 column compared as double against -2.5 can never pass `equal`, so every row fails
    // that test.
    expect_partition<std::int64_t, double>(parent, wholes, -2.5);
    expect_partition<double, double>(std::vector<std::uint8_t>(n, 0), reals, 4.5);
    expect_partition<double, double>({}, {}, 1.0);
}

// The output may alias the first operand; the returned 2 counts rows set in both, here rows 0 and
// 3.
TEST(SegmentRows, AndRowsMayWriteOverItsFirstOperand) {
    std::vector<std::uint8_t> a = {1, 1, 0, 1}, b = {1, 0, 1, 1};
    EXPECT_EQ(engine::and_rows(a, b, a), 2u);
    EXPECT_EQ(a, (std::vector<std::uint8_t>{1, 0, 0, 1}));
}

TEST(SegmentRows, GroupFlagsCombineTheGroupsAndTheFavourableLabel) {
    const std::vector<std::uint8_t> privileged = {1, 0, 0, 1}, unprivileged = {0, 1, 0, 0},
                                    positive = {1, 1, 0, 0};
    std::vector<std::uint8_t> out(4);
    // Row 0 is privileged and positive, row 1 is unprivileged and positive, row 2 has no bits, and
    // row 3 is privileged without kPositive.
    engine::group_flags(privileged, unprivileged, positive, out);
    EXPECT_EQ(out,
              (std::vector<std::uint8_t>{engine::kPrivileged | engine::kPositive,
                                         engine::kUnprivileged | engine::kPositive, 0, engine::kPrivileged}));
    // An empty positive mask sets no kPositive bits, leaving only the group flags.
    engine::group_flags(privileged, unprivileged, {}, out);
    EXPECT_EQ(
        out, (std::vector<std::uint8_t>{engine::kPrivileged, engine::kUnprivileged, 0, engine::kPrivileged}));
}

TEST(SegmentRows, WholeValuesListTheDistinctCodesOfAColumn) {
    const std::vector<std::int64_t> wholes = {3, -1, 3, 0, 7, -1};
    // The second argument is a limit on distinct codes: four codes under a limit of 4 give the
    // sorted list.
    EXPECT_EQ(engine::whole_values(engine::Column::of<std::int64_t>(wholes), 4),
              (std::vector<std::int64_t>{-1, 0, 3, 7}));
    // With a limit of 3, the same four codes exceed it and no value is returned.
    EXPECT_FALSE(engine::whole_values(engine::Column::of<std::int64_t>(wholes), 3).has_value());

    // Missing, fractional and out-of-range floats are no codes; -0.0 is 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> reals = {
        2.0, nan, 0.5, -0.0, 1e300, 2.0, -std::numeric_limits<double>::infinity()};
    // Of 2.0, NaN, 0.5, -0.0, 1e300, 2.0 and -inf, only 2.0 (once) and -0.0 as 0 survive, giving
    // {0, 2}.
    EXPECT_EQ(engine::whole_values(engine::Column::of<double>(reals), 4), (std::vector<std::int64_t>{0, 2}));

    const std::vector<std::int32_t> narrow = {1, 2};
    // An int32 column yields no result even though its two codes are under the limit.
    EXPECT_FALSE(engine::whole_values(engine::Column::of<std::int32_t>(narrow), 4).has_value());
}
