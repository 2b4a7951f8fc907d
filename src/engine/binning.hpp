// Quantile binning of feature columns into a new row-major float64 matrix.
//
// The cut points come from the caller (NumPy's quantiles of the training values); the
// engine writes the whole output in one pass over the rows: every binned column holds bin
// numbers, every other column its values as doubles, and a missing (not-a-number) value
// stays missing in either.
#pragma once

#include <cstddef>
#include <span>

#include "engine/column.hpp"

namespace engine {

// The order of a list of cut points as NumPy's digitize tells it: the first point that
// differs from the leading one sets the direction, and a later step against it makes the
// list unordered; a list of equal points (or none) is ascending, and a not-a-number point
// where the direction is decided makes it unordered.
enum class CutOrder { Ascending, Descending, Neither };
CutOrder cut_order(std::span<const double> cuts) noexcept;

// What becomes of one input column.
struct BinPlan {
    enum class Kind {
        Copy,     // the value as a double
        Bin,      // the bin number of the value among `cuts`
        Missing,  // not-a-number: the column has no cut points to bin with
    };
    Column values;
    Kind kind = Kind::Copy;
    std::span<const double> cuts;  // for Bin: ascending or descending (see cut_order)
    bool descending = false;
};

// Fills `out` (rows x plans.size(), row-major) from the first `rows` elements of every
// plan's column. The bin number of a value is, for ascending cut points, the number of cut
// points strictly below it, and for descending ones the number of cut points at or above it
// (NumPy's digitize with right=True); a not-a-number value stays not-a-number.
void bin_columns(std::span<const BinPlan> plans, std::size_t rows, std::span<double> out);

}  // namespace engine
