#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "engine/nan_values.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A validity bitmap with bit i set where `valid[i]`.
std::vector<std::uint8_t> bitmap(const std::vector<bool>& valid) {
    std::vector<std::uint8_t> bits((valid.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < valid.size(); ++i)
        if (valid[i]) bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (1u << (i % 8)));
    return bits;
}

TEST(AnyValidNaN, FindsNaNAmongValidValuesOnly) {
    struct Case {
        const char* what;
        std::vector<double> values;
        std::vector<bool> valid;  // empty: no bitmap
        std::size_t first, count;
        bool expected;
    };
    std::vector<Case> cases = {
        {"no values", {}, {}, 0, 0, false},
        {"numbers", {1, -0.0, std::numeric_limits<double>::infinity()}, {}, 0, 3, false},
        {"a NaN", {1, kNaN, 3}, {}, 0, 3, true},
        {"a negative NaN", {1, -kNaN}, {}, 0, 2, true},
        {"a signalling NaN", {std::numeric_limits<double>::signaling_NaN()}, {}, 0, 1, true},
        {"NaN in the slot of a missing value", {1, kNaN, 3}, {true, false, true}, 0, 3, false},
        {"a valid NaN beside a missing one", {kNaN, 2, kNaN}, {false, true, true}, 0, 3, true},
        // An array that starts inside its buffers: the bitmap is read from bit `first` on.
        {"NaN before the first value", {kNaN, 1, 2}, {}, 1, 2, false},
        {"NaN after the last value", {1, 2, kNaN}, {}, 0, 2, false},
        {"valid at an offset",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, kNaN},
         {true, true, true, true, true, true, true, true, true, true},
         9,
         1,
         true},
        {"missing at an offset",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, kNaN},
         {true, true, true, true, true, true, true, true, true, false},
         9,
         1,
         false},
    };
    // From an offset that is not a whole byte: value by value up to the byte, then eight at a
    // time against each validity byte, then value by value again.
    std::vector<double> long_values(40, 1.0);
    long_values[21] = kNaN;
    std::vector<bool> all_valid(40, true), missing_21 = all_valid;
    missing_21[21] = false;
    cases.push_back({"a NaN past the first byte", long_values, all_valid, 3, 30, true});
    cases.push_back({"a missing NaN past the first byte", long_values, missing_21, 3, 30, false});
    cases.push_back({"a NaN past the last value", long_values, all_valid, 3, 18, false});
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> bits = bitmap(c.valid);
        EXPECT_EQ(
            engine::any_valid_nan(c.values.data(), c.valid.empty() ? nullptr : bits.data(), c.first, c.count),
            c.expected)
            << c.what;
    }
}

TEST(AnyValidNaN, ReadsEveryBlock) {
    // Past several blocks of values, in the last value, and in floats too.
    std::vector<double> values(10'000, 1.5);
    EXPECT_FALSE(engine::any_valid_nan(values.data(), nullptr, 0, values.size()));
    values.back() = kNaN;
    EXPECT_TRUE(engine::any_valid_nan(values.data(), nullptr, 0, values.size()));
    std::vector<bool> valid(values.size(), true);
    valid.back() = false;
    EXPECT_FALSE(engine::any_valid_nan(values.data(), bitmap(valid).data(), 0, values.size()));
    std::vector<float> floats(5'000, 2.0f);
    floats[4'097] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(engine::any_valid_nan(floats.data(), nullptr, 0, floats.size()));
}

}  // namespace
