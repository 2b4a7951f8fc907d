#include "engine/correlation.hpp"

#include <cstdint>

namespace engine {

// The element types the bindings hand over; instantiated once here so that every
// binding translation unit links against the same code.
template double pearson<double, double>(std::span<const double>, std::span<const double>) noexcept;
template double pearson<std::int64_t, std::int64_t>(std::span<const std::int64_t>,
                                                   std::span<const std::int64_t>) noexcept;

}  // namespace engine
