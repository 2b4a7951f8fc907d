// Row counting over typed columns: per-row equality tests combined into counts.
//
// The fairness rates are ratios of counts such as "rows whose prediction equals the label
// and whose label is the favourable value, among the privileged rows". Each equality test
// is a predicate; a count is the number of rows where a conjunction of predicates holds.
// All requested counts come out of one pass over the rows: the predicates are evaluated a
// block of rows at a time into byte masks that stay in cache, and every conjunction is
// summed over the block before the next one is read.
//
// Equality follows NumPy's rules, which the caller settles before it builds a predicate:
// integers and booleans compare by exact value whatever their widths and signs, and a
// comparison that involves a floating-point value happens in the common floating type, so
// not-a-number equals nothing and a 64-bit integer is rounded to double first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/column.hpp"

namespace engine {

// A value that integer columns compare with exactly. A Python integer can lie outside
// both 64-bit ranges; it then fits neither and equals no element.
struct IntValue {
    bool fits_signed = false;
    bool fits_unsigned = false;
    std::int64_t as_signed = 0;
    std::uint64_t as_unsigned = 0;
};

IntValue int_value(std::int64_t v) noexcept;
IntValue uint_value(std::uint64_t v) noexcept;
IntValue int_value_out_of_range() noexcept;

// One per-row truth value.
struct Predicate {
    enum class Kind : std::uint8_t {
        Mask,          // `a` is a Bool column holding the answer
        EqualInt,      // a[i] == int_value, exactly; `a` is integral
        EqualFloat,    // double(a[i]) == float_value
        EqualColumns,  // a[i] == b[i]: exactly when both are integral, else as doubles
    };
    Kind kind = Kind::Mask;
    Column a;
    Column b;
    IntValue int_value;
    double float_value = 0.0;

    static Predicate mask(Column m) noexcept;
    static Predicate equal_int(Column a, IntValue v) noexcept;
    static Predicate equal_float(Column a, double v) noexcept;
    static Predicate equal_columns(Column a, Column b) noexcept;
};

// The rows where every listed predicate holds; no predicate means every row.
struct Conjunction {
    static constexpr std::size_t kMaxTerms = 3;
    std::array<std::uint8_t, kMaxTerms> terms{};
    std::uint8_t size = 0;

    Conjunction() = default;
    Conjunction(std::initializer_list<std::uint8_t> predicates);
};

// For each conjunction, the number of rows among the first `rows` where it holds. Every
// predicate's columns must hold at least `rows` elements; predicates that no conjunction
// names are not evaluated.
std::vector<std::uint64_t> count_rows(std::span<const Predicate> predicates,
                                      std::span<const Conjunction> conjunctions, std::size_t rows);

// The predicate's value for every one of the first `out.size()` rows, as 0 or 1.
void evaluate(const Predicate& predicate, std::span<std::uint8_t> out);

}  // namespace engine
