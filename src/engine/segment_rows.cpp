#include "engine/segment_rows.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_set>

namespace engine {

std::size_t count_rows(std::span<const std::uint8_t> mask) noexcept {
    std::size_t rows = 0;
    for (const std::uint8_t byte : mask) rows += byte != 0;
    return rows;
}

std::vector<std::size_t> mask_rows(std::span<const std::uint8_t> mask) {
    // Eight bytes at a time: a word of unset rows is passed over at once, and in any other
    // word each set byte is found by its lowest set bit.
    std::vector<std::size_t> rows;
    rows.reserve(count_rows(mask));
    const std::size_t n = mask.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, mask.data() + i, sizeof word);
        while (word != 0) {
            // The byte at the lowest address first, whatever the machine's byte order.
            constexpr bool little = std::endian::native == std::endian::little;
            const int byte = (little ? std::countr_zero(word) : std::countl_zero(word)) / 8;
            rows.push_back(i + static_cast<std::size_t>(byte));
            word &= ~(std::uint64_t{0xFF} << (little ? 8 * byte : 56 - 8 * byte));
        }
    }
    for (; i < n; ++i)
        if (mask[i] != 0) rows.push_back(i);
    return rows;
}

std::size_t and_rows(std::span<const std::uint8_t> parent, std::span<const std::uint8_t> other,
                     std::span<std::uint8_t> out) noexcept {
    std::size_t rows = 0;
    for (std::size_t i = 0; i < parent.size(); ++i) {
        const bool in = parent[i] != 0 && other[i] != 0;
        out[i] = static_cast<std::uint8_t>(in);
        rows += in;
    }
    return rows;
}

std::optional<std::vector<std::int64_t>> whole_values(const Column& column, std::size_t limit) {
    std::unordered_set<std::int64_t> seen;
    const auto add = [&](std::int64_t v) { return seen.insert(v).second && seen.size() > limit; };
    if (column.type == ElementType::Int64) {
        for (std::size_t i = 0; i < column.size; ++i)
            if (add(element<std::int64_t>(column, i))) return std::nullopt;
    } else if (column.type == ElementType::Float64) {
        // 2^63: the doubles below it in magnitude convert to int64 exactly.
        constexpr double kInt64Bound = 9223372036854775808.0;
        for (std::size_t i = 0; i < column.size; ++i) {
            const double v = element<double>(column, i);
            if (!(std::fabs(v) < kInt64Bound) || v != std::floor(v)) continue;
            if (add(static_cast<std::int64_t>(v))) return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    std::vector<std::int64_t> out(seen.begin(), seen.end());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace engine
