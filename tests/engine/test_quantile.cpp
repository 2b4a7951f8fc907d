/*
 * Checks engine::quantile_values and engine::linear_quantiles. quantile_values copies a column's
 * values into doubles and returns how many it kept, or a result that tests false when the column
 * can't be used. linear_quantiles interpolates between sorted values at each requested level.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "engine/quantile.hpp"

namespace {

template <typename T>
engine::Column column_of(const std::vector<T>& values) {
    return engine::Column::of(std::span<const T>(values));
}

// NaN and both infinities are dropped while the rest keep their order (3, 1, 2). A negative zero
// makes the whole column unusable. int64 values are taken up to 2^53 but not 2^53 + 1, and an
// int32 column is refused.
TEST(QuantileValues, TakesWhatADoubleHoldsExactly) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> out(6);
    const std::vector<double> floats = {3, std::nan(""), -inf, 1, inf, 2};
    ASSERT_EQ(engine::quantile_values(column_of(floats), out), 3u);
    EXPECT_EQ((std::vector<double>(out.begin(), out.begin() + 3)), (std::vector<double>{3, 1, 2}));
    EXPECT_FALSE(engine::quantile_values(column_of(std::vector<double>{1, -0.0}), out));

    EXPECT_EQ(engine::quantile_values(column_of(std::vector<std::int64_t>{-5, 9007199254740992}), out), 2u);
    EXPECT_FALSE(engine::quantile_values(column_of(std::vector<std::int64_t>{9007199254740993}), out));
    EXPECT_FALSE(engine::quantile_values(column_of(std::vector<std::int32_t>{1, 2}), out));
}

TEST(QuantileValues, GathersSeveralColumnsOfAMatrixIndependently) {
    // A row-major matrix of 1500 rows (several blocks): a float column with missing values, an
    // integer column that turns unusable in its last row, and a float column with a negative zero.
    constexpr std::size_t kRows = 1500;
    struct Row {
        double a;
        std::int64_t b;
        double c;
    };
    std::vector<Row> rows(kRows);
    for (std::size_t i = 0; i < kRows; ++i)
        rows[i] = {i % 10 == 0 ? std::nan("") : static_cast<double>(i), static_cast<std::int64_t>(i), 1.0};
    rows.back().b = std::int64_t{1} << 60;
    rows[7].c = -0.0;
    const auto stride = static_cast<std::ptrdiff_t>(sizeof(Row));
    const std::vector<engine::Column> columns = {
        {&rows[0].a, kRows, stride, engine::ElementType::Float64},
        {&rows[0].b, kRows, stride, engine::ElementType::Int64},
        {&rows[0].c, kRows, stride, engine::ElementType::Float64},
    };
    std::vector<std::vector<double>> outs(3, std::vector<double>(kRows));
    const std::vector<double*> targets = {outs[0].data(), outs[1].data(), outs[2].data()};
    const auto kept = engine::quantile_values(columns, targets);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], kRows - kRows / 10);
    EXPECT_EQ(outs[0][0], 1.0);
    EXPECT_EQ(outs[0][kept[0].value() - 1], static_cast<double>(kRows - 1));
    EXPECT_FALSE(kept[1]);
    EXPECT_FALSE(kept[2]);
}

// The values are 0 to 10, so level q sits at h = 10q in sorted order. For 0.55, h = 5.5 lies
// halfway from 5 to 6, and 6 - 1 × (1 - 0.5) = 5.5. A single value is returned for every level.
TEST(LinearQuantiles, InterpolatesBetweenOrderStatistics) {
    std::vector<double> values = {10, 0, 9, 1, 8, 2, 7, 3, 6, 4, 5};  // 0..10 shuffled
    const std::vector<double> levels = {0, 0.05, 0.5, 0.55, 0.9, 1};
    std::vector<double> out(levels.size());
    engine::linear_quantiles(values, levels, out);
    // h = 10 q: 0, 0.5, 5, 5.5, 9, 10; the second form b - (b - a)(1 - t) from t = 0.5 on.
    EXPECT_EQ(out, (std::vector<double>{0, 1 - 1 * (1 - 0.5), 5, 6 - 1 * (1 - (5.5 - 5)), 9, 10}));

    std::vector<double> one = {4};
    engine::linear_quantiles(one, levels, out);
    EXPECT_EQ(out, std::vector<double>(levels.size(), 4));
}

}  // namespace
