/*
 * Checks the segment statistics engine against reference values recomputed from plain vectors. It
 * covers expanding a segment into rows, summing, per-segment feature means with a volume
 * threshold, group volumes and correlations, descending ranks, multi-key stable ordering, and
 * per-segment correlations with a series. `Table` fills a row-major grid of normal doubles from a
 * fixed seed and exposes each feature as a strided Column view. Each reference gathers the
 * selected rows with `values` or `rows_of` and calls `numpy_sum` or `pearson` on them. Results are
 * compared with exact equality, so the engine must reproduce those values bit for bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "engine/correlation.hpp"
#include "engine/segment_stats.hpp"

namespace {

using engine::Column;
using engine::SegmentRows;
namespace bits = engine::group_bits;

template <typename T>
Column column(const std::vector<T>& values) {
    // The Column views the vector's storage through a span, so the vector must outlive the
    // returned Column.
    return Column::of(std::span<const T>(values));
}

// A row-major table of `rows` x `cols` doubles and its columns as strided views.
struct Table {
    std::size_t rows, cols;
    // Row-major layout: the cell for row r and feature f is at r * cols + f.
    std::vector<double> cells;
    // Each view points into `cells`, so it is valid only while this Table's cell buffer lives.
    std::vector<Column> columns;

    Table(std::size_t n, std::size_t k, std::mt19937_64& rng) : rows(n), cols(k), cells(n * k) {
        // The fixed engine seed passed in makes the table, and so every expected value, repeat
        // across runs.
        std::normal_distribution<double> normal(3.0, 2.0);
        for (double& cell : cells) cell = normal(rng);
        for (std::size_t f = 0; f < k; ++f)
            columns.push_back(Column{cells.data() + f, n, static_cast<std::ptrdiff_t>(k * sizeof(double)),
                                     engine::ElementType::Float64});
    }
    // Gathers feature f at the given rows in the order given, as plain input for the reference
    // calls.
    std::vector<double> values(std::size_t f, const std::vector<std::size_t>& selected) const {
        std::vector<double> out;
        for (std::size_t r : selected) out.push_back(cells[r * cols + f]);
        return out;
    }
};

// Reference expansion of a mask: ascending positions of every nonzero byte.
std::vector<std::size_t> rows_of(const std::vector<std::uint8_t>& mask) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < mask.size(); ++i)
        if (mask[i]) out.push_back(i);
    return out;
}

TEST(SelectedRows, MasksGiveAscendingRowsAndPositionsKeepTheirOrder) {
    const std::vector<std::uint8_t> mask{0, 1, 1, 0, 2};
    std::vector<std::size_t> rows;
    engine::selected_rows(SegmentRows::of_mask(mask), rows);
    EXPECT_EQ(rows, (std::vector<std::size_t>{1, 2, 4}));
    std::vector<std::uint8_t> long_mask(19, 0);
    // Every chosen byte is i + 1, all nonzero and mostly not 1, e.g. 17 at position 16.
    for (std::size_t i : {0, 7, 8, 15, 16, 18}) long_mask[i] = static_cast<std::uint8_t>(i + 1);
    engine::selected_rows(SegmentRows::of_mask(long_mask), rows);
    EXPECT_EQ(rows, (std::vector<std::size_t>{0, 7, 8, 15, 16, 18}));
    const std::vector<std::int64_t> positions{3, 0, 3};
    // Position lists come back as given, unsorted and with the duplicate 3 kept.
    engine::selected_rows(SegmentRows::of_positions(positions), rows);
    EXPECT_EQ(rows, (std::vector<std::size_t>{3, 0, 3}));
}

TEST(NumpySum, StartsFromZeroSoNegativeZerosSumToZero) {
    const std::vector<double> zeros(10, -0.0);
    // Starting from +0.0, adding -0.0 keeps +0.0, so the sign bit stays clear.
    EXPECT_FALSE(std::signbit(engine::numpy_sum(column(zeros))));
    EXPECT_EQ(engine::numpy_sum(column(std::vector<double>{})), 0.0);
}

TEST(ProfileSegments, MeansOfGatheredRowsAndSmallSegmentsSkipped) {
    std::mt19937_64 rng(7);
    const Table table(3000, 4, rng);
    std::vector<std::uint8_t> big(3000), small(3000, 0), empty(3000, 0);
    // About two thirds of the rows fall in the big segment.
    for (std::size_t i = 0; i < 3000; ++i) big[i] = (rng() % 3) != 0;
    small[5] = small[17] = 1;
    const std::vector<SegmentRows> segments{SegmentRows::of_mask(big), SegmentRows::of_mask(small),
                                            SegmentRows::of_mask(empty)};
    // With a threshold of 10, the two-row and empty segments are not computed. Means are laid out
    // segment-major, means[s * 4 + f] for four features.
    const auto result = engine::profile_segments(table.columns, segments, 10.0, true);
    EXPECT_EQ(result.volume, (std::vector<std::uint64_t>{rows_of(big).size(), 2, 0}));
    EXPECT_EQ(result.computed, (std::vector<std::uint8_t>{1, 0, 0}));
    for (std::size_t f = 0; f < 4; ++f) {
        const auto values = table.values(f, rows_of(big));
        // The expected mean is numpy_sum over the gathered values divided by their count, matched
        // exactly.
        const double expected = engine::numpy_sum(column(values)) / static_cast<double>(values.size());
        EXPECT_EQ(result.means[f], expected);
        // means[4 + f] belongs to the small segment, which was skipped and so holds NaN.
        EXPECT_TRUE(std::isnan(result.means[4 + f]));
    }
    // Without a threshold the empty segment is computed and its mean is not a number.
    const auto all = engine::profile_segments(table.columns, segments, 0.0, true);
    EXPECT_EQ(all.computed, (std::vector<std::uint8_t>{1, 1, 1}));
    // means[8] is feature 0 of the empty segment: 0 rows gives 0/0.
    EXPECT_TRUE(std::isnan(all.means[8]));
    // A not-a-number threshold admits nothing.
    const auto none = engine::profile_segments(table.columns, segments, engine::kNaN, true);
    EXPECT_EQ(none.computed, (std::vector<std::uint8_t>{0, 0, 0}));
}

TEST(GroupStatistics, FourVolumesAndCoefficientsOverTheGroupsRows) {
    std::mt19937_64 rng(11);
    const std::size_t n = 2000;
    const Table table(n, 3, rng);
    std::vector<std::int64_t> protected_values(n), labels(n);
    std::vector<std::uint8_t> groups(n), mask(n);
    for (std::size_t i = 0; i < n; ++i) {
        protected_values[i] = static_cast<std::int64_t>(rng() % 3);  // 2 is neither group
        labels[i] = static_cast<std::int64_t>(rng() % 2);
        // Protected value 1 sets the privileged bit and 0 the unprivileged bit, so value 2 sets
        // neither. Each row also gets the positive or negative bit from its label.
        groups[i] = static_cast<std::uint8_t>((protected_values[i] == 1 ? bits::kPrivileged : 0) |
                                              (protected_values[i] == 0 ? bits::kUnprivileged : 0) |
                                              (labels[i] == 1 ? bits::kPositive : bits::kNegative));
        // Roughly three rows in four belong to the segment.
        mask[i] = (rng() % 4) != 0;
    }
    const std::vector<SegmentRows> segments{SegmentRows::of_mask(mask)};
    const auto result = engine::group_statistics(table.columns, column(protected_values), column(labels),
                                                 groups, segments, true);
    const auto rows = rows_of(mask);
    // The slots are privileged-positive, privileged-negative, unprivileged-positive and
    // unprivileged-negative, in the order checked below.
    std::uint64_t expected[4] = {0, 0, 0, 0};
    std::vector<std::size_t> priv, unpriv;
    for (std::size_t r : rows) {
        expected[0] += protected_values[r] == 1 && labels[r] == 1;
        expected[1] += protected_values[r] == 1 && labels[r] == 0;
        expected[2] += protected_values[r] == 0 && labels[r] == 1;
        expected[3] += protected_values[r] == 0 && labels[r] == 0;
        if (protected_values[r] == 1) priv.push_back(r);
        if (protected_values[r] == 0) unpriv.push_back(r);
    }
    // The volume counts every segment row, including those with protected value 2 that fall in no
    // group.
    EXPECT_EQ(result.volume[0], rows.size());
    EXPECT_EQ(result.priv_pos[0], expected[0]);
    EXPECT_EQ(result.priv_neg[0], expected[1]);
    EXPECT_EQ(result.unpriv_pos[0], expected[2]);
    EXPECT_EQ(result.unpriv_neg[0], expected[3]);
    auto pick = [](const std::vector<std::int64_t>& from, const std::vector<std::size_t>& at) {
        std::vector<double> out;
        for (std::size_t r : at) out.push_back(static_cast<double>(from[r]));
        return out;
    };
    for (std::size_t f = 0; f < 3; ++f) {
        // The proxy correlates each feature with the protected values over all segment rows; the
        // corr_priv and corr_unpriv checks use the labels, over each group's rows only.
        EXPECT_EQ(result.proxy[f],
                  engine::pearson(column(table.values(f, rows)), column(pick(protected_values, rows))));
        EXPECT_EQ(result.corr_priv[f],
                  engine::pearson(column(table.values(f, priv)), column(pick(labels, priv))));
        EXPECT_EQ(result.corr_unpriv[f],
                  engine::pearson(column(table.values(f, unpriv)), column(pick(labels, unpriv))));
    }
}

TEST(GroupStatistics, EmptySegmentsAndMissingGroupsGiveNotANumber) {
    const std::vector<double> x{1, 2, 3, 4};
    const std::vector<std::int64_t> p{1, 1, 1, 1}, y{0, 1, 0, 1};
    // Every row is flagged privileged and positive, whatever its label.
    const std::vector<std::uint8_t> groups(4, bits::kPrivileged | bits::kPositive), empty(4, 0), all(4, 1);
    const std::vector<Column> features{column(x)};
    const std::vector<SegmentRows> segments{SegmentRows::of_mask(empty), SegmentRows::of_mask(all)};
    const auto result = engine::group_statistics(features, column(p), column(y), groups, segments, true);
    EXPECT_EQ(result.volume, (std::vector<std::uint64_t>{0, 4}));
    // priv_pos is 4 although two labels are 0, because the counts follow the group bits and not
    // the label column.
    EXPECT_EQ(result.priv_pos, (std::vector<std::uint64_t>{0, 4}));
    EXPECT_TRUE(std::isnan(result.proxy[0]) && std::isnan(result.proxy[1]));  // constant protected values
    EXPECT_TRUE(std::isnan(result.corr_unpriv[1]));                           // no unprivileged rows
    // Over the privileged rows, x = 1..4 against y = 0,1,0,1 varies in both, so the coefficient is
    // a number.
    EXPECT_FALSE(std::isnan(result.corr_priv[1]));
}

TEST(DescendingRanks, TiesShareTheirMeanRankAndMissingValuesHaveNone) {
    struct Case {
        std::vector<double> values, ranks;
    };
    const std::vector<Case> cases = {
        {{30, 30, 10}, {1.5, 1.5, 3}},
        {{-0.2, 0.6, 0.6}, {3, 1.5, 1.5}},
        {{5, engine::kNaN, 7, 5, 5}, {3, engine::kNaN, 1, 3, 3}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<double> out(c.values.size());
        engine::descending_ranks(c.values, out);
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (std::isnan(c.ranks[i]))
                EXPECT_TRUE(std::isnan(out[i]));
            else
                EXPECT_EQ(out[i], c.ranks[i]);
        }
    }
}

}  // namespace

namespace {

TEST(StableOrder, KeysInTurnEqualRowsKeepOrderMissingLastBothWays) {
    const double nan = engine::kNaN;
    const std::vector<double> segment{2, 1, 2, nan, 1, 2};
    const std::vector<double> rank{1, 2, nan, 1, 1, 1};
    const std::vector<std::size_t> rows{0, 1, 2, 3, 4, 5};
    const engine::OrderKey ascending[] = {{segment, true}, {rank, true}};
    // Segment 1 rows come first (4 before 1, by rank), then segment 2 rows 0 and 5 in input order,
    // then 2 with the NaN rank, then 3 with the NaN segment.
    EXPECT_EQ(engine::stable_order(ascending, rows), (std::vector<std::size_t>{4, 1, 0, 5, 2, 3}));
    const engine::OrderKey descending[] = {{segment, false}, {rank, false}};
    // Descending reverses only the non-missing values: 0, 5, 2, then 1, 4, with the NaN row 3
    // still last.
    EXPECT_EQ(engine::stable_order(descending, rows), (std::vector<std::size_t>{0, 5, 2, 1, 4, 3}));
    const std::vector<std::size_t> some{5, 1, 0};
    // Rows 5 and 0 tie on both keys, so they stay in the order of the given subset.
    EXPECT_EQ(engine::stable_order(ascending, some), (std::vector<std::size_t>{1, 5, 0}));
}

}  // namespace

namespace {

TEST(SegmentCorrelations, EachFeatureAgainstTheSeriesOverEverySegment) {
    std::mt19937_64 rng(11);
    const Table table(700, 3, rng);
    std::vector<std::int64_t> series(700);
    std::vector<std::uint8_t> mask(700), none(700, 0);
    for (std::size_t i = 0; i < 700; ++i) {
        series[i] = static_cast<std::int64_t>(rng() % 3);
        mask[i] = (rng() % 3) != 0;
    }
    // Position segments may repeat rows and list them out of order; row 5 is counted twice.
    const std::vector<std::int64_t> positions{5, 5, 699, 0};
    const std::vector<SegmentRows> segments{SegmentRows::of_mask(mask), SegmentRows::of_positions(positions),
                                            SegmentRows::of_mask(none)};
    // Values are laid out segment-major, values[s * features + f].
    const auto result = engine::segment_correlations(table.columns, column(series), segments);
    ASSERT_EQ(result.features, 3u);
    const std::vector<std::size_t> listed{5, 5, 699, 0};
    const std::vector<std::vector<std::size_t>> rows{rows_of(mask), listed, {}};
    for (std::size_t s = 0; s < 3; ++s) {
        EXPECT_EQ(result.volume[s], rows[s].size());
        std::vector<double> values;
        for (std::size_t r : rows[s]) values.push_back(static_cast<double>(series[r]));
        for (std::size_t f = 0; f < 3; ++f) {
            const double expected = engine::pearson(column(table.values(f, rows[s])), column(values));
            const double got = result.values[s * 3 + f];
            // NaN never equals NaN, so a missing coefficient is matched by checking both sides.
            EXPECT_TRUE(got == expected || (std::isnan(got) && std::isnan(expected))) << s << " " << f;
        }
    }
    // values[6] is feature 0 of the third segment, which has no rows.
    EXPECT_TRUE(std::isnan(result.values[6]));  // a segment without rows
}

}  // namespace

namespace {

TEST(SegmentCorrelations, ManySegmentsSpreadOverThreadsGiveTheSameValues) {
    std::mt19937_64 rng(12);
    // Forty segments over 20000 rows give enough work for the engine to spread across threads, and
    // every value must still match the single-threaded reference.
    const std::size_t n = 20000;
    const Table table(n, 4, rng);
    std::vector<double> series(n);
    for (double& value : series) value = static_cast<double>(rng() % 5);
    std::vector<std::vector<std::uint8_t>> masks(40, std::vector<std::uint8_t>(n));
    std::vector<SegmentRows> segments;
    for (auto& mask : masks) {
        // Each mask selects about half the rows, so no segment is empty and the exact comparison
        // needs no NaN case.
        for (auto& byte : mask) byte = (rng() % 2) != 0;
        segments.push_back(SegmentRows::of_mask(mask));
    }
    const auto result = engine::segment_correlations(table.columns, column(series), segments);
    for (std::size_t s = 0; s < masks.size(); ++s) {
        const auto rows = rows_of(masks[s]);
        std::vector<double> picked;
        for (std::size_t r : rows) picked.push_back(series[r]);
        EXPECT_EQ(result.volume[s], rows.size());
        for (std::size_t f = 0; f < 4; ++f)
            EXPECT_EQ(result.values[s * 4 + f],
                      engine::pearson(column(table.values(f, rows)), column(picked)));
    }
}

}  // namespace
