// The cut points of the issue trees' continuous splits, as NumPy computes them, and the
// columns sorted once for the nodes that read their cut points from them.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "engine/issue_split.hpp"

namespace engine {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sort values that hold no not-a-number: a least-significant-digit radix sort over keys
// that order as the doubles do, for the node sizes where that beats comparisons.
void sort_values(std::span<double> values) {
    constexpr std::size_t kSmall = 1024;
    constexpr int kDigit = 11;
    constexpr std::size_t kRadix = std::size_t{1} << kDigit;
    const std::size_t n = values.size();
    if (n < kSmall) {
        std::sort(values.begin(), values.end());
        return;
    }
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    std::vector<std::uint64_t> keys(n), spare(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto bits = std::bit_cast<std::uint64_t>(values[i]);
        keys[i] = (bits & kSign) != 0 ? ~bits : bits | kSign;
    }
    std::vector<std::size_t> count(kRadix);
    for (int shift = 0; shift < 64; shift += kDigit) {
        std::fill(count.begin(), count.end(), 0);
        for (const std::uint64_t key : keys) ++count[(key >> shift) & (kRadix - 1)];
        // A digit every key shares leaves the order as it is.
        if (std::any_of(count.begin(), count.end(), [n](std::size_t c) { return c == n; })) continue;
        std::size_t start = 0;
        for (std::size_t& c : count) start += std::exchange(c, start);
        for (const std::uint64_t key : keys) spare[count[(key >> shift) & (kRadix - 1)]++] = key;
        keys.swap(spare);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = keys[i];
        values[i] = std::bit_cast<double>((key & kSign) != 0 ? key & ~kSign : ~key);
    }
}

// b - a as NumPy takes it for two sorted elements of a column of `type`: integers subtract
// in the column's own width and wrap around.
double difference(double a, double b, ElementType type) {
    const double diff = b - a;
    int bits = 0;
    switch (type) {
        case ElementType::Int8:
            bits = 8;
            break;
        case ElementType::Int16:
            bits = 16;
            break;
        case ElementType::Int32:
            bits = 32;
            break;
        default:
            return diff;
    }
    const double span = std::ldexp(1.0, bits);
    return diff >= span / 2 ? diff - span : diff;
}

// numpy.unique: sorted, equal values merged, all not-a-numbers one value at the end.
void sort_unique(std::vector<double>& values) {
    std::sort(values.begin(), values.end(), [](double a, double b) {
        if (std::isnan(a)) return false;
        return std::isnan(b) || a < b;
    });
    values.erase(std::unique(values.begin(), values.end(),
                             [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }),
                 values.end());
}

// The quantile positions of a step: i * step for i = 1 .. floor(1 / step) - 1.
std::vector<double> quantile_positions(double step) {
    std::vector<double> positions;
    const auto k = static_cast<long>(std::floor(1.0 / step));
    for (long i = 1; i < k; ++i) positions.push_back(static_cast<double>(i) * step);
    return positions;
}

// numpy.quantile, method "linear", of sorted values at `positions`, made distinct and sorted.
std::vector<double> sorted_quantiles(std::span<const double> values, const std::vector<double>& positions,
                                     ElementType type) {
    // The virtual index (n - 1) q lies between two neighbouring order statistics; at or beyond
    // the last index both are the largest value and the weight is taken against the index -1.
    const std::size_t n = values.size();
    const double last = static_cast<double>(n - 1);
    std::vector<double> cuts;
    for (const double q : positions) {
        const double index = last * q;
        std::size_t previous = n - 1, next = n - 1;
        double gamma = index - (-1.0);
        if (index < last) {
            const double below = std::floor(index);
            previous = static_cast<std::size_t>(below);
            next = previous + 1;
            gamma = index - below;
        }
        const double a = values[previous], b = values[next];
        const double diff = difference(a, b, type);
        cuts.push_back(gamma >= 0.5 ? b - diff * (1.0 - gamma) : a + diff * gamma);
    }
    sort_unique(cuts);
    return cuts;
}

// numpy.median: the mean of the middle one or two values, summed from 0.0.
double median_of(double middle, const double* below) {
    return below == nullptr ? (0.0 + middle) / 1.0 : ((0.0 + *below) + middle) / 2.0;
}

}  // namespace

CutPoints cut_points(std::span<double> all_values, double step, ElementType type) {
    const auto present =
        std::partition(all_values.begin(), all_values.end(), [](double v) { return !std::isnan(v); });
    const std::span<double> values(all_values.begin(), present);
    const std::size_t n = values.size();
    if (n == 0 || !quantile_positions(step).empty()) {
        sort_values(values);
        return sorted_cut_points(values, step, type);
    }
    // The median alone needs no sort: the middle value, and the largest one below it.
    CutPoints out;
    out.median = true;
    const std::size_t half = n / 2;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(half);
    std::nth_element(values.begin(), middle, values.end());
    const double below = n % 2 == 0 ? *std::max_element(values.begin(), middle) : 0.0;
    out.cuts.push_back(median_of(values[half], n % 2 == 0 ? &below : nullptr));
    return out;
}

CutPoints sorted_cut_points(std::span<const double> sorted, double step, ElementType type) {
    CutPoints out;
    const std::vector<double> positions = quantile_positions(step);
    out.median = positions.empty();
    const std::size_t n = sorted.size();
    if (n == 0) {
        out.cuts.push_back(kNaN);
    } else if (out.median) {
        const std::size_t half = n / 2;
        out.cuts.push_back(median_of(sorted[half], n % 2 == 0 ? &sorted[half - 1] : nullptr));
    } else {
        out.cuts = sorted_quantiles(sorted, positions, type);
    }
    return out;
}

std::optional<SortedColumn> sort_column(const Column& column) {
    const std::size_t n = column.size;
    if (n >= (std::size_t{1} << 32)) return std::nullopt;
    std::vector<std::size_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = i;
    std::vector<double> values(n);
    to_doubles(column, all, values);
    SortedColumn out;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(values[i])) out.rows.push_back(static_cast<std::uint32_t>(i));
    // Equal values may come in any order: they are the same number.
    std::sort(out.rows.begin(), out.rows.end(),
              [&values](std::uint32_t a, std::uint32_t b) { return values[a] < values[b]; });
    out.values.reserve(out.rows.size());
    for (const std::uint32_t row : out.rows) out.values.push_back(values[row]);
    return out;
}

std::vector<double> selected_sorted(const SortedColumn& column, std::span<const std::uint8_t> mask) {
    // Every value is written and the next one overwrites it unless its row is selected (hence
    // the one spare slot).
    std::vector<double> out(column.values.size() + 1);
    std::size_t k = 0;
    for (std::size_t i = 0; i < column.values.size(); ++i) {
        out[k] = column.values[i];
        k += mask[column.rows[i]] != 0;
    }
    out.resize(k);
    return out;
}

}  // namespace engine
