#include "engine/binning.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace engine {

CutOrder cut_order(std::span<const double> cuts) noexcept {
    // NumPy's own walk: skip the leading run of equal points, let the first change decide
    // the direction, then look for a step against it.
    const std::size_t n = cuts.size();
    if (n == 0) return CutOrder::Ascending;
    double last = cuts[0];
    std::size_t i = 1;
    while (i < n && cuts[i] == last) ++i;
    if (i == n) return CutOrder::Ascending;
    double next = cuts[i];
    if (last < next) {
        for (++i; i < n; ++i) {
            last = next;
            next = cuts[i];
            if (last > next) return CutOrder::Neither;
        }
        return CutOrder::Ascending;
    }
    if (last > next) {
        for (++i; i < n; ++i) {
            last = next;
            next = cuts[i];
            if (last < next) return CutOrder::Neither;
        }
        return CutOrder::Descending;
    }
    return CutOrder::Neither;
}

namespace {

// Rows per block: each column's values of a block are read once into a buffer, binned there
// with comparisons that run over all rows at once, and the block's rows are then written out
// in memory order.
constexpr std::size_t kBlockRows = 256;
// Up to this many cut points every value is compared with all of them; longer lists are
// searched value by value.
constexpr std::size_t kScannedCuts = 32;

template <typename T>
void read_block(const Column& column, std::size_t begin, std::size_t count, double* values) {
    for (std::size_t r = 0; r < count; ++r) values[r] = static_cast<double>(element<T>(column, begin + r));
}

// The bin numbers of `count` values, in place.
void bin_block(double* values, std::size_t count, std::span<const double> cuts, bool descending) {
    double bins[kBlockRows];
    if (cuts.size() <= kScannedCuts) {
        for (std::size_t r = 0; r < count; ++r) bins[r] = 0;
        for (const double cut : cuts) {
            if (descending)
                for (std::size_t r = 0; r < count; ++r) bins[r] += cut >= values[r] ? 1.0 : 0.0;
            else
                for (std::size_t r = 0; r < count; ++r) bins[r] += cut < values[r] ? 1.0 : 0.0;
        }
    } else {
        for (std::size_t r = 0; r < count; ++r) {
            const double value = values[r];
            const auto at = descending ? std::partition_point(cuts.begin(), cuts.end(),
                                                              [value](double cut) { return cut >= value; })
                                       : std::lower_bound(cuts.begin(), cuts.end(), value);
            bins[r] = static_cast<double>(at - cuts.begin());
        }
    }
    // A missing value has no bin: it stays missing.
    for (std::size_t r = 0; r < count; ++r) values[r] = values[r] != values[r] ? values[r] : bins[r];
}

}  // namespace

void bin_columns(std::span<const BinPlan> plans, std::size_t rows, std::span<double> out) {
    const std::size_t width = plans.size();
    std::vector<double> tile(width * kBlockRows);  // the block's columns, one after the other
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t begin = 0; begin < rows; begin += kBlockRows) {
        const std::size_t count = std::min(rows - begin, kBlockRows);
        for (std::size_t j = 0; j < width; ++j) {
            const BinPlan& plan = plans[j];
            double* values = &tile[j * kBlockRows];
            if (plan.kind == BinPlan::Kind::Missing) {
                std::fill(values, values + count, kNaN);
                continue;
            }
            visit(plan.values.type, [&]<typename T>() { read_block<T>(plan.values, begin, count, values); });
            if (plan.kind == BinPlan::Kind::Bin) bin_block(values, count, plan.cuts, plan.descending);
        }
        double* target = out.data() + begin * width;
        for (std::size_t r = 0; r < count; ++r)
            for (std::size_t j = 0; j < width; ++j) target[r * width + j] = tile[j * kBlockRows + r];
    }
}

}  // namespace engine
