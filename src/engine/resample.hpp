// Resampling segments into repaired tables.
//
// A resampling repair splits each segment's rows into four groups (unprivileged and
// privileged rows of the favourable outcome, then of the unfavourable one), draws each group
// to a common size, and stacks the drawn rows of every segment into new training arrays.
// The draws themselves are made by the caller (their random stream is fixed elsewhere); the
// engine does the row work around them:
//
//   1. `group_codes` tags every row of the table with the groups it belongs to, once;
//   2. `split_groups` lists one segment's table rows and, per group, the positions of its
//      rows within the segment;
//   3. `compose` turns the caller's draws (positions within a group) into positions within
//      the segment;
//   4. `gather_segments` fills the repaired arrays, allocated once by the caller, segment
//      after segment in one pass: each segment's rows are first copied in table order into
//      a small buffer that stays in cache, and the drawn rows are taken from there, so the
//      random reads never range over the whole table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace engine {

// The four groups, in the order they are drawn and stacked.
enum Group : std::size_t { kUnprivilegedPos, kPrivilegedPos, kUnprivilegedNeg, kPrivilegedNeg };
inline constexpr std::size_t kGroups = 4;

// codes[i] gets bit g set when row i is in group g: its protected test (unprivileged or
// privileged) and its outcome test (positive or negative) both hold. The tests are 0/1
// bytes, one per row. A row is in two groups only when the two group values or the two
// outcomes are equal.
void group_codes(std::span<const std::uint8_t> unprivileged, std::span<const std::uint8_t> privileged,
                 std::span<const std::uint8_t> positive, std::span<const std::uint8_t> negative,
                 std::span<std::uint8_t> codes) noexcept;

// One segment's rows per group, in segment order.
struct GroupRows {
    std::array<std::vector<std::int64_t>, kGroups> positions;  // within the segment
    std::vector<std::int64_t> segment;                         // the table row of each position
};

// The segment of every row whose mask byte is not zero (`mask` and `codes` have one entry
// per table row).
GroupRows split_groups(std::span<const std::uint8_t> mask, std::span<const std::uint8_t> codes);

// The segment of the table rows `segment` lists, in that order (rows may repeat); every
// entry must be a row of `codes`.
GroupRows split_groups(std::span<const std::int64_t> segment, std::span<const std::uint8_t> codes);

// The whole table as one segment: positions are table rows, and `segment` stays empty.
GroupRows split_groups(std::span<const std::uint8_t> codes);

// Turns `picks`, positions within a group drawn by the caller, into positions within the
// segment in place (picks[i] becomes positions[picks[i]]). False, with nothing written, when
// a pick is not a position of the group.
bool compose(std::span<std::int64_t> picks, std::span<const std::int64_t> positions) noexcept;

// A two-dimensional table of fixed-size elements read in place: `rows` x `cols` elements of
// `item` bytes, `row_stride` and `col_stride` bytes apart (any layout, C or Fortran order or
// a strided view). A one-dimensional array is a table of one column; a table of no columns
// is never read (its data may be null).
struct SourceTable {
    const std::byte* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::size_t item = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 0;
};

// A table to fill in C order, one row per plan entry.
struct TargetTable {
    std::byte* data = nullptr;
    std::size_t cols = 0;
    std::size_t item = 0;
};

// The largest row the plan names, or -1 for an empty plan; the caller checks it against the
// tables before a gather.
std::int64_t max_row(std::span<const std::int64_t> plan) noexcept;

// The rows one segment contributes: for each list of `picks`, in order, the segment
// positions of its rows. `segment` gives the table row of every segment position; empty,
// the positions are table rows themselves.
struct SegmentGather {
    std::span<const std::int64_t> segment;
    std::vector<std::span<const std::int64_t>> picks;
    std::size_t size() const noexcept;
};

// The targets' rows, segment after segment and pick after pick, are the source rows the
// picks stand for. Every segment row must be a row of every source, every pick a position
// of its segment; each target holds the total number of picks in rows of its source's
// `cols` and `item`. Up to `threads` threads share the segments.
void gather_segments(std::span<const SegmentGather> segments, std::span<const SourceTable> sources,
                     std::span<const TargetTable> targets, unsigned threads = 1);

}  // namespace engine
