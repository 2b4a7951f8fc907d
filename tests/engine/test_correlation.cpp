/*
 * Tests Pearson correlation over engine::Column views that differ in element type, stride,
 * alignment and direction. Results are compared with a long-double two-pass reference. Also tests
 * has_two_distinct, which decides whether a column holds at least two distinct values, and
 * guarded_pearson, which returns 0 where pearson would give NaN. Each column is built through
 * column(), which wraps a vector as a contiguous view. Hand-built Column literals cover
 * interleaved and reversed memory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "engine/correlation.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <typename T>
engine::Column column(const std::vector<T>& values) {
    return engine::Column::of(std::span<const T>(values));
}

// Pearson's r in long double with the textbook two-pass formula: the reference the
// kernel must agree with.
template <typename X, typename Y>
double reference(const std::vector<X>& x, const std::vector<Y>& y) {
    // Callers pass equal lengths of at least two rows. With zero rows this would divide by zero.
    const auto n = static_cast<long double>(x.size());
    long double mx = 0, my = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        mx += static_cast<long double>(x[i]);
        my += static_cast<long double>(y[i]);
    }
    mx /= n;
    my /= n;
    long double sxx = 0, syy = 0, sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const long double dx = static_cast<long double>(x[i]) - mx;
        const long double dy = static_cast<long double>(y[i]) - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    // The ratio is the centred cross sum over the root of the product of the centred square sums.
    // Using the same denominator for both columns keeps the sign of sxy.
    return static_cast<double>(sxy / std::sqrt(sxx * syy));
}

TEST(Pearson, PerfectLinearRelations) {
    const std::vector<double> x{1, 2, 3, 4};
    EXPECT_DOUBLE_EQ(engine::pearson(column(x), column(std::vector<double>{2, 4, 6, 8})), 1.0);
    EXPECT_DOUBLE_EQ(engine::pearson(column(x), column(std::vector<double>{3, 2, 1, 0})), -1.0);
    const std::span<const double> span(x);
    // The explicit template arguments pick the overload that takes typed spans directly instead of
    // Column views.
    EXPECT_DOUBLE_EQ((engine::pearson<double, double>(span, span)), 1.0);
}

TEST(Pearson, UndefinedCasesAreNotANumber) {
    const std::vector<double> varying{1, 2, 3};
    struct Case {
        const char* what;
        std::vector<double> x, y;
    };
    // Each case must give NaN: zero variance, too few rows, a NaN or infinity in the data, or
    // columns of unequal length.
    const std::vector<Case> cases = {
        {"constant column", {5, 5, 5}, varying},
        {"one row", {1}, {2}},
        {"no rows", {}, {}},
        {"a missing value", {1, kNaN, 3}, varying},
        {"an infinity", {1, std::numeric_limits<double>::infinity(), 3}, varying},
        {"different lengths", {1, 2, 3, 4}, varying},
    };
    for (const Case& c : cases) EXPECT_TRUE(std::isnan(engine::pearson(column(c.x), column(c.y)))) << c.what;
}

TEST(Pearson, AgreesWithALongDoubleReferenceAcrossTypesAndSizes) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    for (std::size_t n : {2u, 7u, 8u, 129u, 1000u, 100003u}) {
        std::vector<double> x(n), y(n);
        std::vector<std::int32_t> xi(n);
        std::vector<float> yf(n);
        std::vector<std::uint8_t> flags(n);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = normal(rng);
            y[i] = 0.4 * x[i] + normal(rng);
            // xi holds x scaled by 100 and rounded, so the second check pairs an int32 column with
            // a float column. flags turns y into a 0/1 byte column.
            xi[i] = static_cast<std::int32_t>(std::lround(100 * x[i]));
            yf[i] = static_cast<float>(y[i]);
            flags[i] = y[i] > 0 ? 1 : 0;
        }
        flags[0] = 0;  // never a constant column, however few the rows
        flags[1] = 1;
        // The reference is fed the same converted values (int32, float, uint8), so any gap beyond
        // 1e-13 comes from the kernel's own arithmetic.
        EXPECT_NEAR(engine::pearson(column(x), column(y)), reference(x, y), 1e-13) << n;
        EXPECT_NEAR(engine::pearson(column(xi), column(yf)), reference(xi, yf), 1e-13) << n;
        EXPECT_NEAR(engine::pearson(column(xi), column(flags)), reference(xi, flags), 1e-13) << n;
    }
}

// Means near 1e9 and -4e8 against a spread of about 1 make a one-pass sum-of-products formula lose
// most of its digits. The kernel must still match the centred reference to 1e-12.
TEST(Pearson, StaysAccurateWhenTheMeansDwarfTheSpread) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    std::vector<double> x(50000), y(50000);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = 1e9 + normal(rng);
        y[i] = -4e8 + 0.5 * (x[i] - 1e9) + normal(rng);
    }
    EXPECT_NEAR(engine::pearson(column(x), column(y)), reference(x, y), 1e-12);
}

TEST(Pearson, ReadsStridedUnalignedBooleanColumns) {
    // Two interleaved columns of a row-major matrix, shifted by one byte off alignment.
    const std::vector<double> x{0.5, 1.5, 2.0, 7.0, 3.25};
    const std::vector<bool> y{false, true, false, true, true};
    // Each row takes 9 bytes: a double, then a bool byte. One leading byte pushes every double off
    // 8-byte alignment.
    std::vector<unsigned char> bytes(1 + x.size() * 9);
    for (std::size_t i = 0; i < x.size(); ++i) {
        std::memcpy(&bytes[1 + i * 9], &x[i], sizeof(double));
        bytes[1 + i * 9 + 8] = y[i] ? 1 : 0;
    }
    // A Column is given as first element, element count, byte stride and element type. The bool
    // column starts 8 bytes after the double column and shares its 9-byte stride.
    const engine::Column xs{&bytes[1], x.size(), 9, engine::ElementType::Float64};
    const engine::Column ys{&bytes[9], y.size(), 9, engine::ElementType::Bool};
    const std::vector<double> y_values{0, 1, 0, 1, 1};
    EXPECT_NEAR(engine::pearson(xs, ys), reference(x, y_values), 1e-15);

    // A reversed view: a negative stride from the last element.
    const engine::Column reversed{&x.back(), x.size(), -static_cast<std::ptrdiff_t>(sizeof(double)),
                                  engine::ElementType::Float64};
    const std::vector<double> back(x.rbegin(), x.rend());
    EXPECT_DOUBLE_EQ(engine::pearson(reversed, column(back)), 1.0);
}

TEST(Pearson, WideIntegersAreConvertedNotWrapped) {
    // As doubles, 0, 2^63 and 2^64-1 are almost evenly spaced, so they correlate near 1 with -5,
    // 0, 5. Read as signed 64-bit values they would become 0, a large negative number and -1.
    const std::vector<std::uint64_t> x{0, std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()};
    const std::vector<std::int64_t> y{-5, 0, 5};
    EXPECT_NEAR(engine::pearson(column(x), column(y)), 1.0, 1e-12);
}

TEST(HasTwoDistinct, CountsAsNumpyUniqueDoes) {
    struct Case {
        const char* what;
        std::vector<double> values;
        bool expected;
    };
    // NaNs count as one value among themselves but differ from any number, and -0.0 equals 0.0.
    const std::vector<Case> cases = {
        {"empty", {}, false},
        {"one value", {4}, false},
        {"repeated value", {4, 4, 4}, false},
        {"two values", {4, 4, 5}, true},
        {"all missing values are one value", {kNaN, kNaN}, false},
        {"a missing value and a number", {kNaN, 1}, true},
        {"a number and a missing value", {1, kNaN}, true},
        {"signed zeros are equal", {0.0, -0.0}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(engine::has_two_distinct(column(c.values)), c.expected) << c.what;
    EXPECT_FALSE(engine::has_two_distinct(column(std::vector<std::int8_t>{-3, -3})));
    const bool flags[] = {true, false};
    EXPECT_TRUE(engine::has_two_distinct(engine::Column::of(std::span<const bool>(flags))));
    // Neighbouring 64-bit integers are told apart even where doubles would merge them.
    EXPECT_TRUE(engine::has_two_distinct(
        column(std::vector<std::int64_t>{std::int64_t{1} << 60, (std::int64_t{1} << 60) + 1})));
}

// Constant columns on either side, a NaN, and empty input all give exactly 0.0. A defined
// correlation passes through unchanged.
TEST(GuardedPearson, GivesZeroInsteadOfNotANumber) {
    const std::vector<double> varying{1, 2, 3};
    EXPECT_EQ(engine::guarded_pearson(column(std::vector<double>{2, 2, 2}), column(varying)), 0.0);
    EXPECT_EQ(engine::guarded_pearson(column(varying), column(std::vector<double>{2, 2, 2})), 0.0);
    EXPECT_EQ(engine::guarded_pearson(column(std::vector<double>{1, kNaN, 3}), column(varying)), 0.0);
    EXPECT_EQ(engine::guarded_pearson(column(std::vector<double>{}), column(std::vector<double>{})), 0.0);
    EXPECT_DOUBLE_EQ(engine::guarded_pearson(column(varying), column(std::vector<double>{3, 2, 1})), -1.0);
}

}  // namespace
