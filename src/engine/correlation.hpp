// Pearson's product-moment correlation over typed buffers.
#pragma once

#include <span>
#include <vector>

#include "engine/column.hpp"

namespace engine {

// Pearson's r of two equally long columns, bit for bit numpy.corrcoef's off-diagonal entry:
// every value taken as a double, pairwise-summed means, co-moments of the deviations as its
// matrix product sums them, scaled by 1 / (n - 1), the covariance divided by each standard
// deviation in turn, clipped to [-1, 1]. A not-a-number among the values, a column of zero
// variance, fewer than two rows or columns of different lengths give not-a-number.
double pearson(const Column& x, const Column& y) noexcept;

template <typename X, typename Y>
double pearson(std::span<const X> x, std::span<const Y> y) noexcept {
    return pearson(Column::of(x), Column::of(y));
}

// NumPy's sum of the column's values taken as doubles, with NumPy's pairwise summation
// (what numpy.sum, and numpy.mean before its division, give for a float64 array).
double numpy_sum(const Column& column) noexcept;

// Whether the column holds at least two distinct values, counted as numpy.unique counts
// them: all not-a-numbers are one value, and -0.0 equals 0.0.
bool has_two_distinct(const Column& column) noexcept;

// The coefficient with the guards the analysis relies on: 0.0 when either column has
// fewer than two distinct values or when r is not a number, else r. The columns must be
// equally long.
double guarded_pearson(const Column& x, const Column& y) noexcept;

// out[i] = the column's element at rows[i], as a double.
void to_doubles(const Column& column, std::span<const std::size_t> rows, std::span<double> out) noexcept;

// The column's elements at `rows`, in that order and of the same type, copied into
// `storage`; the result views `storage`.
Column gather(const Column& column, std::span<const std::size_t> rows, std::vector<unsigned char>& storage);

}  // namespace engine
