// Counting the distinct values of a column.
#pragma once

#include <cstddef>

#include "engine/column.hpp"

namespace engine {

// The number of distinct values in the column, counted as pandas' and NumPy's unique
// count them (all not-a-numbers are one value, -0.0 equals 0.0), but at most `cap`: the
// count stops as soon as it reaches `cap`, so a column of many values costs little when
// only "fewer than cap?" matters.
std::size_t count_distinct(const Column& column, std::size_t cap);

}  // namespace engine
