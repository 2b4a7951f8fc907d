// Segments of the rows by the levels of a column, and the rows of boolean segment masks.
//
// Cutting rows by the levels of a categorical column takes one pass over the column, which
// gives every row the code of its level, and one pass over the codes, which writes every
// segment's byte mask and row list at once; a comparison of the whole column with each
// level in turn would read the column once per level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/column.hpp"

namespace engine {

// The code of a row that belongs to no level: its value is not-a-number, which equals no
// value, itself included.
inline constexpr std::int32_t kNoLevel = -1;

// The distinct values of a column and the level of every row.
struct Levels {
    // One row holding each distinct value, in ascending order of value as NumPy's `unique`
    // orders them: -0.0 and 0.0 are one value, and not-a-number is one value, sorted last.
    std::vector<std::size_t> first_rows;
    // Per level: the rows that hold its value (0 for the not-a-number level, whose rows equal
    // nothing).
    std::vector<std::size_t> counts;
    // Per row: the position of its value in `first_rows`, or kNoLevel for not-a-number.
    std::vector<std::int32_t> codes;
};

// The levels of `column`. Throws std::length_error past 2^31 - 1 distinct values.
Levels column_levels(const Column& column);

// The rows of several segments, one list after the other: segment s holds
// rows[offsets[s]] .. rows[offsets[s + 1] - 1], in ascending order. 64-bit row numbers are
// what NumPy indexes with.
struct SegmentRowLists {
    std::vector<std::size_t> offsets{0};
    std::vector<std::int64_t> rows;

    std::size_t segments() const noexcept { return offsets.size() - 1; }
    std::span<const std::int64_t> of(std::size_t segment) const noexcept {
        return std::span<const std::int64_t>(rows).subspan(offsets[segment],
                                                           offsets[segment + 1] - offsets[segment]);
    }
};

// Segments made of levels, in one pass over `levels.codes`: level l belongs to segment
// segment_of_level[l] (several levels may share a segment, which then holds the rows of all
// of them; a negative entry puts the level in none). Writes every segment's mask, masks[s]
// having room for one byte per row: 1 for the segment's rows, 0 for the others. When `rows`
// is given it receives every segment's rows as well.
void level_segments(const Levels& levels, std::span<const std::int32_t> segment_of_level,
                    std::span<std::uint8_t* const> masks, SegmentRowLists* rows);

// The rows of every mask (the positions of its non-zero bytes); each mask has `size` bytes.
// The masks may be buffers of the caller's that another thread writes meanwhile: each list
// then holds the rows one reading of its mask found, and nothing is written past the lists.
SegmentRowLists mask_rows(std::span<const std::uint8_t* const> masks, std::size_t size);

// The rows that are in any of the segments, ascending, and for every row of the table its
// position among them (-1 for a row in no segment); `size` is the number of rows of the
// table.
struct RowUnion {
    std::vector<std::int64_t> rows;
    std::vector<std::int64_t> position;
};
RowUnion row_union(std::span<const std::span<const std::int64_t>> segments, std::size_t size);

}  // namespace engine
