/*
 * Sorts rows into groups by bit codes, then gathers chosen rows of row-major or strided tables
 * into packed row-major targets, using several threads. group_codes turns four byte masks into one
 * code per row. split_groups lists, for each group, the positions of its rows within a segment; a
 * segment is a selection of rows, and an empty segment stands for every row. compose turns picks
 * made against such positions into table rows. gather_segments writes each segment's pick lists
 * one after another into the targets, at row offsets fixed before any thread starts.
 */
#include "engine/resample.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <thread>

namespace engine {

namespace {

// The largest copy of a segment's rows that is made to read its drawn rows from cache.
constexpr std::size_t kScratchBytes = std::size_t{8} << 20;

// A segment's k-th row is `row_of(k)`; one pass sorts every row into its groups.
template <typename RowOf>
GroupRows split(std::size_t size, RowOf row_of, std::span<const std::uint8_t> codes) {
    // First pass: the size of each group, so that each list is reserved once and the second pass
    // never reallocates. A code of 0b0101 counts the row in groups 0 and 2.
    std::array<std::size_t, kGroups> counts{};
    for (std::size_t k = 0; k < size; ++k) {
        const std::uint8_t code = codes[static_cast<std::size_t>(row_of(k))];
        for (std::size_t g = 0; g < kGroups; ++g) counts[g] += (code >> g) & 1u;
    }
    GroupRows out;
    for (std::size_t g = 0; g < kGroups; ++g) out.positions[g].reserve(counts[g]);
    // Second pass: a row is listed, in ascending k, in every group whose bit its code carries. The
    // stored value is k, the position within the segment, not the table row.
    for (std::size_t k = 0; k < size; ++k) {
        const std::uint8_t code = codes[static_cast<std::size_t>(row_of(k))];
        // A row in no group is skipped without testing each bit.
        if (code == 0) continue;
        for (std::size_t g = 0; g < kGroups; ++g)
            if (((code >> g) & 1u) != 0) out.positions[g].push_back(static_cast<std::int64_t>(k));
    }
    return out;
}

// Copies element by element with the element size known to the compiler.
template <std::size_t Item>
void copy_columns(const std::int64_t* plan, std::size_t n, const SourceTable& s, const TargetTable& t) {
    // Target rows are packed: row i starts at i * t.cols * Item, and column c sits c * Item into
    // it. Source elements are found through both strides.
    const std::size_t row_bytes = t.cols * Item;
    for (std::size_t c = 0; c < s.cols; ++c) {
        const std::byte* column = s.data + static_cast<std::ptrdiff_t>(c) * s.col_stride;
        std::byte* out = t.data + c * Item;
        for (std::size_t i = 0; i < n; ++i)
            std::memcpy(out + i * row_bytes, column + plan[i] * s.row_stride, Item);
    }
}

// Copies the n source rows named by plan into the first n rows of the packed target. Whole rows
// are copied when each is one run of bytes; otherwise the copy goes column by column.
void copy_block(const std::int64_t* plan, std::size_t n, const SourceTable& s, const TargetTable& t) {
    const std::size_t row_bytes = t.cols * t.item;
    // Rows of no bytes (a table without columns) have nothing to copy, and the buffers of
    // such a table may be null.
    if (row_bytes == 0) return;
    // A single column, or columns one item apart, makes a row one run of row_bytes bytes that
    // starts at plan[i] * row_stride.
    const bool rows_contiguous = s.cols <= 1 || s.col_stride == static_cast<std::ptrdiff_t>(s.item);
    if (rows_contiguous) {
        // A whole row is one run of bytes in the source.
        switch (row_bytes) {
            // Rows of 8, 4 and 1 bytes get a memcpy whose size the compiler knows. Any other size
            // copies row_bytes bytes at a time.
            case 8:
                for (std::size_t i = 0; i < n; ++i)
                    std::memcpy(t.data + i * 8, s.data + plan[i] * s.row_stride, 8);
                return;
            case 4:
                for (std::size_t i = 0; i < n; ++i)
                    std::memcpy(t.data + i * 4, s.data + plan[i] * s.row_stride, 4);
                return;
            case 1:
                for (std::size_t i = 0; i < n; ++i)
                    std::memcpy(t.data + i, s.data + plan[i] * s.row_stride, 1);
                return;
            default:
                for (std::size_t i = 0; i < n; ++i)
                    std::memcpy(t.data + i * row_bytes, s.data + plan[i] * s.row_stride, row_bytes);
                return;
        }
    }
    // Rows are spread (Fortran order, strided views): a column at a time, so that reads stay
    // within one column of the source while the block's target rows stay in cache.
    switch (s.item) {
        case 8:
            copy_columns<8>(plan, n, s, t);
            return;
        case 4:
            copy_columns<4>(plan, n, s, t);
            return;
        case 2:
            copy_columns<2>(plan, n, s, t);
            return;
        case 1:
            copy_columns<1>(plan, n, s, t);
            return;
        default:
            break;
    }
    // Element sizes other than 1, 2, 4 and 8 take the same column-by-column walk, with the size
    // known only at run time.
    for (std::size_t c = 0; c < s.cols; ++c)
        for (std::size_t i = 0; i < n; ++i)
            std::memcpy(t.data + i * row_bytes + c * s.item,
                        s.data + plan[i] * s.row_stride + static_cast<std::ptrdiff_t>(c) * s.col_stride,
                        s.item);
}

// Rows [begin, end) of the plan, in blocks whose target rows stay in cache.
void gather_range(std::span<const std::int64_t> plan, std::size_t begin, std::size_t end,
                  std::span<const SourceTable> sources, std::span<const TargetTable> targets) {
    // 2048 target rows per block: with 8 columns of 8 bytes, that is 128 KiB of target bytes for
    // each table.
    constexpr std::size_t kBlock = 2048;
    for (std::size_t start = begin; start < end; start += kBlock) {
        const std::size_t n = std::min(kBlock, end - start);
        for (std::size_t k = 0; k < sources.size(); ++k) {
            TargetTable t = targets[k];
            // The block's first target row is `start`, so its bytes begin start * cols * item into
            // the table. The plan is advanced by the same number of rows.
            t.data += start * t.cols * t.item;
            copy_block(plan.data() + start, n, sources[k], t);
        }
    }
}

}  // namespace

// A row's code has one bit per group: unprivileged and positive, privileged and positive,
// unprivileged and negative, privileged and negative. Any nonzero byte counts as set. A row marked
// both unprivileged and privileged gets two bits, and a row neither positive nor negative gets 0.
void group_codes(std::span<const std::uint8_t> unprivileged, std::span<const std::uint8_t> privileged,
                 std::span<const std::uint8_t> positive, std::span<const std::uint8_t> negative,
                 std::span<std::uint8_t> codes) noexcept {
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const unsigned u = unprivileged[i] != 0;
        const unsigned p = privileged[i] != 0;
        const unsigned pos = positive[i] != 0;
        const unsigned neg = negative[i] != 0;
        codes[i] = static_cast<std::uint8_t>((u & pos) << kUnprivilegedPos | (p & pos) << kPrivilegedPos |
                                             (u & neg) << kUnprivilegedNeg | (p & neg) << kPrivilegedNeg);
    }
}

// The selected rows are the positions of nonzero mask bytes, in ascending order. They become the
// segment, and the group lists hold positions within it.
GroupRows split_groups(std::span<const std::uint8_t> mask, std::span<const std::uint8_t> codes) {
    // Segments are usually a small share of the rows: eight mask bytes are tested at once,
    // and a word without a selected row is passed over.
    std::vector<std::int64_t> segment;
    std::size_t i = 0;
    for (; i + 8 <= mask.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, mask.data() + i, sizeof word);
        // On a little-endian machine the byte at the lowest address is the low byte of the word,
        // so countr_zero / 8 gives the first selected byte. Mask bytes 0, 0, 1 give word 0x10000,
        // which has 16 trailing zeros, so byte 2.
        if constexpr (std::endian::native == std::endian::little) {
            while (word != 0) {
                // The first byte that is not zero, then that byte cleared.
                const int byte = std::countr_zero(word) / 8;
                segment.push_back(static_cast<std::int64_t>(i) + byte);
                word &= ~(std::uint64_t{0xff} << (8 * byte));
            }
        } else if (word != 0) {
            for (std::size_t k = i; k < i + 8; ++k)
                if (mask[k] != 0) segment.push_back(static_cast<std::int64_t>(k));
        }
    }
    // The last mask.size() % 8 bytes, fewer than a word, are tested singly.
    for (; i < mask.size(); ++i)
        if (mask[i] != 0) segment.push_back(static_cast<std::int64_t>(i));
    GroupRows out = split_groups(std::span<const std::int64_t>(segment), codes);
    out.segment = std::move(segment);
    return out;
}

GroupRows split_groups(std::span<const std::int64_t> segment, std::span<const std::uint8_t> codes) {
    // Each k maps to segment[k]: codes are looked up by table row, while the lists hold k.
    GroupRows out = split(segment.size(), [segment](std::size_t k) { return segment[k]; }, codes);
    out.segment.assign(segment.begin(), segment.end());
    return out;
}

// With no segment, k is the row itself, so the group lists hold table rows and segment stays
// empty. gather_segments treats such picks as naming source rows directly.
GroupRows split_groups(std::span<const std::uint8_t> codes) {
    return split(codes.size(), [](std::size_t k) { return static_cast<std::int64_t>(k); }, codes);
}

// Every pick is checked before any is rewritten, so on false the picks are left as they were. On
// true, pick p becomes positions[p]: picks {2, 0} with positions {5, 9, 14} give {14, 5}.
bool compose(std::span<std::int64_t> picks, std::span<const std::int64_t> positions) noexcept {
    const auto size = static_cast<std::int64_t>(positions.size());
    for (const std::int64_t pick : picks)
        if (pick < 0 || pick >= size) return false;
    for (std::int64_t& pick : picks) pick = positions[static_cast<std::size_t>(pick)];
    return true;
}

// Starts at -1, so an empty plan gives -1, and the result plus one is the number of source rows a
// plan reaches.
std::int64_t max_row(std::span<const std::int64_t> plan) noexcept {
    std::int64_t top = -1;
    for (const std::int64_t row : plan) top = std::max(top, row);
    return top;
}

std::size_t SegmentGather::size() const noexcept {
    std::size_t total = 0;
    for (const auto& list : picks) total += list.size();
    return total;
}

void gather_segments(std::span<const SegmentGather> segments, std::span<const SourceTable> sources,
                     std::span<const TargetTable> targets, unsigned threads) {
    // offsets[s] is the first target row of segment s, the sum of the picks of all earlier
    // segments, so threads can write segments in any order without overlap. Segment sizes 3 and 5
    // give offsets 0, 3, 8.
    std::vector<std::size_t> offsets(segments.size() + 1, 0);
    for (std::size_t s = 0; s < segments.size(); ++s) offsets[s + 1] = offsets[s] + segments[s].size();
    std::size_t row_bytes = 0;
    for (const SourceTable& source : sources) row_bytes += source.cols * source.item;

    // Threads claim the next unclaimed segment from this counter, so uneven segments balance out.
    // Each thread keeps its own scratch buffers and reuses them across its segments.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        std::vector<std::vector<std::byte>> scratch(sources.size());
        std::vector<SourceTable> compact(sources.size());
        std::vector<TargetTable> at(targets.size());
        for (std::size_t s = next++; s < segments.size(); s = next++) {
            const SegmentGather& segment = segments[s];
            // A segment small enough to stay in cache is first copied in table order; the
            // drawn rows are then read from the copy. A large one is read in place.
            const bool copy = !segment.segment.empty() && segment.segment.size() * row_bytes <= kScratchBytes;
            // A copy puts segment position k at row k of a packed table, with a row stride of one
            // row's bytes and a column stride of one item, so the picks index it unchanged.
            std::span<const SourceTable> from = sources;
            if (copy) {
                for (std::size_t k = 0; k < sources.size(); ++k) {
                    const SourceTable& source = sources[k];
                    const std::size_t bytes = source.cols * source.item;
                    scratch[k].resize(segment.segment.size() * bytes);
                    gather_range(segment.segment, 0, segment.segment.size(), std::span(&source, 1),
                                 std::array{TargetTable{scratch[k].data(), source.cols, source.item}});
                    compact[k] = {scratch[k].data(),
                                  segment.segment.size(),
                                  source.cols,
                                  source.item,
                                  static_cast<std::ptrdiff_t>(bytes),
                                  static_cast<std::ptrdiff_t>(source.item)};
                }
                from = compact;
            }
            std::vector<std::int64_t> rows;
            std::size_t offset = offsets[s];
            for (const auto& list : segment.picks) {
                std::span<const std::int64_t> plan = list;
                // When reading in place with a segment, picks are positions within it and are
                // mapped to table rows first. Without a segment they already are table rows.
                if (!copy && !segment.segment.empty()) {
                    rows.resize(list.size());
                    for (std::size_t i = 0; i < list.size(); ++i)
                        rows[i] = segment.segment[static_cast<std::size_t>(list[i])];
                    plan = rows;
                }
                // Each pick list fills the next list.size() target rows of every table.
                for (std::size_t k = 0; k < targets.size(); ++k)
                    at[k] = {targets[k].data + offset * targets[k].cols * targets[k].item, targets[k].cols,
                             targets[k].item};
                gather_range(plan, 0, plan.size(), from, at);
                offset += list.size();
            }
        }
    };
    // There is at most one part per segment and always at least one; the calling thread runs one
    // of the parts.
    const std::size_t parts =
        std::min<std::size_t>(std::max(threads, 1u), std::max<std::size_t>(1, segments.size()));
    std::vector<std::jthread> workers;
    workers.reserve(parts - 1);
    for (std::size_t p = 1; p < parts; ++p) workers.emplace_back(work);
    // The jthreads join when workers goes out of scope, so every segment has been written by the
    // time the function returns.
    work();
}

}  // namespace engine
