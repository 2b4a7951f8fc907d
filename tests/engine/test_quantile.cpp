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
