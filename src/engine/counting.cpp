#include "engine/counting.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace engine {

namespace {

// Rows per block: the masks and the converted values of a block stay in the first-level
// cache while the conjunctions are summed.
constexpr std::size_t kBlock = 2048;

// Doubles hold every integer up to this magnitude exactly.
constexpr double kExactDoubleLimit = 9007199254740992.0;  // 2^53

// A block of a column is read as a plain array of this type: booleans as bytes holding 0 or
// 1, so a boolean column serves as a mask as it is.
template <typename T>
using Stored = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;

// Call `f.template operator()<S>()` with the type a block of a `type` column is read as.
template <typename F>
decltype(auto) visit_stored(ElementType type, F&& f) {
    return visit(type, [&]<typename T>() -> decltype(auto) { return f.template operator()<Stored<T>>(); });
}

// Room for one block of any element type. The storage is raw bytes, in which the elements
// of the type a predicate reads it as come to exist when they are written, so no value is
// ever accessed as a type it was not written as.
class Block {
public:
    template <typename S>
    S* as() {
        static_assert(sizeof(S) <= kElementBytes && alignof(S) <= alignof(std::max_align_t));
        if (!bytes_) bytes_ = std::make_unique<std::byte[]>(kBlock * kElementBytes);
        return std::launder(reinterpret_cast<S*>(bytes_.get()));
    }

private:
    // The size of the largest element a block holds.
    static constexpr std::size_t kElementBytes = sizeof(double);
    std::unique_ptr<std::byte[]> bytes_;
};

// Whether every byte is 0 or 1. NumPy takes any non-zero byte of a boolean as true, and a
// view of other bytes as booleans holds such values.
bool zero_or_one(const std::uint8_t* bytes, std::size_t len) {
    // Thirty-two bytes at a time in four words: a bit above the lowest of any byte marks a
    // value other than 0 or 1.
    std::array<std::uint64_t, 4> any{};
    std::size_t i = 0;
    for (; i + 32 <= len; i += 32) {
        std::array<std::uint64_t, 4> words;
        std::memcpy(words.data(), bytes + i, 32);
        for (std::size_t k = 0; k < 4; ++k) any[k] |= words[k];
    }
    std::uint64_t all = any[0] | any[1] | any[2] | any[3];
    for (; i < len; ++i) all |= bytes[i];
    return (all & 0xFEFEFEFEFEFEFEFEull) == 0;
}

// Rows [start, start + len) of the column as a plain array: the column's own memory when
// it is one (contiguous and aligned, as NumPy arrays mostly are, and booleans stored as 0
// or 1), else a copy in `buffer`.
template <typename S>
const S* rows_of(const Column& column, std::size_t start, std::size_t len, Block& buffer) {
    if (column.contiguous() && reinterpret_cast<std::uintptr_t>(column.data) % alignof(S) == 0) {
        const S* rows = static_cast<const S*>(column.data) + start;
        if constexpr (std::is_same_v<S, std::uint8_t>) {
            if (column.type != ElementType::Bool || zero_or_one(rows, len)) return rows;
        } else {
            return rows;
        }
    }
    S* out = buffer.as<S>();
    if (column.type == ElementType::Bool) {
        for (std::size_t i = 0; i < len; ++i) out[i] = element<bool>(column, start + i);
    } else {
        for (std::size_t i = 0; i < len; ++i) out[i] = element<S>(column, start + i);
    }
    return out;
}

template <typename T>
void equal_to(const T* x, T value, std::size_t len, std::uint8_t* out) {
    for (std::size_t i = 0; i < len; ++i) out[i] = x[i] == value;
}

template <typename T, typename U>
void equal_pairwise(const T* x, const U* y, std::size_t len, std::uint8_t* out) {
    for (std::size_t i = 0; i < len; ++i) {
        if constexpr (std::is_integral_v<T> && std::is_integral_v<U>)
            out[i] = std::cmp_equal(x[i], y[i]);
        else
            out[i] = x[i] == y[i];
    }
}

template <typename To, typename From>
void convert(const From* x, std::size_t len, To* out) {
    for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<To>(x[i]);
}

// Scratch space for one predicate's block: its mask, two converted columns and, for columns
// that are not plain arrays, copies of their rows. A predicate always converts its columns
// to the same types, so each block holds elements of one type.
struct Scratch {
    std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(kBlock);
    Block first;
    Block second;
    Block a;
    Block b;
};

void equal_int_block(const Predicate& p, std::size_t start, std::size_t len, std::uint8_t* out,
                     Scratch& scratch) {
    visit_stored(p.a.type, [&]<typename T>() {
        if constexpr (std::is_integral_v<T>) {
            const IntValue& v = p.int_value;
            bool fits;
            T value{};
            if constexpr (std::is_signed_v<T>) {
                fits = v.fits_signed && std::in_range<T>(v.as_signed);
                if (fits) value = static_cast<T>(v.as_signed);
            } else {
                fits = v.fits_unsigned && std::in_range<T>(v.as_unsigned);
                if (fits) value = static_cast<T>(v.as_unsigned);
            }
            if (fits)
                equal_to(rows_of<T>(p.a, start, len, scratch.a), value, len, out);
            else
                std::memset(out, 0, len);
        } else {
            throw std::logic_error("exact integer comparison of a floating-point column");
        }
    });
}

void equal_float_block(const Predicate& p, std::size_t start, std::size_t len, std::uint8_t* out,
                       Scratch& scratch) {
    const double v = p.float_value;
    visit_stored(p.a.type, [&]<typename T>() {
        const T* x = rows_of<T>(p.a, start, len, scratch.a);
        if constexpr (std::is_same_v<T, double>) {
            equal_to(x, v, len, out);
        } else if constexpr (std::is_same_v<T, float>) {
            // A float column widened to double holds only values a float can hold.
            const auto narrowed = static_cast<float>(v);
            if (static_cast<double>(narrowed) == v)
                equal_to(x, narrowed, len, out);
            else
                std::memset(out, 0, len);
        } else {
            // Whole numbers within the type's range compare as integers; beyond 2^53 a
            // 64-bit integer rounds on its way to double, so several may equal `v`.
            if (sizeof(T) == 8 && std::fabs(v) >= kExactDoubleLimit) {
                for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<double>(x[i]) == v;
            } else if (std::trunc(v) == v && v >= static_cast<double>(std::numeric_limits<T>::min()) &&
                       v <= static_cast<double>(std::numeric_limits<T>::max())) {
                equal_to(x, static_cast<T>(v), len, out);
            } else {
                std::memset(out, 0, len);
            }
        }
    });
}

void equal_columns_block(const Predicate& p, std::size_t start, std::size_t len, std::uint8_t* out,
                         Scratch& scratch) {
    const ElementType da = p.a.type;
    const ElementType db = p.b.type;
    if (da == db) {
        visit_stored(da, [&]<typename T>() {
            const T* a = rows_of<T>(p.a, start, len, scratch.a);
            const T* b = rows_of<T>(p.b, start, len, scratch.b);
            equal_pairwise(a, b, len, out);
        });
        return;
    }
    if (is_integral(da) && is_integral(db)) {
        // Mixed widths and signs: widen each side to 64 bits of its own signedness and
        // compare the values exactly.
        const auto widen = [&](const Column& column, Block& gathered, auto* signed_out,
                               auto* unsigned_out) -> const void* {
            return visit_stored(column.type, [&]<typename T>() -> const void* {
                if constexpr (!std::is_integral_v<T>) {
                    throw std::logic_error("integer widening of a floating-point column");
                } else if constexpr (std::is_signed_v<T>) {
                    convert(rows_of<T>(column, start, len, gathered), len, signed_out);
                    return signed_out;
                } else {
                    convert(rows_of<T>(column, start, len, gathered), len, unsigned_out);
                    return unsigned_out;
                }
            });
        };
        const void* a =
            widen(p.a, scratch.a, scratch.first.as<std::int64_t>(), scratch.first.as<std::uint64_t>());
        const void* b =
            widen(p.b, scratch.b, scratch.second.as<std::int64_t>(), scratch.second.as<std::uint64_t>());
        const bool sa = is_signed_integral(da);
        const bool sb = is_signed_integral(db);
        if (sa && sb)
            equal_pairwise(static_cast<const std::int64_t*>(a), static_cast<const std::int64_t*>(b), len,
                           out);
        else if (sa)
            equal_pairwise(static_cast<const std::int64_t*>(a), static_cast<const std::uint64_t*>(b), len,
                           out);
        else if (sb)
            equal_pairwise(static_cast<const std::uint64_t*>(a), static_cast<const std::int64_t*>(b), len,
                           out);
        else
            equal_pairwise(static_cast<const std::uint64_t*>(a), static_cast<const std::uint64_t*>(b), len,
                           out);
        return;
    }
    // A floating-point side: both compare as doubles. Every type whose common type with
    // a float is float32 widens to double exactly, so this matches NumPy's float32 compare.
    const auto to_double = [&](const Column& column, Block& gathered, double* dst) {
        visit_stored(column.type,
                     [&]<typename T>() { convert(rows_of<T>(column, start, len, gathered), len, dst); });
    };
    double* first = scratch.first.as<double>();
    double* second = scratch.second.as<double>();
    to_double(p.a, scratch.a, first);
    to_double(p.b, scratch.b, second);
    equal_pairwise(first, second, len, out);
}

// The predicate's mask for rows [start, start + len): for a given mask, its own rows
// (a pointer into the column itself where it is a plain array), else the scratch mask.
const std::uint8_t* evaluate_block(const Predicate& p, std::size_t start, std::size_t len, Scratch& scratch) {
    std::uint8_t* out = scratch.mask.data();
    switch (p.kind) {
        case Predicate::Kind::Mask:
            return rows_of<std::uint8_t>(p.a, start, len, scratch.a);
        case Predicate::Kind::EqualInt:
            equal_int_block(p, start, len, out, scratch);
            break;
        case Predicate::Kind::EqualFloat:
            equal_float_block(p, start, len, out, scratch);
            break;
        case Predicate::Kind::EqualColumns:
            equal_columns_block(p, start, len, out, scratch);
            break;
    }
    return out;
}

// Masks hold 0 or 1, so a conjunction is the bitwise and of its masks.
std::uint64_t count_block(const std::array<const std::uint8_t*, Conjunction::kMaxTerms>& masks,
                          std::uint8_t terms, std::size_t len) {
    std::uint32_t sum = 0;
    switch (terms) {
        case 0:
            return len;
        case 1:
            for (std::size_t i = 0; i < len; ++i) sum += masks[0][i];
            break;
        case 2:
            for (std::size_t i = 0; i < len; ++i) sum += masks[0][i] & masks[1][i];
            break;
        default:
            for (std::size_t i = 0; i < len; ++i) sum += masks[0][i] & masks[1][i] & masks[2][i];
            break;
    }
    return sum;
}

}  // namespace

IntValue int_value(std::int64_t v) noexcept {
    return {true, v >= 0, v, v >= 0 ? static_cast<std::uint64_t>(v) : 0};
}

IntValue uint_value(std::uint64_t v) noexcept {
    const bool small = std::in_range<std::int64_t>(v);
    return {small, true, small ? static_cast<std::int64_t>(v) : 0, v};
}

IntValue int_value_out_of_range() noexcept { return {}; }

namespace {

Predicate predicate_of(Predicate::Kind kind, Column a) noexcept {
    Predicate p;
    p.kind = kind;
    p.a = a;
    return p;
}

}  // namespace

Predicate Predicate::mask(Column m) noexcept { return predicate_of(Kind::Mask, m); }

Predicate Predicate::equal_int(Column a, IntValue v) noexcept {
    Predicate p = predicate_of(Kind::EqualInt, a);
    p.int_value = v;
    return p;
}

Predicate Predicate::equal_float(Column a, double v) noexcept {
    Predicate p = predicate_of(Kind::EqualFloat, a);
    p.float_value = v;
    return p;
}

Predicate Predicate::equal_columns(Column a, Column b) noexcept {
    Predicate p = predicate_of(Kind::EqualColumns, a);
    p.b = b;
    return p;
}

Conjunction::Conjunction(std::initializer_list<std::uint8_t> predicates) {
    if (predicates.size() > kMaxTerms) throw std::invalid_argument("too many terms in a conjunction");
    for (std::uint8_t index : predicates) terms[size++] = index;
}

std::vector<std::uint64_t> count_rows(std::span<const Predicate> predicates,
                                      std::span<const Conjunction> conjunctions, std::size_t rows) {
    std::vector<bool> used(predicates.size(), false);
    for (const Conjunction& c : conjunctions)
        for (std::uint8_t t = 0; t < c.size; ++t) {
            if (c.terms[t] >= predicates.size()) throw std::out_of_range("conjunction names no predicate");
            used[c.terms[t]] = true;
        }

    std::vector<Scratch> scratch(predicates.size());
    std::vector<const std::uint8_t*> masks(predicates.size(), nullptr);
    std::vector<std::uint64_t> counts(conjunctions.size(), 0);
    for (std::size_t start = 0; start < rows; start += kBlock) {
        const std::size_t len = std::min(kBlock, rows - start);
        for (std::size_t k = 0; k < predicates.size(); ++k)
            if (used[k]) masks[k] = evaluate_block(predicates[k], start, len, scratch[k]);
        for (std::size_t c = 0; c < conjunctions.size(); ++c) {
            const Conjunction& conj = conjunctions[c];
            std::array<const std::uint8_t*, Conjunction::kMaxTerms> terms{};
            for (std::uint8_t t = 0; t < conj.size; ++t) terms[t] = masks[conj.terms[t]];
            counts[c] += count_block(terms, conj.size, len);
        }
    }
    return counts;
}

void evaluate(const Predicate& predicate, std::span<std::uint8_t> out) {
    Scratch scratch;
    for (std::size_t start = 0; start < out.size(); start += kBlock) {
        const std::size_t len = std::min(kBlock, out.size() - start);
        const std::uint8_t* mask = evaluate_block(predicate, start, len, scratch);
        std::memcpy(out.data() + start, mask, len);
    }
}

}  // namespace engine
