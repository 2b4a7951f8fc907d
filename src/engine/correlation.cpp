#include "engine/correlation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace engine {

namespace {

// Leaves of the pairwise summation hold at most this many values; like NumPy's own
// summation, the rounding error then grows with log(n) rather than with n.
constexpr std::size_t kBlock = 128;
constexpr std::size_t kLanes = 8;

void load(const Column& column, std::size_t begin, std::size_t n, double* out) noexcept {
    visit(column.type, [&]<typename T>() {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(element<T>(column, begin + i));
    });
}

// NumPy's summation of at most kBlock values: eight running sums combined in a tree.
double block_sum(const double* v, std::size_t n) noexcept {
    if (n < kLanes) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += v[i];
        return sum;
    }
    std::array<double, kLanes> lanes{};
    std::copy_n(v, kLanes, lanes.begin());
    std::size_t i = kLanes;
    for (; i + kLanes <= n; i += kLanes)
        for (std::size_t j = 0; j < kLanes; ++j) lanes[j] += v[i + j];
    double sum =
        ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    for (; i < n; ++i) sum += v[i];
    return sum;
}

template <std::size_t K>
using Sums = std::array<double, K>;

// Sum the per-block results of `leaf` over [begin, begin + n) by halving the range until
// a block is left, splitting on multiples of the lane count as NumPy does.
template <std::size_t K, typename Leaf>
Sums<K> pairwise(std::size_t begin, std::size_t n, const Leaf& leaf) noexcept {
    if (n <= kBlock) return leaf(begin, n);
    std::size_t half = n / 2;
    half -= half % kLanes;
    Sums<K> left = pairwise<K>(begin, half, leaf);
    const Sums<K> right = pairwise<K>(begin + half, n - half, leaf);
    for (std::size_t k = 0; k < K; ++k) left[k] += right[k];
    return left;
}

// numpy.cov takes the co-moments as one matrix product of the deviations with themselves,
// which OpenBLAS computes (dsyrk) as one running fused multiply-add per entry over the
// rows, in consecutive blocks whose partial sums are added to the result in turn. A block
// holds kDotBlock rows (the depth of its double-precision kernels for the x86-64 cores NumPy
// is built for); a remainder of less than two blocks is cut into two halves.
constexpr std::size_t kDotBlock = 384;

std::size_t dot_block(std::size_t remaining) noexcept {
    if (remaining >= 2 * kDotBlock) return kDotBlock;
    if (remaining > kDotBlock) return (remaining + 1) / 2;
    return remaining;
}

// acc += (x - mean_x)^2, (y - mean_y)^2 and (x - mean_x)(y - mean_y), each product fused
// with its addition; built for processors with and without fused multiply-add.
[[gnu::target_clones("fma", "default")]] void fused_moments(const double* x, const double* y, std::size_t n,
                                                            double mean_x, double mean_y,
                                                            Sums<3>& acc) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = x[i] - mean_x;
        const double dy = y[i] - mean_y;
        acc[0] = std::fma(dx, dx, acc[0]);
        acc[1] = std::fma(dy, dy, acc[1]);
        acc[2] = std::fma(dx, dy, acc[2]);
    }
}

// The co-moments xx, yy and xy of the deviations from the means, as numpy.cov sums them.
Sums<3> co_moments(const Column& x, const Column& y, double mean_x, double mean_y) noexcept {
    Sums<3> total{};
    for (std::size_t begin = 0; begin < x.size;) {
        const std::size_t end = begin + dot_block(x.size - begin);
        Sums<3> acc{};
        for (std::size_t i = begin; i < end; i += kBlock) {
            const std::size_t m = std::min(kBlock, end - i);
            std::array<double, kBlock> bx, by;
            load(x, i, m, bx.data());
            load(y, i, m, by.data());
            fused_moments(bx.data(), by.data(), m, mean_x, mean_y, acc);
        }
        for (std::size_t k = 0; k < 3; ++k) total[k] += acc[k];
        begin = end;
    }
    return total;
}

}  // namespace

double pearson(const Column& x, const Column& y) noexcept {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const std::size_t n = x.size;
    if (n < 2 || y.size != n) return kNaN;

    const Sums<2> sums = pairwise<2>(0, n, [&](std::size_t begin, std::size_t m) {
        std::array<double, kBlock> bx, by;
        load(x, begin, m, bx.data());
        load(y, begin, m, by.data());
        return Sums<2>{block_sum(bx.data(), m), block_sum(by.data(), m)};
    });
    const Sums<3> c = co_moments(x, y, sums[0] / static_cast<double>(n), sums[1] / static_cast<double>(n));

    // numpy.cov scales by the reciprocal of the degrees of freedom; numpy.corrcoef then
    // divides by one standard deviation and by the other, and clips to [-1, 1].
    const double scale = 1.0 / static_cast<double>(n - 1);
    const double r = c[2] * scale / std::sqrt(c[0] * scale) / std::sqrt(c[1] * scale);
    if (std::isnan(r)) return r;
    return std::clamp(r, -1.0, 1.0);
}

double numpy_sum(const Column& column) noexcept {
    // NumPy starts the reduction from the identity, so a sum of negative zeros is 0.0.
    return 0.0 + pairwise<1>(0, column.size, [&](std::size_t begin, std::size_t m) {
               std::array<double, kBlock> values;
               load(column, begin, m, values.data());
               return Sums<1>{block_sum(values.data(), m)};
           })[0];
}

bool has_two_distinct(const Column& column) noexcept {
    if (column.size < 2) return false;
    return visit(column.type, [&]<typename T>() {
        const T first = element<T>(column, 0);
        for (std::size_t i = 1; i < column.size; ++i) {
            const T value = element<T>(column, i);
            if (value == first) continue;
            if constexpr (std::is_floating_point_v<T>) {
                if (std::isnan(value) && std::isnan(first)) continue;
            }
            return true;
        }
        return false;
    });
}

double guarded_pearson(const Column& x, const Column& y) noexcept {
    if (!has_two_distinct(x) || !has_two_distinct(y)) return 0.0;
    const double r = pearson(x, y);
    return std::isnan(r) ? 0.0 : r;
}

void to_doubles(const Column& column, std::span<const std::size_t> rows, std::span<double> out) noexcept {
    visit(column.type, [&]<typename T>() {
        for (std::size_t i = 0; i < rows.size(); ++i)
            out[i] = static_cast<double>(element<T>(column, rows[i]));
    });
}

Column gather(const Column& column, std::span<const std::size_t> rows, std::vector<unsigned char>& storage) {
    const std::size_t size = element_size(column.type);
    storage.resize(rows.size() * size);
    const auto* base = static_cast<const unsigned char*>(column.data);
    // A copy of a size known when compiled is a plain load and store, not a call per row.
    const auto copy = [&]<std::size_t Size>() {
        unsigned char* out = storage.data();
        for (std::size_t i = 0; i < rows.size(); ++i)
            std::memcpy(out + i * Size, base + static_cast<std::ptrdiff_t>(rows[i]) * column.stride, Size);
    };
    visit(column.type, [&]<typename T>() { copy.template operator()<sizeof(T)>(); });
    return Column{storage.data(), rows.size(), static_cast<std::ptrdiff_t>(size), column.type};
}

}  // namespace engine
