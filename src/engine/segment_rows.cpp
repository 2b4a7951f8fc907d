#include "engine/segment_rows.hpp"

#include <bit>
#include <cstring>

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

}  // namespace engine
