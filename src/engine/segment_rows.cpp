#include "engine/segment_rows.hpp"

namespace engine {

std::size_t count_rows(std::span<const std::uint8_t> mask) noexcept {
    std::size_t rows = 0;
    for (const std::uint8_t byte : mask) rows += byte != 0;
    return rows;
}

std::vector<std::size_t> mask_rows(std::span<const std::uint8_t> mask) {
    std::vector<std::size_t> rows;
    rows.reserve(count_rows(mask));
    for (std::size_t i = 0; i < mask.size(); ++i)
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
