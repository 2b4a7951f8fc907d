#include "engine/binning.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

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

std::size_t finite_values(const Column& column, std::span<double> out) noexcept {
    return visit(column.type, [&]<typename T>() {
        std::size_t n = 0;
        for (std::size_t i = 0; i < column.size; ++i) {
            const auto value = static_cast<double>(element<T>(column, i));
            out[n] = value;
            n += std::isfinite(value) ? 1 : 0;
        }
        return n;
    });
}

namespace {

// Rows per block: a block of every column's input and output stays in cache while each
// column is handled in a tight loop of its own type.
constexpr std::size_t kBlockRows = 256;
// Up to this many cut points a value is compared with all of them (no branches); longer
// lists are searched.
constexpr std::size_t kLinearCuts = 32;

template <typename T, typename Write>
void for_block(const Column& column, std::size_t begin, std::size_t end, Write&& write) {
    for (std::size_t r = begin; r < end; ++r) write(r, static_cast<double>(element<T>(column, r)));
}

double bin_number(double value, std::span<const double> cuts, bool descending) noexcept {
    if (value != value) return value;
    std::size_t k = 0;
    if (cuts.size() <= kLinearCuts) {
        if (descending)
            for (const double cut : cuts) k += cut >= value ? 1 : 0;
        else
            for (const double cut : cuts) k += cut < value ? 1 : 0;
    } else if (descending) {
        k = static_cast<std::size_t>(
            std::partition_point(cuts.begin(), cuts.end(), [value](double cut) { return cut >= value; }) -
            cuts.begin());
    } else {
        k = static_cast<std::size_t>(std::lower_bound(cuts.begin(), cuts.end(), value) - cuts.begin());
    }
    return static_cast<double>(k);
}

}  // namespace

void bin_columns(std::span<const BinPlan> plans, std::size_t rows, std::span<double> out) noexcept {
    const std::size_t width = plans.size();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t begin = 0; begin < rows; begin += kBlockRows) {
        const std::size_t end = std::min(rows, begin + kBlockRows);
        for (std::size_t j = 0; j < width; ++j) {
            const BinPlan& plan = plans[j];
            double* column_out = out.data() + j;
            switch (plan.kind) {
                case BinPlan::Kind::Missing:
                    for (std::size_t r = begin; r < end; ++r) column_out[r * width] = kNaN;
                    break;
                case BinPlan::Kind::Copy:
                    visit(plan.values.type, [&]<typename T>() {
                        for_block<T>(plan.values, begin, end,
                                     [&](std::size_t r, double value) { column_out[r * width] = value; });
                    });
                    break;
                case BinPlan::Kind::Bin:
                    visit(plan.values.type, [&]<typename T>() {
                        for_block<T>(plan.values, begin, end, [&](std::size_t r, double value) {
                            column_out[r * width] = bin_number(value, plan.cuts, plan.descending);
                        });
                    });
                    break;
            }
        }
    }
}

}  // namespace engine
