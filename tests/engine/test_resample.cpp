/*
 * Checks the resampling steps. group_codes turns four per-row tests into one group code per row,
 * and split_groups collects each group's rows inside a segment given as a mask, a row list or the
 * whole table. compose maps picked positions to segment rows, and gather_segments copies picked
 * rows of source tables into packed targets across threads. Sources are described by byte strides,
 * so C-ordered, Fortran-ordered and strided views are checked against the same expected values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <span>
#include <vector>

#include "engine/resample.hpp"

namespace {

using engine::GroupRows;
using Rows = std::vector<std::int64_t>;
using Bytes = std::vector<std::uint8_t>;

// Codes from the four tests given row by row as "u p + -" flags.
Bytes codes_of(const Bytes& unpriv, const Bytes& priv, const Bytes& pos, const Bytes& neg) {
    Bytes codes(unpriv.size());
    engine::group_codes(unpriv, priv, pos, neg, codes);
    return codes;
}

// Row i of every target gathered from row plan[i] of the matching source: the plan cut into
// `parts` segments whose positions are table rows, shared by up to `threads` threads.
void gather_plan(std::span<const std::int64_t> plan, std::span<const engine::SourceTable> sources,
                 std::span<const engine::TargetTable> targets, unsigned threads = 1, std::size_t parts = 1) {
    // Segments with an empty row list take plan entries as table rows. The plan is cut into pieces
    // of ceil(size / parts) entries, so a 5005-entry plan in 7 parts gives seven pieces of 715,
    // and the last piece is shorter when the division is not exact.
    std::vector<engine::SegmentGather> segments;
    const std::size_t step = std::max<std::size_t>(1, (plan.size() + parts - 1) / parts);
    for (std::size_t begin = 0; begin < plan.size(); begin += step)
        segments.push_back({{}, {plan.subspan(begin, std::min(step, plan.size() - begin))}});
    engine::gather_segments(segments, sources, targets, threads);
}

TEST(GroupCodes, EachRowInTheGroupsWhoseTwoTestsHold) {
    //                      row: 0  1  2  3  4  5
    const Bytes unpriv = {1, 0, 1, 0, 0, 1};
    const Bytes priv = {0, 1, 0, 1, 0, 1};  // row 5: both group values are equal
    const Bytes pos = {1, 1, 0, 0, 1, 1};
    const Bytes neg = {0, 0, 1, 1, 1, 0};  // row 4: a third group value
    const Bytes codes = codes_of(unpriv, priv, pos, neg);
    // Codes are bit sets: 1 for unprivileged and positive, 2 for privileged and positive, 4 for
    // unprivileged and negative, and 8 for privileged and negative. Row 5, in both groups, gets 1
    // | 2 = 3, and row 4, in neither group, gets 0 whatever its outcome.
    EXPECT_EQ(codes, (Bytes{1, 2, 4, 8, 0, 3}));
}

TEST(SplitGroups, PositionsWithinTheSegmentAndRowsOfTheTable) {
    const Bytes codes = {1, 2, 1, 4, 8, 1, 0, 2};
    const Bytes mask = {0, 1, 1, 1, 0, 1, 1, 1};  // segment rows 1 2 3 5 6 7
    const GroupRows g = engine::split_groups(std::span<const std::uint8_t>(mask), codes);
    // segment holds the table rows of nonzero mask bytes, and positions index into it. Rows 2 and
    // 5 have code 1 at positions 1 and 3, rows 1 and 7 have code 2 at positions 0 and 5, and row 6
    // with code 0 is in no group.
    EXPECT_EQ(g.segment, (Rows{1, 2, 3, 5, 6, 7}));
    EXPECT_EQ(g.positions[engine::kUnprivilegedPos], (Rows{1, 3}));
    EXPECT_EQ(g.positions[engine::kPrivilegedPos], (Rows{0, 5}));
    EXPECT_EQ(g.positions[engine::kUnprivilegedNeg], (Rows{2}));
    EXPECT_TRUE(g.positions[engine::kPrivilegedNeg].empty());

    // The same segment given as row positions, and a segment that lists a row twice.
    const Rows listed = {1, 2, 3, 5, 6, 7};
    const GroupRows same = engine::split_groups(std::span<const std::int64_t>(listed), codes);
    EXPECT_EQ(same.positions, g.positions);
    EXPECT_EQ(same.segment, g.segment);
    const Rows twice = {5, 0, 5};
    // A repeated row is kept at each of its positions, so rows 5, 0, 5, all code 1, give positions
    // 0, 1 and 2.
    const GroupRows repeated = engine::split_groups(std::span<const std::int64_t>(twice), codes);
    EXPECT_EQ(repeated.positions[engine::kUnprivilegedPos], (Rows{0, 1, 2}));
    EXPECT_EQ(repeated.segment, twice);

    // The whole table, and a row in two groups.
    const GroupRows all = engine::split_groups(std::span<const std::uint8_t>(Bytes{3, 0, 1}));
    EXPECT_EQ(all.positions[engine::kUnprivilegedPos], (Rows{0, 2}));
    EXPECT_EQ(all.positions[engine::kPrivilegedPos], (Rows{0}));
    EXPECT_TRUE(all.segment.empty());
}

// Lengths just below, at and above 8 and 64, and densities from none to every row, check that any
// nonzero mask byte marks a row. The mask form must also agree with the same rows given as a list.
TEST(SplitGroups, MasksOfAnyLengthAndDensity) {
    std::mt19937_64 gen(11);
    for (std::size_t n : {0, 1, 7, 8, 9, 63, 64, 65, 1000}) {
        for (const unsigned per_mille : {0u, 20u, 500u, 1000u}) {
            Bytes mask(n), codes(n);
            Rows listed;
            for (std::size_t i = 0; i < n; ++i) {
                mask[i] = static_cast<std::uint8_t>(gen() % 1000 < per_mille ? 1 + gen() % 255 : 0);
                codes[i] = static_cast<std::uint8_t>(gen() % 16);
                if (mask[i] != 0) listed.push_back(static_cast<std::int64_t>(i));
            }
            const GroupRows by_mask = engine::split_groups(std::span<const std::uint8_t>(mask), codes);
            const GroupRows by_rows = engine::split_groups(std::span<const std::int64_t>(listed), codes);
            EXPECT_EQ(by_mask.segment, listed) << n << " " << per_mille;
            EXPECT_EQ(by_mask.positions, by_rows.positions) << n << " " << per_mille;
        }
    }
}

// Each pick is a position in positions and becomes the row stored there, so 2, 0, 0, 1 become 4,
// 1, 1, 3. A pick that is negative or not below the size makes compose return false and leaves the
// picks as they were.
TEST(Compose, PicksBecomeSegmentPositions) {
    const Rows positions = {1, 3, 4};
    Rows picks = {2, 0, 0, 1};
    ASSERT_TRUE(engine::compose(picks, positions));
    EXPECT_EQ(picks, (Rows{4, 1, 1, 3}));
    for (const Rows& bad : {Rows{0, 3}, Rows{-1}}) {
        Rows p = bad;
        EXPECT_FALSE(engine::compose(p, positions));
        EXPECT_EQ(p, bad) << "nothing written";
    }
    Rows empty;
    EXPECT_TRUE(engine::compose(empty, {}));
}

// A `rows` x `cols` table of doubles whose value at (r, c) is r * 100 + c, in C or
// Fortran order.
std::vector<double> table(std::size_t rows, std::size_t cols, bool fortran) {
    // Fortran order stores column c from c * rows on, so both layouts hold r * 100 + c at the same
    // (r, c).
    std::vector<double> out(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            out[fortran ? c * rows + r : r * cols + c] = static_cast<double>(r * 100 + c);
    return out;
}

engine::SourceTable source(const std::vector<double>& values, std::size_t rows, std::size_t cols,
                           bool fortran) {
    // As built here, a SourceTable holds the base, rows, columns, element size, the byte step
    // between rows and the byte step between columns. C order steps one row by a whole row of
    // doubles, and Fortran order steps it by one double.
    const auto item = static_cast<std::ptrdiff_t>(sizeof(double));
    return {reinterpret_cast<const std::byte*>(values.data()),
            rows,
            cols,
            sizeof(double),
            fortran ? item : item * static_cast<std::ptrdiff_t>(cols),
            fortran ? item * static_cast<std::ptrdiff_t>(rows) : item};
}

TEST(GatherPlan, EveryLayoutGivesTheSameRowsInCOrder) {
    const std::size_t rows = 50, cols = 3;
    // The plan opens with the last row, row 0 and a repeat, then 5000 entries of i * 37 mod 50,
    // which reach every row.
    Rows plan = {49, 0, 7, 7, 12};
    for (std::size_t i = 0; i < 5000; ++i) plan.push_back(static_cast<std::int64_t>((i * 37) % rows));
    for (const bool fortran : {false, true}) {
        const auto values = table(rows, cols, fortran);
        // A column of labels (one byte each) filled in the same pass.
        Bytes labels(rows);
        std::iota(labels.begin(), labels.end(), std::uint8_t{0});
        // A one-byte label per row with a column step of 0 sits beside the doubles. Both targets
        // are written from the same plan, each packed with cols elements of the given size per
        // output row.
        const std::array sources = {
            source(values, rows, cols, fortran),
            engine::SourceTable{reinterpret_cast<const std::byte*>(labels.data()), rows, 1, 1, 1, 0}};
        for (const unsigned threads : {1u, 4u}) {
            std::vector<double> out(plan.size() * cols, -1);
            Bytes out_labels(plan.size());
            const std::array targets = {
                engine::TargetTable{reinterpret_cast<std::byte*>(out.data()), cols, 8},
                engine::TargetTable{reinterpret_cast<std::byte*>(out_labels.data()), 1, 1}};
            gather_plan(plan, sources, targets, threads, 7);
            for (std::size_t i = 0; i < plan.size(); ++i) {
                for (std::size_t c = 0; c < cols; ++c)
                    ASSERT_EQ(out[i * cols + c],
                              static_cast<double>(plan[i] * 100 + static_cast<std::int64_t>(c)))
                        << "fortran " << fortran << " row " << i;
                ASSERT_EQ(out_labels[i], plan[i]);
            }
        }
    }
}

TEST(GatherPlan, ManyRowsAcrossThreadsAndOddElementSizes) {
    // Three-byte elements (fixed-width texts, for one) in a strided view that skips every
    // other element.
    const std::size_t rows = 1000;
    std::vector<std::byte> raw(rows * 12);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::byte>(i % 251);
    // Three-byte elements, 12 bytes per row and 6 between columns, so bytes 3 to 5 and 9 to 11 of
    // each row are never copied. Each output row packs the two elements into 6 bytes.
    const engine::SourceTable s{raw.data(), rows, 2, 3, 12, 6};
    std::mt19937_64 gen(7);
    Rows plan(300000);
    for (auto& r : plan) r = static_cast<std::int64_t>(gen() % rows);
    std::vector<std::byte> out(plan.size() * 6);
    gather_plan(plan, std::span(&s, 1), std::array{engine::TargetTable{out.data(), 2, 3}}, 4, 16);
    for (std::size_t i = 0; i < plan.size(); ++i)
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t b = 0; b < 3; ++b)
                ASSERT_EQ(out[i * 6 + c * 3 + b], raw[static_cast<std::size_t>(plan[i]) * 12 + c * 6 + b])
                    << i;

    EXPECT_EQ(engine::max_row(plan), static_cast<std::int64_t>(*std::max_element(plan.begin(), plan.end())));
    // max_row gives the largest plan entry, or -1 for an empty plan.
    EXPECT_EQ(engine::max_row({}), -1);
    gather_plan({}, std::span(&s, 1), std::array{engine::TargetTable{nullptr, 2, 3}}, 4);
}

TEST(GatherPlan, TablesWithoutColumnsAreNeverRead) {
    // A table of no columns (features of zero width) beside one that has columns: only the
    // second is copied, and the first one's null buffers are not touched.
    const Bytes labels{10, 11, 12};
    // The first source and target have no columns and null buffers, so only the labels are copied:
    // plan 2, 0, 2 gives 12, 10, 12.
    const std::array sources = {
        engine::SourceTable{nullptr, 3, 0, 8, 0, 8},
        engine::SourceTable{reinterpret_cast<const std::byte*>(labels.data()), 3, 1, 1, 1, 1}};
    const Rows plan{2, 0, 2};
    Bytes out(plan.size());
    const std::array targets = {engine::TargetTable{nullptr, 0, 8},
                                engine::TargetTable{reinterpret_cast<std::byte*>(out.data()), 1, 1}};
    gather_plan(plan, sources, targets);
    EXPECT_EQ(out, (Bytes{12, 10, 12}));

    // A segment small enough to be copied first gets a copy of no bytes for the first table.
    const Rows segment{0, 2}, picks{1, 1, 0};
    std::fill(out.begin(), out.end(), 0);
    // Picks 1, 1, 0 are positions in segment 0, 2, so they read table rows 2, 2, 0 and labels 12,
    // 12, 10.
    const std::vector<engine::SegmentGather> segments{{segment, {picks}}};
    engine::gather_segments(segments, sources, targets);
    EXPECT_EQ(out, (Bytes{12, 12, 10}));
}

TEST(GatherSegments, SegmentsInOrderWhetherCopiedOrReadInPlace) {
    const std::size_t rows = 300000, cols = 4;  // 9.6 MB: too large a segment to copy
    for (const bool fortran : {false, true}) {
        const auto values = table(rows, cols, fortran);
        const std::array sources = {source(values, rows, cols, fortran)};
        // A small segment (copied first), one too large to copy (read in place), the whole
        // table (picks are table rows) and an empty one.
        Rows small, large;
        for (std::size_t r = 0; r < rows; r += 97) small.push_back(static_cast<std::int64_t>(r));
        for (std::size_t r = 0; r < rows; ++r) large.push_back(static_cast<std::int64_t>(rows - 1 - r));
        std::mt19937_64 gen(3);
        const auto picks_of = [&](std::size_t n, std::size_t count) {
            Rows picks(count);
            for (auto& p : picks) p = static_cast<std::int64_t>(gen() % n);
            return picks;
        };
        const Rows a = picks_of(small.size(), 500), b = picks_of(small.size(), 7),
                   c = picks_of(large.size(), 90000), d = picks_of(rows, 1000);
        std::vector<engine::SegmentGather> segments(4);
        segments[0] = {small, {a, b}};
        segments[1] = {large, {c}};
        segments[2] = {{}, {d}};
        segments[3] = {{}, {}};
        // Expected rows follow segment order, then pick-list order within a segment: a then b
        // through small, c through large, and d as table rows. The empty segment adds nothing.
        Rows expected;
        for (const auto p : a) expected.push_back(small[static_cast<std::size_t>(p)]);
        for (const auto p : b) expected.push_back(small[static_cast<std::size_t>(p)]);
        for (const auto p : c) expected.push_back(large[static_cast<std::size_t>(p)]);
        expected.insert(expected.end(), d.begin(), d.end());
        for (const unsigned threads : {1u, 3u}) {
            // Rows from every segment land one after another in this one packed buffer, which is
            // prefilled with -1 so a skipped row shows.
            std::vector<double> out(expected.size() * cols, -1);
            engine::gather_segments(
                segments, sources,
                std::array{engine::TargetTable{reinterpret_cast<std::byte*>(out.data()), cols, 8}}, threads);
            for (std::size_t i = 0; i < expected.size(); ++i)
                for (std::size_t col = 0; col < cols; ++col)
                    ASSERT_EQ(out[i * cols + col],
                              static_cast<double>(expected[i] * 100 + static_cast<std::int64_t>(col)))
                        << "row " << i << " fortran " << fortran << " threads " << threads;
        }
    }
}

}  // namespace
