// Pearson's product-moment correlation over typed buffers.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

namespace engine {

// Pearson's r of two equally long columns, computed the way numpy.corrcoef does:
// deviations from the means (two passes), covariance over the product of the
// standard deviations, clipped to [-1, 1]. Not-a-number propagates; a column of
// zero variance or fewer than two rows gives not-a-number.
template <typename X, typename Y>
double pearson(std::span<const X> x, std::span<const Y> y) noexcept {
    const std::size_t n = x.size();
    if (n < 2 || y.size() != n) return std::numeric_limits<double>::quiet_NaN();
    double sum_x = 0.0, sum_y = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sum_x += static_cast<double>(x[i]);
        sum_y += static_cast<double>(y[i]);
    }
    const double mean_x = sum_x / static_cast<double>(n);
    const double mean_y = sum_y / static_cast<double>(n);
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(x[i]) - mean_x;
        const double dy = static_cast<double>(y[i]) - mean_y;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    const double r = sxy / (std::sqrt(sxx) * std::sqrt(syy));
    if (std::isnan(r)) return r;
    return r > 1.0 ? 1.0 : (r < -1.0 ? -1.0 : r);
}

}  // namespace engine
