#include "engine/nan_values.hpp"

#include <algorithm>
#include <cmath>

namespace engine {

namespace {

constexpr std::size_t kBlock = 4096;

bool valid(const std::uint8_t* validity, std::size_t at) {
    return validity == nullptr || ((validity[at >> 3] >> (at & 7)) & 1) != 0;
}

}  // namespace

template <typename Float>
bool any_valid_nan(const Float* values, const std::uint8_t* validity, std::size_t first, std::size_t count) {
    const Float* block = values + first;
    for (std::size_t start = 0; start < count; start += kBlock) {
        const std::size_t end = std::min(count, start + kBlock);
        // A loop without a branch, which the compiler runs over several values at once; the
        // bitmap is read only for a block that holds a NaN.
        bool nan = false;
        for (std::size_t i = start; i < end; ++i) nan |= std::isnan(block[i]);
        if (!nan) continue;
        for (std::size_t i = start; i < end; ++i)
            if (std::isnan(block[i]) && valid(validity, first + i)) return true;
    }
    return false;
}

template bool any_valid_nan<float>(const float*, const std::uint8_t*, std::size_t, std::size_t);
template bool any_valid_nan<double>(const double*, const std::uint8_t*, std::size_t, std::size_t);

}  // namespace engine
