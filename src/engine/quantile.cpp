#include "engine/quantile.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace engine {

namespace {

constexpr std::int64_t kExactIntegers = std::int64_t{1} << 53;  // doubles hold every integer up to here

// Put the elements of the ranks `ranks` (ascending, offset by `base`) of [first, last) in
// their sorted places: the selections split the range, so each one works on a part only.
void select_ranks(double* first, double* last, std::span<const std::size_t> ranks, std::size_t base) {
    if (ranks.empty() || last - first <= 1) return;
    if (ranks.front() == base) {
        // The range's smallest element (often the neighbour of a rank just placed) takes one
        // scan.
        std::iter_swap(first, std::min_element(first, last));
        select_ranks(first + 1, last, ranks.subspan(1), base + 1);
        return;
    }
    const std::size_t middle = ranks.size() / 2;
    double* nth = first + (ranks[middle] - base);
    std::nth_element(first, nth, last);
    select_ranks(first, nth, ranks.first(middle), base);
    select_ranks(nth + 1, last, ranks.subspan(middle + 1), ranks[middle] + 1);
}

// Rows per block when several columns are gathered: a block of a row-major matrix stays in
// cache while each of its columns is read, so the matrix is read from memory once.
constexpr std::size_t kBlockRows = 512;

// One column's gathering, a block of rows at a time.
struct Gathering {
    std::size_t kept = 0;
    bool usable = true;
    bool negative_zero = false;

    void add(const Column& column, std::size_t begin, std::size_t end, double* out) noexcept {
        switch (column.type) {
            case ElementType::Float64:
                for (std::size_t i = begin; i < end; ++i) {
                    const double value = element<double>(column, i);
                    out[kept] = value;
                    kept += std::isfinite(value) ? 1 : 0;
                    negative_zero |= value == 0 && std::signbit(value);
                }
                break;
            case ElementType::Int64:
                for (std::size_t i = begin; i < end && usable; ++i) {
                    const auto value = element<std::int64_t>(column, i);
                    usable = value <= kExactIntegers && value >= -kExactIntegers;
                    out[kept++] = static_cast<double>(value);
                }
                break;
            case ElementType::UInt64:
                for (std::size_t i = begin; i < end && usable; ++i) {
                    const auto value = element<std::uint64_t>(column, i);
                    usable = value <= static_cast<std::uint64_t>(kExactIntegers);
                    out[kept++] = static_cast<double>(value);
                }
                break;
            default:
                usable = false;
        }
    }

    // Which of two equal zeros a selection puts at a rank depends on the algorithm, so a
    // negative zero leaves the column to NumPy.
    std::optional<std::size_t> result() const noexcept {
        if (!usable || negative_zero) return std::nullopt;
        return kept;
    }
};

}  // namespace

std::vector<std::optional<std::size_t>> quantile_values(std::span<const Column> columns,
                                                        std::span<double* const> outs) {
    std::vector<Gathering> gatherings(columns.size());
    const std::size_t rows = columns.empty() ? 0 : columns.front().size;
    for (std::size_t begin = 0; begin < rows; begin += kBlockRows) {
        const std::size_t end = std::min(rows, begin + kBlockRows);
        for (std::size_t j = 0; j < columns.size(); ++j)
            if (gatherings[j].usable) gatherings[j].add(columns[j], begin, end, outs[j]);
    }
    std::vector<std::optional<std::size_t>> kept;
    for (const Gathering& gathering : gatherings) kept.push_back(gathering.result());
    return kept;
}

std::optional<std::size_t> quantile_values(const Column& column, std::span<double> out) {
    double* const target = out.data();
    return quantile_values(std::span<const Column>(&column, 1), std::span<double* const>(&target, 1)).front();
}

void linear_quantiles(std::span<double> values, std::span<const double> levels, std::span<double> out) {
    const std::size_t n = values.size();
    const auto last = static_cast<double>(n - 1);
    // Each level's virtual index and the ranks of its two neighbours.
    std::vector<double> virtual_index(levels.size());
    std::vector<std::size_t> lower(levels.size()), ranks;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        virtual_index[i] = last * levels[i];
        const double below = std::floor(virtual_index[i]);
        lower[i] = virtual_index[i] >= last ? n - 1 : static_cast<std::size_t>(below);
        ranks.push_back(lower[i]);
        ranks.push_back(std::min(lower[i] + 1, n - 1));
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    select_ranks(values.data(), values.data() + n, ranks, 0);

    for (std::size_t i = 0; i < levels.size(); ++i) {
        const bool top = virtual_index[i] >= last;
        const double a = values[lower[i]];
        const double b = top ? a : values[lower[i] + 1];
        // At the top NumPy's weight is h + 1 (its lower index is -1); with a == b either form
        // gives a.
        const double t = top ? virtual_index[i] + 1 : virtual_index[i] - std::floor(virtual_index[i]);
        const double diff = b - a;
        out[i] = t >= 0.5 ? b - diff * (1 - t) : a + diff * t;
    }
}

}  // namespace engine
