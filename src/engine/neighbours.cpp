/*
 * Walks flat neighbour lists row by row: one pass gives each row's distance from the mean of its
 * first `used` neighbours, the other counts selected rows whose list reaches a target row.
 */
#include "engine/neighbours.hpp"

#include <cmath>

namespace engine {

void neighbour_gaps(std::span<const double> value, const NeighbourLists& lists, std::size_t used,
                    std::span<double> out) {
    const std::size_t rows = lists.rows();
    for (std::size_t i = 0; i < rows; ++i) {
        // Row i's list starts i * width entries in.
        const std::int64_t* row = lists.positions.data() + i * lists.width;
        double sum = 0.0;
        for (std::size_t k = 0; k < used; ++k) sum += value[static_cast<std::size_t>(row[k])];
        out[i] = std::fabs(value[i] - sum / static_cast<double>(used));
    }
}

CounterpartCount count_counterparts(const NeighbourLists& lists, std::span<const std::uint8_t> selected,
                                    std::span<const std::uint8_t> target) {
    CounterpartCount count;
    const std::size_t rows = lists.rows();
    for (std::size_t i = 0; i < rows; ++i) {
        if (!selected[i]) continue;
        ++count.selected;
        const std::int64_t* row = lists.positions.data() + i * lists.width;
        for (std::size_t k = 0; k < lists.width; ++k) {
            if (target[static_cast<std::size_t>(row[k])]) {
                ++count.with_counterpart;
                // One target is enough: a row counts once, however many its list holds.
                break;
            }
        }
    }
    return count;
}

}  // namespace engine
