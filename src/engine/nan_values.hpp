// NaN among the values of an Arrow array of floats.
//
// Arrow keeps which values are missing in a validity bitmap beside the values, so a NaN it
// holds is a value of its own, which pandas' isna does not count as missing; the slot of a
// missing value holds whatever its writer left there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

// Whether values[first + i], for some i < count, is NaN and valid: bit first + i of `validity`
// (nullptr: every value valid) is set, the bits laid out as Arrow lays them, least significant
// bit first. Reads a block of values at a time and stops at the first block that holds one.
template <typename Float>
bool any_valid_nan(const Float* values, const std::uint8_t* validity, std::size_t first, std::size_t count);

extern template bool any_valid_nan<float>(const float*, const std::uint8_t*, std::size_t, std::size_t);
extern template bool any_valid_nan<double>(const double*, const std::uint8_t*, std::size_t, std::size_t);

}  // namespace engine
