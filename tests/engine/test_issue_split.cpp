/*
 * Tests the issue-split engine. The first group covers the quantile cut points, which must match
 * NumPy bit for bit. They are taken either from a node's own values (cut_points) or read in order
 * from a column presorted over the whole table (sort_column, selected_sorted, sorted_cut_points).
 * The second group covers IssueNode over an IssueTable. A node is built from a table and a row
 * list, and load must succeed before factorize, score_cuts, exact_cut, score_categories or
 * exact_categories are used. The fast scorers are checked against the exact ones for each
 * IssueKind, and a few edge cases are fixed by hand.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "engine/issue_split.hpp"

namespace {

using engine::Column;
using engine::ElementType;
using engine::IssueKind;
using engine::IssueNode;
using engine::IssueTable;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// --- cut points: numpy.unique(numpy.quantile(values, positions)), or numpy.median -------------

struct CutCase {
    const char* name;
    std::vector<double> values;
    double step;
    ElementType type;
    std::vector<double> expected;  // NumPy 2.4's results, written out exactly
    // True when the result is the median alone rather than a list of quantile cuts.
    bool median;
};

class CutPointsTest : public ::testing::TestWithParam<CutCase> {};

// Both roads to the cut points: the node's values sorted on their own, and read in order from
// the column sorted over every row of its table.
TEST_P(CutPointsTest, AreNumpysToTheBit) {
    const CutCase& c = GetParam();
    std::vector<double> values = c.values;
    // sort_column returns an optional, and the test requires a value for plain doubles. Selecting
    // with a mask of all ones must give back every value in sorted order.
    const auto sorted = engine::sort_column(Column::of(std::span<const double>(c.values)));
    ASSERT_TRUE(sorted.has_value());
    const std::vector<std::uint8_t> every_row(c.values.size(), 1);
    const std::vector<double> selected = engine::selected_sorted(*sorted, every_row);
    for (const engine::CutPoints& points :
         {engine::cut_points(values, c.step, c.type), engine::sorted_cut_points(selected, c.step, c.type)}) {
        EXPECT_EQ(points.median, c.median);
        ASSERT_EQ(points.cuts.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            if (std::isnan(c.expected[i]))
                EXPECT_TRUE(std::isnan(points.cuts[i])) << i;
            else
                EXPECT_EQ(points.cuts[i], c.expected[i]) << i;  // exactly, not nearly
        }
    }
}

TEST(CutPoints, ReadFromTheSortedColumnEqualThoseOfTheNodesOwnValues) {
    // Repeated whole numbers and reals, with missing values, under masks from sparse to full,
    // at steps with many quantile positions, a few, and the median alone.
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 60; ++trial) {
        const std::size_t n = 200 + rng() % 3000;
        std::vector<double> column(n);
        for (double& v : column) {
            // Odd trials draw small integers 0 to 49, which gives many ties. Even trials draw
            // multiples of 2^-7. About one value in 40 becomes NaN.
            v = trial % 2 ? static_cast<double>(rng() % 50)
                          : std::ldexp(static_cast<double>(rng() % 100000), -7);
            if (rng() % 40 == 0) v = kNaN;
        }
        const auto sorted = engine::sort_column(Column::of(std::span<const double>(column)));
        ASSERT_TRUE(sorted.has_value());
        // Trials cycle through 1, 4, 7 and 10 kept rows in every 10, so every fourth trial keeps
        // the full column.
        const unsigned share = 1 + static_cast<unsigned>(trial % 4) * 3;  // of 10 rows
        std::vector<std::uint8_t> mask(n);
        std::vector<double> node;
        for (std::size_t i = 0; i < n; ++i) {
            mask[i] = rng() % 10 < share;
            // node collects the same rows the mask selects, in row order, for the node-local road.
            if (mask[i]) node.push_back(column[i]);
        }
        const double step = std::array<double, 3>{0.01, 0.2, 0.7}[static_cast<std::size_t>(trial % 3)];
        const engine::CutPoints own = engine::cut_points(node, step, ElementType::Float64);
        const engine::CutPoints read =
            engine::sorted_cut_points(engine::selected_sorted(*sorted, mask), step, ElementType::Float64);
        EXPECT_EQ(read.median, own.median);
        ASSERT_EQ(read.cuts.size(), own.cuts.size()) << trial;
        // NaN cuts count as equal only to NaN, since == would reject them.
        for (std::size_t i = 0; i < own.cuts.size(); ++i)
            EXPECT_TRUE(read.cuts[i] == own.cuts[i] || (std::isnan(read.cuts[i]) && std::isnan(own.cuts[i])))
                << trial << " cut " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Numpy, CutPointsTest,
    ::testing::Values(
        CutCase{"interpolated",
                {3.5, 1.25, 9.0, 2.0, 7.75, 4.0, 6.5},
                0.2,
                ElementType::Float64,
                {0x1.2666666666667p+1, 0x1.d99999999999ap+1, 0x1.6000000000002p+2, 0x1.e000000000001p+2},
                false},
        // NumPy subtracts two int8 neighbours in int8: 95 - (-90) wraps to -71
        CutCase{"int8 wraps",
                {-90, -90, -90, -90, -90, 95, 95, 95, 95, 95},
                0.1,
                ElementType::Int8,
                {-0x1.68p+6, 0x1.7cp+6, 0x1.05p+7},
                false},
        CutCase{"int32 wraps",
                {-2e9, -2e9, -2e9, 2e9, 2e9, 2e9},
                0.25,
                ElementType::Int32,
                {-0x1.dcd65p+30, 0x1.dcd65p+30, 0x1p+31},
                false},
        CutCase{"median of an even count", {5, 1, 4, 2}, 0.6, ElementType::Int64, {3.0}, true},
        CutCase{"median of an odd count", {5, 1, 4}, 0.6, ElementType::Float64, {4.0}, true},
        // an infinite neighbour at weight 0 gives inf * 0: not-a-number, sorted last
        CutCase{"infinities", {1.0, 2.0, kInf, kInf, 3.0}, 0.25, ElementType::Float64, {2.0, kNaN}, false},
        // missing values are left out: the cut points are those of the values present
        CutCase{"a missing value", {1.0, kNaN, 3.0, 6.0}, 0.5, ElementType::Float64, {3.0}, false},
        CutCase{"a missing value and the median", {kNaN, 5.0, 1.0}, 0.6, ElementType::Float64, {3.0}, true},
        CutCase{"only missing values", {kNaN, kNaN}, 0.5, ElementType::Float64, {kNaN}, false}),
    [](const auto& info) {
        // gtest needs parameter names made of letters, digits and underscores, so "int8 wraps"
        // becomes int8_wraps.
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// --- a node over a small table -----------------------------------------------------------------

struct Table {
    // data, y and flags own the storage that table's Column views point into, so a Table must stay
    // alive while table is in use.
    std::vector<std::vector<double>> data;
    std::vector<double> y;
    std::vector<std::uint8_t> flags;
    IssueTable table;

    Table(IssueKind kind, std::vector<std::vector<double>> columns, std::vector<double> labels,
          std::vector<std::uint8_t> group_flags = {})
        : data(std::move(columns)), y(std::move(labels)), flags(std::move(group_flags)) {
        table.kind = kind;
        for (const auto& column : data) table.columns.push_back(Column::of(std::span<const double>(column)));
        table.y = Column::of(std::span<const double>(y));
        // flags holds per-row bit sets; it may stay empty, as it does for proxy tables built here.
        table.flags = flags;
    }

    // Every row index 0 to n-1, for a node over the whole table.
    std::vector<std::size_t> all_rows() const {
        std::vector<std::size_t> rows(y.size());
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
        return rows;
    }
};

TEST(Factorize, FirstAppearanceOrderWithSignedZerosAndMissingValues) {
    // whole numbers of a narrow range go through a table, the others (fractions, whole numbers
    // past 2^53 or spread wider than the table) through a hash map: the same grouping
    for (const double offset : {0.0, 0.5, 1e16, -70000.0}) {
        // The items appear as 2+o, then -0.0 and 0.0 together, then 7+o, so they get codes 0, 1
        // and 2. NaN rows get -1.
        Table t(IssueKind::proxy, {{2 + offset, -0.0, kNaN, 0.0, 2 + offset, 7 + offset, kNaN}},
                {0, 1, 0, 1, 0, 1, 0});
        IssueNode node(t.table, t.all_rows());
        const std::size_t col[] = {0};
        ASSERT_TRUE(node.load(col));
        const engine::Categories c = node.factorize(0);
        // count excludes the missing item. first records the first row of each item in order of
        // appearance, including the missing item at row 2. item_codes gives that item's code, here
        // 0, 1, -1, 2.
        EXPECT_EQ(c.count, 3u);
        EXPECT_EQ(c.codes, (std::vector<std::int32_t>{0, 1, -1, 1, 0, 2, -1}));
        EXPECT_EQ(c.first, (std::vector<std::size_t>{0, 1, 2, 5}));
        EXPECT_EQ(c.item_codes, (std::vector<std::int32_t>{0, 1, -1, 2}));
    }
}

TEST(Factorize, OnlyMissingValuesAreOneMissingItem) {
    Table t(IssueKind::proxy, {{kNaN, kNaN, kNaN}}, {0, 1, 0});
    IssueNode node(t.table, t.all_rows());
    const std::size_t col[] = {0};
    ASSERT_TRUE(node.load(col));
    const engine::Categories c = node.factorize(0);
    // No present values: count is 0, every row is -1, and the single missing item still appears in
    // item_codes.
    EXPECT_EQ(c.count, 0u);
    EXPECT_EQ(c.codes, (std::vector<std::int32_t>{-1, -1, -1}));
    EXPECT_EQ(c.item_codes, (std::vector<std::int32_t>{-1}));
}

TEST(Load, RefusesIntegersDoublesWouldMerge) {
    std::vector<std::int64_t> big{std::int64_t{1} << 53, (std::int64_t{1} << 53) + 1};
    std::vector<double> y{0, 1};
    IssueTable table;
    table.kind = IssueKind::proxy;
    table.columns = {Column::of(std::span<const std::int64_t>(big))};
    table.y = Column::of(std::span<const double>(y));
    // 2^53+1 has no exact double, so it would collapse onto 2^53. load must refuse the column
    // rather than merge the two rows.
    IssueNode node(table, {0, 1});
    const std::size_t col[] = {0};
    EXPECT_FALSE(node.load(col));
}

// Random tables with ties, missing and infinite values; the fast scores must be within
// 1e-12 of the exact ones, and equal where they say they are exact.
class FastAgainstExact : public ::testing::TestWithParam<IssueKind> {};

TEST_P(FastAgainstExact, ScoresSidesAndCounts) {
    const IssueKind kind = GetParam();
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    for (int trial = 0; trial < 20; ++trial) {
        const std::size_t n = 50 + rng() % 400;
        std::vector<std::vector<double>> columns(3, std::vector<double>(n));
        std::vector<double> y(n);
        std::vector<std::uint8_t> flags(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Column 0 is rounded to quarters, which gives ties, and also drives y. Column 1 gets
            // a NaN in about 1 row in 40 on every third trial. Column 2 holds four categories for
            // factorize.
            columns[0][i] = std::round(normal(rng) * 4) / 4;  // ties
            columns[1][i] = normal(rng) + (trial % 3 == 0 && rng() % 40 == 0 ? kNaN : 0.0);
            columns[2][i] = static_cast<double>(rng() % 4);
            y[i] = (columns[0][i] + normal(rng) > 0) ? 1.0 : 0.0;
            // Each row sets either the privileged or the unprivileged bit, plus the positive bit
            // when y is 1.
            flags[i] = static_cast<std::uint8_t>((rng() % 2 ? engine::kPrivileged : engine::kUnprivileged) |
                                                 (y[i] > 0 ? engine::kPositive : 0));
        }
        Table t(kind, columns, y, flags);
        // feature alternates between column 1 and -1. Only correlation tables name column 2 as
        // protected_col.
        t.table.feature = trial % 2 ? 1 : -1;
        t.table.protected_col = kind == IssueKind::correlation ? 2 : -1;
        std::vector<std::size_t> rows;
        for (std::size_t i = 0; i < n; ++i)
            if (rng() % 4 != 0) rows.push_back(i);
        IssueNode node(t.table, rows);
        const std::size_t all[] = {0, 1, 2};
        ASSERT_TRUE(node.load(all));

        std::vector<double> values(node.values(0).begin(), node.values(0).end());
        // Cut points come from the node's loaded column 0 at step 0.05, which gives many cuts.
        const engine::CutPoints points = engine::cut_points(values, 0.05, ElementType::Float64);
        const auto fast = node.score_cuts(0, points.cuts);
        ASSERT_EQ(fast.size(), points.cuts.size());
        for (std::size_t j = 0; j < fast.size(); ++j) {
            const engine::CutScore exact = node.exact_cut(0, points.cuts[j]);
            // Side counts must match exactly. Scores must match exactly where the fast result sets
            // exact, and to 1e-12 elsewhere.
            EXPECT_EQ(fast[j].lower, exact.lower);
            EXPECT_EQ(fast[j].upper, exact.upper);
            if (fast[j].exact)
                EXPECT_EQ(fast[j].score, exact.score) << trial << " cut " << j;
            else
                EXPECT_NEAR(fast[j].score, exact.score, 1e-12) << trial << " cut " << j;
            if (kind == IssueKind::skew) {
                // For skew every fast score is exact, and the per-side skews match the exact ones.
                EXPECT_TRUE(fast[j].exact);
                EXPECT_EQ(fast[j].lower_skew, exact.lower_skew);
                EXPECT_EQ(fast[j].upper_skew, exact.upper_skew);
            }
        }

        const engine::Categories categories = node.factorize(2);
        // Categories come from column 2. Scores must agree to 1e-12 and the per-category skews
        // exactly.
        const engine::CategoryScore by_category = node.score_categories(2, categories);
        const engine::CategoryScore exact = node.exact_categories(2, categories);
        EXPECT_NEAR(by_category.score, exact.score, 1e-12);
        EXPECT_EQ(by_category.skews, exact.skews);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FastAgainstExact,
                         ::testing::Values(IssueKind::proxy, IssueKind::correlation, IssueKind::skew),
                         [](const auto& info) {
                             // Readable suite names for each IssueKind value.
                             switch (info.param) {
                                 case IssueKind::proxy:
                                     return "proxy";
                                 case IssueKind::correlation:
                                     return "correlation";
                                 case IssueKind::skew:
                                     return "skew";
                             }
                             return "unknown";
                         });

TEST(ScoreCuts, SidesOfFewerThanTwoRowsAndMissingCutsScoreZeroExactly) {
    // Column 0 is split, and feature column 1 is identical to it.
    Table t(IssueKind::proxy, {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}}, {1, 2, 3, 5, 4});
    t.table.feature = 1;
    IssueNode node(t.table, t.all_rows());
    const std::size_t all[] = {0, 1};
    ASSERT_TRUE(node.load(all));
    const std::vector<double> cuts{1.0, 2.0, kNaN};
    const auto scores = node.score_cuts(0, cuts);
    EXPECT_EQ(scores[0].score, 0.0);  // one row at or below 1.0
    EXPECT_TRUE(scores[0].exact);
    // Cut 2.0 leaves two rows below and three above, so the score is positive and comes from the
    // fast path without the exact flag.
    EXPECT_GT(scores[1].score, 0.0);
    EXPECT_FALSE(scores[1].exact);
    // Both counts must be zero, and the score must be exactly 0 and marked exact.
    EXPECT_EQ(scores[2].lower + scores[2].upper, 0u);  // a missing cut has no row on either side
    EXPECT_EQ(scores[2].score, 0.0);
    EXPECT_TRUE(scores[2].exact);
}

TEST(ScoreCuts, ValuesFarFromZeroAgainstTheirSpreadAreRescored) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    std::vector<double> split(200), far(200), y(200);
    for (std::size_t i = 0; i < split.size(); ++i) {
        split[i] = normal(rng);
        // Column 1 sits near 1e9 with a spread of 1e-3. As the feature column, it must make the
        // fast score of the cut at 0.0 come back marked forced.
        far[i] = 1e9 + 1e-3 * normal(rng);
        y[i] = normal(rng);
    }
    Table t(IssueKind::proxy, {split, far}, y);
    t.table.feature = 1;
    IssueNode node(t.table, t.all_rows());
    const std::size_t all[] = {0, 1};
    ASSERT_TRUE(node.load(all));
    const std::vector<double> cuts{0.0};
    EXPECT_TRUE(node.score_cuts(0, cuts)[0].forced);
}

}  // namespace
