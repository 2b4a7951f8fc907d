#include "engine/segment_rows.hpp"

namespace engine {

std::size_t count_rows(std::span<const std::uint8_t> mask) noexcept {
    std::size_t rows = 0;
    for (const std::uint8_t byte : mask) rows += byte != 0;
    return rows;
}

std::vector<std::size_t> mask_rows(std::span<const std::uint8_t> mask) {
    // Without branches: every position is written, and the next one overwrites it unless its
    // byte is set (hence the one spare slot at the end).
    const std::size_t count = count_rows(mask);
    std::vector<std::size_t> rows(count + 1);
    std::size_t k = 0;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        rows[k] = i;
        k += mask[i] != 0;
    }
    rows.pop_back();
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
