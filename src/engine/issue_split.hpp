// Scores of the issue trees' candidate splits over typed columns.
//
// A node's candidates are scored with one sweep per split column instead of one pass over
// the node's rows per candidate: the rows fall into buckets between consecutive cut points
// (or into their categories), each bucket gets its moments, and the two sides of every cut
// are the buckets below and above it, combined. Combined moments can differ from a
// two-pass coefficient of the whole side in the last bits, so every fast score says whether
// it is exact (made of counts only) and the caller re-scores the best candidates with the
// exact functions, which compute each score as the trees' definitions do: the side's values
// gathered in table order and Pearson's r taken as NumPy takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/correlation.hpp"

namespace engine {

enum class IssueKind : std::uint8_t {
    proxy,        // |r(column, y)|, the largest over the scored columns
    correlation,  // |r(column, y) over the privileged rows - the same over the unprivileged rows|
    skew,         // |favourable rate of the unprivileged rows - that of the privileged rows|
};

// Bits of a row's byte in IssueTable::flags.
inline constexpr std::uint8_t kPrivileged = 1;
inline constexpr std::uint8_t kUnprivileged = 2;
inline constexpr std::uint8_t kPositive = 4;

// The flags of every row from the byte masks of the two groups and, when not empty, of the
// favourable label. All spans have one entry per row.
void group_flags(std::span<const std::uint8_t> privileged, std::span<const std::uint8_t> unprivileged,
                 std::span<const std::uint8_t> positive, std::span<std::uint8_t> out) noexcept;

// The whole table of a tree, over all its rows.
struct IssueTable {
    IssueKind kind = IssueKind::proxy;
    std::vector<Column> columns;          // every column of x; only the ones a node reads need data
    Column y;                             // proxy and correlation
    std::span<const std::uint8_t> flags;  // correlation and skew: one byte of the bits above per row
    std::ptrdiff_t feature = -1;          // the score feature's position, or -1 for none
    std::ptrdiff_t protected_col = -1;    // correlation: the column that is never scored
};

// The columns whose largest score a score takes: for a split on column `split`
// (categorical or not), or for the node itself when `split` is -1. Empty for the skew.
std::vector<std::size_t> scored_columns(const IssueTable& table, std::ptrdiff_t split, bool categorical);

// The sorted distinct linear quantiles of `values` at i * step for i = 1 .. floor(1 / step)
// - 1, or their median when there is no such position: numpy.unique(numpy.quantile(values,
// positions)) and numpy.median(values), to the bit, for float64 and integer columns (`type`
// says which integer arithmetic NumPy uses). `values` holds the node's values as doubles
// and is reordered. Missing values (not-a-number) are left out: the cut points come from
// the values that are there, as the rows with a missing value go to neither side of a split.
// With no value left the one cut point is not-a-number.
struct CutPoints {
    std::vector<double> cuts;
    bool median = false;  // no quantile position: the cut point is the median
};
CutPoints cut_points(std::span<double> values, double step, ElementType type);

// The same from values already sorted ascending, none of them missing.
CutPoints sorted_cut_points(std::span<const double> sorted, double step, ElementType type);

// A column's values over every row of the table, as doubles, sorted once, with the row of
// each; missing values are left out. A node's sorted values are read from it in one pass
// over the table, which beats sorting them when the node holds a good share of the rows.
struct SortedColumn {
    std::vector<double> values;       // ascending
    std::vector<std::uint32_t> rows;  // the row of each value
};
// Nothing (an empty optional) for a table of 2^32 rows or more.
std::optional<SortedColumn> sort_column(const Column& column);

// The values of the rows that `mask` (one byte per row of the table) selects, ascending.
std::vector<double> selected_sorted(const SortedColumn& column, std::span<const std::uint8_t> mask);

// A fast score and whether it needs the exact function.
struct SplitScore {
    double score = 0.0;
    bool exact = true;    // made of exact counts and guards only
    bool forced = false;  // the sums could not bound it (overflow, vanishing spread)
};

struct CutScore : SplitScore {
    std::size_t lower = 0, upper = 0;  // node rows at or below the cut, and above it
    double lower_skew = 0.0, upper_skew = 0.0;
};

// A categorical column among a node's rows.
struct Categories {
    std::vector<std::int32_t> codes;       // per node row: its category, or -1 (a missing value)
    std::size_t count = 0;                 // the categories, missing value excluded
    std::vector<std::size_t> first;        // per distinct value, missing value included, in order of
                                           // first appearance: the node position of its first row
    std::vector<std::int32_t> item_codes;  // per distinct value: its category, or -1
};

struct CategoryScore : SplitScore {
    std::vector<double> skews;  // skew: the skew of each category
};

// One node of a tree: its rows and the dense copies of the columns it reads.
class IssueNode {
public:
    // `rows`: the node's rows, ascending positions in the table.
    IssueNode(const IssueTable& table, std::vector<std::size_t> rows);

    std::size_t size() const noexcept { return rows_.size(); }
    const std::vector<std::size_t>& rows() const noexcept { return rows_; }

    // Copy the node's values of these columns (and of y) as doubles. False when a 64-bit
    // integer column holds a value of 2^53 or more in magnitude, where doubles could merge
    // distinct values.
    bool load(std::span<const std::size_t> columns);

    // The node's values of a loaded column.
    std::span<const double> values(std::size_t col) const noexcept { return dense_[col]; }

    // Whether a loaded column holds two or more distinct values among the node's rows, all
    // not-a-numbers counting as one value and -0.0 as 0.0.
    bool has_two_values(std::size_t col) const noexcept;

    // Group a loaded column's values by equality (-0.0 equals 0.0; a not-a-number is the
    // missing value, which equals nothing).
    Categories factorize(std::size_t col) const;

    // Fast scores of the cuts (ascending, not-a-numbers last) of a loaded column, and of a
    // categorical split. The scored columns must be loaded.
    std::vector<CutScore> score_cuts(std::size_t col, std::span<const double> cuts) const;
    CategoryScore score_categories(std::size_t col, const Categories& categories) const;

    // Exact scores, as the trees' definitions compute them.
    double node_score() const;
    CutScore exact_cut(std::size_t col, double cut) const;
    CategoryScore exact_categories(std::size_t col, const Categories& categories) const;

private:
    // The largest score over the scored columns of the rows at these node positions.
    double exact_side(std::span<const std::size_t> positions, const std::vector<std::size_t>& scored) const;

    const IssueTable& table_;
    std::vector<std::size_t> rows_;
    std::vector<std::vector<double>> dense_;  // per column position; empty until loaded
    std::vector<std::uint8_t> loaded_;
    std::vector<double> y_;
    bool y_loaded_ = false;
    std::vector<std::uint8_t> flags_;  // per node row
};

}  // namespace engine
