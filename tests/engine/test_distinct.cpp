/*
 * Tests count_distinct, which counts a column's distinct values up to a cap. All NaNs count as one
 * value and the two signed zeros as one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "engine/distinct.hpp"

namespace {

template <typename T>
engine::Column column(const std::vector<T>& values) {
    return engine::Column::of(std::span<const T>(values));
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CountDistinct, CountsAsUniqueDoes) {
    struct Case {
        const char* what;
        std::vector<double> values;
        std::size_t expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 0},
        {"repeats", {2, 2, 3, 2, 3}, 2},
        {"missing values count once", {kNaN, 1, kNaN, kNaN}, 2},
        {"only missing values", {kNaN, kNaN}, 1},
        {"signed zeros are one value", {0.0, -0.0, 0.0}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine::count_distinct(column(c.values), 100), c.expected) << c.what;
    EXPECT_EQ(engine::count_distinct(column(std::vector<std::uint8_t>{7, 7, 0, 255}), 100), 3u);
    EXPECT_EQ(engine::count_distinct(column(std::vector<float>{1.5f, 1.5f}), 100), 1u);
}

// The result never exceeds the cap. 100000 distinct integers capped at 10 give 10, a cap of 0
// gives 0, and {1, NaN, 2} capped at 2 gives 2. A count equal to the cap is reported as is.
TEST(CountDistinct, StopsAtTheCap) {
    std::vector<std::int64_t> many(100000);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::int64_t>(i);
    EXPECT_EQ(engine::count_distinct(column(many), 10), 10u);
    EXPECT_EQ(engine::count_distinct(column(many), 0), 0u);
    EXPECT_EQ(engine::count_distinct(column(std::vector<double>{1, kNaN, 2}), 2), 2u);
    EXPECT_EQ(engine::count_distinct(column(std::vector<double>{1, 2, 3}), 3), 3u);
}

}  // namespace
