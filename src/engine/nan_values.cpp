#include "engine/nan_values.hpp"

#include <algorithm>
#include <cmath>

namespace engine {

namespace {

// Values read before the scan looks whether it found one: a block of validity bytes.
constexpr std::size_t kBlockBytes = 512;

bool valid(const std::uint8_t* validity, std::size_t at) {
    return validity == nullptr || ((validity[at >> 3] >> (at & 7)) & 1) != 0;
}

// The NaN among values[0, 8): bit b set where values[b] is NaN, as Arrow lays out validity.
template <typename Float>
unsigned nan_bits(const Float* values) {
    unsigned bits = 0;
    for (unsigned b = 0; b < 8; ++b) bits |= static_cast<unsigned>(std::isnan(values[b])) << b;
    return bits;
}

}  // namespace

template <typename Float>
bool any_valid_nan(const Float* values, const std::uint8_t* validity, std::size_t first, std::size_t count) {
    std::size_t i = 0;
    // Up to a whole validity byte, value by value.
    for (; i < count && (first + i) % 8 != 0; ++i)
        if (std::isnan(values[first + i]) && valid(validity, first + i)) return true;
    // Then eight values against each validity byte, without a branch: the slot of a missing
    // value often holds NaN (pandas leaves its NaN there), so NaN alone decides nothing.
    while (count - i >= 8) {
        const std::size_t bytes = std::min(kBlockBytes, (count - i) / 8);
        const Float* block = values + first + i;
        const std::uint8_t* bits = validity == nullptr ? nullptr : validity + (first + i) / 8;
        unsigned found = 0;
        for (std::size_t k = 0; k < bytes; ++k) found |= nan_bits(block + 8 * k) & (bits ? bits[k] : 0xffu);
        if (found != 0) return true;
        i += 8 * bytes;
    }
    for (; i < count; ++i)
        if (std::isnan(values[first + i]) && valid(validity, first + i)) return true;
    return false;
}

template bool any_valid_nan<float>(const float*, const std::uint8_t*, std::size_t, std::size_t);
template bool any_valid_nan<double>(const double*, const std::uint8_t*, std::size_t, std::size_t);

}  // namespace engine
