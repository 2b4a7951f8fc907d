// Per-segment statistics of a training table: the segment profile and the protected-group
// statistics.
//
// A segment is a subset of the training rows, given as a byte mask over every row or as a
// list of row positions. Each segment's rows are gathered once, feature by feature, into
// contiguous double buffers; every statistic of the segment is then computed from those
// buffers, in the rows' own order, with the arithmetic NumPy uses, so the values equal
// NumPy's bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "engine/column.hpp"

namespace engine {

// The rows of one segment: the rows whose mask byte is not zero, in ascending order, or the
// listed positions, in their order (repeats allowed). Positions must lie in the table.
struct SegmentRows {
    std::span<const std::uint8_t> mask;
    std::span<const std::int64_t> positions;
    bool by_mask = true;

    static SegmentRows of_mask(std::span<const std::uint8_t> mask) noexcept { return {mask, {}, true}; }
    static SegmentRows of_positions(std::span<const std::int64_t> positions) noexcept {
        return {{}, positions, false};
    }
};

// The selected row positions of a segment.
void selected_rows(const SegmentRows& segment, std::vector<std::size_t>& out);

// The group and outcome of every row, as bits of one byte: the protected value equals the
// privileged (unprivileged) value, the label equals the favourable (unfavourable) value. A
// row may carry none of them.
namespace group_bits {
inline constexpr std::uint8_t kPrivileged = 1;
inline constexpr std::uint8_t kUnprivileged = 2;
inline constexpr std::uint8_t kPositive = 4;
inline constexpr std::uint8_t kNegative = 8;
}  // namespace group_bits

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The profile of every segment: its row count and, for segments with at least `min_rows`
// rows, the mean of every feature over its rows (NumPy's `mean`: the pairwise sum divided
// by the row count; not-a-number for a segment without rows). The means of a smaller
// segment are not computed and read not-a-number; `computed` tells them apart.
struct SegmentProfiles {
    std::size_t features = 0;
    std::vector<std::uint64_t> volume;   // per segment
    std::vector<std::uint8_t> computed;  // per segment
    std::vector<double> means;           // segment-major: means[s * features + f]
};

SegmentProfiles profile_segments(std::span<const Column> features, std::span<const SegmentRows> segments,
                                 double min_rows, bool with_means);

// The group statistics of every segment: its row count, the four group and outcome
// volumes, and per feature the Pearson coefficient (as numpy.corrcoef computes it, through
// `pearson`) of the feature with the protected values over the segment's rows, and of the
// feature with the labels over its privileged and over its unprivileged rows.
struct GroupStatistics {
    std::size_t features = 0;
    std::vector<std::uint64_t> volume;                                      // per segment
    std::vector<std::uint64_t> priv_pos, priv_neg, unpriv_pos, unpriv_neg;  // per segment
    std::vector<double> proxy;        // segment-major, as in SegmentProfiles
    std::vector<double> corr_priv;    // segment-major
    std::vector<double> corr_unpriv;  // segment-major
};

// `groups` holds the group_bits of every row; `protected_values` and `labels` are the
// columns the coefficients read. Coefficients are computed only when `with_correlations`.
GroupStatistics group_statistics(std::span<const Column> features, const Column& protected_values,
                                 const Column& labels, std::span<const std::uint8_t> groups,
                                 std::span<const SegmentRows> segments, bool with_correlations);

// The Pearson coefficient (through `pearson`, numpy.corrcoef's off-diagonal entry, so
// not-a-number for a constant column or fewer than two rows) of every feature with one
// series over every segment's rows, and each segment's row count. A segment's rows are
// gathered once for all features.
struct SegmentCorrelations {
    std::size_t features = 0;
    std::vector<std::uint64_t> volume;  // per segment
    std::vector<double> values;         // segment-major, as in SegmentProfiles
};

SegmentCorrelations segment_correlations(std::span<const Column> features, const Column& series,
                                         std::span<const SegmentRows> segments);

// Average ranks of `values` in descending order (the largest ranks 1; tied values share the
// mean of the ranks they occupy; a not-a-number value gets a not-a-number rank), as pandas'
// `rank(ascending=False)` gives them.
void descending_ranks(std::span<const double> values, std::span<double> out);

// A sort key: one value per row, not-a-number where the row's value is missing.
struct OrderKey {
    std::span<const double> values;
    bool ascending = true;
};

// `rows` ordered by the keys, the first key first; rows equal in every key keep their order,
// and a missing value sorts after every present one whatever the direction.
std::vector<std::size_t> stable_order(std::span<const OrderKey> keys, std::vector<std::size_t> rows);

}  // namespace engine
