// NumPy's quantiles ("linear" method) of a column of finite values, bit for bit.
//
// numpy.quantile picks, for each level q, the virtual index h = (n - 1) * q among the n sorted
// values s, takes a = s[floor(h)] and b = s[floor(h) + 1] (both s[n - 1] from h >= n - 1 on)
// and interpolates with t = h - floor(h) in one of two forms: a + (b - a) * t for t < 0.5 and
// b - (b - a) * (1 - t) for t >= 0.5. The engine computes exactly that, finding only the
// order statistics it needs instead of sorting.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "engine/column.hpp"

namespace engine {

// The values of `column` that the quantile takes, as doubles in row order, written to the
// front of `out` (at least `column.size` long): the finite values of a float64 column, every
// value of a 64-bit integer column. Returns how many there are, or nothing when the result
// could differ from NumPy's in its bits: an integer beyond 2^53 (a double cannot hold it
// exactly), a negative zero (NumPy's selection decides which zero a rank holds), or another
// element type.
std::optional<std::size_t> quantile_values(const Column& column, std::span<double> out);

// The same for several columns of one length at once (column j into `outs[j]`), reading the
// rows a block at a time, so that the columns of a row-major matrix are read together.
std::vector<std::optional<std::size_t>> quantile_values(std::span<const Column> columns,
                                                        std::span<double* const> outs);

// The quantiles of `values` (finite, at least one; reordered in place) at `levels` (each in
// [0, 1]), as numpy.quantile(values, levels) computes them for a float64 array of levels.
void linear_quantiles(std::span<double> values, std::span<const double> levels, std::span<double> out);

}  // namespace engine
