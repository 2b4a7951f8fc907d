// Per-row work over nearest-neighbour lists: each row's list holds the 0-based positions of
// its nearest rows, nearest first, `width` entries a row, rows one after the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace engine {

struct NeighbourLists {
    std::span<const std::int64_t> positions;  // rows x width
    std::size_t width = 0;

    std::size_t rows() const noexcept { return width ? positions.size() / width : 0; }
};

// For each row i, |value[i] - mean of value over the first `used` entries of its list|,
// the mean summed in list order and divided by `used`. `out` has one entry a row.
void neighbour_gaps(std::span<const double> value, const NeighbourLists& lists, std::size_t used,
                    std::span<double> out);

struct CounterpartCount {
    std::uint64_t selected = 0;          // rows with selected[i] set
    std::uint64_t with_counterpart = 0;  // of those, rows whose list holds a row with target set
};

// Counts the selected rows and those among them with at least one target row in their
// whole list (their own position included).
CounterpartCount count_counterparts(const NeighbourLists& lists, std::span<const std::uint8_t> selected,
                                    std::span<const std::uint8_t> target);

}  // namespace engine
