#include "engine/level_segments.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <type_traits>

namespace engine {

namespace {

// An open-addressing table from a value's 64-bit key to the code of its level, codes given
// in order of first appearance. Columns cut into segments hold few distinct values, so the
// table stays in the first-level cache.
class LevelTable {
public:
    LevelTable() : slots_(64, kEmpty) {}

    // The code of `key`; a key not seen before gets the next code, and `row` is its first row.
    std::int32_t code(std::uint64_t key, std::size_t row) {
        std::size_t slot = hash(key) & (slots_.size() - 1);
        while (slots_[slot] != kEmpty) {
            const std::int32_t code = slots_[slot];
            if (keys_[static_cast<std::size_t>(code)] == key) return code;
            slot = (slot + 1) & (slots_.size() - 1);
        }
        if (keys_.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            throw std::length_error("a column with more than 2^31 - 1 distinct values");
        const auto code = static_cast<std::int32_t>(keys_.size());
        keys_.push_back(key);
        first_rows_.push_back(row);
        slots_[slot] = code;
        if (2 * keys_.size() > slots_.size()) grow();
        return code;
    }

    std::size_t size() const noexcept { return keys_.size(); }
    const std::vector<std::uint64_t>& keys() const noexcept { return keys_; }
    const std::vector<std::size_t>& first_rows() const noexcept { return first_rows_; }

private:
    static constexpr std::int32_t kEmpty = -1;

    // The finaliser of splitmix64: consecutive integers (label-encoded levels) spread out.
    static std::size_t hash(std::uint64_t key) noexcept {
        key ^= key >> 30;
        key *= 0xbf58476d1ce4e5b9ULL;
        key ^= key >> 27;
        key *= 0x94d049bb133111ebULL;
        key ^= key >> 31;
        return static_cast<std::size_t>(key);
    }

    void grow() {
        std::vector<std::int32_t> bigger(2 * slots_.size(), kEmpty);
        for (std::size_t code = 0; code < keys_.size(); ++code) {
            std::size_t slot = hash(keys_[code]) & (bigger.size() - 1);
            while (bigger[slot] != kEmpty) slot = (slot + 1) & (bigger.size() - 1);
            bigger[slot] = static_cast<std::int32_t>(code);
        }
        slots_.swap(bigger);
    }

    std::vector<std::int32_t> slots_;
    std::vector<std::uint64_t> keys_;
    std::vector<std::size_t> first_rows_;
};

// A key that two values share exactly when they are equal: the value's bits in a type of
// 64 bits, with -0.0 made 0.0 (not-a-number never gets here).
template <typename T>
std::uint64_t key_of(T value) noexcept {
    if constexpr (std::is_floating_point_v<T>) {
        return std::bit_cast<std::uint64_t>(static_cast<double>(value) + 0.0);
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? 1 : 0;
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    } else {
        return static_cast<std::uint64_t>(value);
    }
}

// The value a key was made from, in a type that orders the values of T as T does.
template <typename T>
auto value_of_key(std::uint64_t key) noexcept {
    if constexpr (std::is_floating_point_v<T>) {
        return std::bit_cast<double>(key);
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<std::int64_t>(key);
    } else {
        return key;
    }
}

template <typename T>
Levels levels_of(const Column& column) {
    Levels levels;
    levels.codes.resize(column.size);
    LevelTable table;
    std::size_t nan_row = column.size;
    for (std::size_t i = 0; i < column.size; ++i) {
        const T value = element<T>(column, i);
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(value)) {
                if (nan_row == column.size) nan_row = i;
                levels.codes[i] = kNoLevel;
                continue;
            }
        }
        levels.codes[i] = table.code(key_of(value), i);
    }

    // Order the levels by value and renumber the rows' codes to that order. The values come
    // from the table's keys, not from the column: it is read once, so the order holds even
    // when the caller's buffer changes meanwhile.
    const std::vector<std::size_t>& first = table.first_rows();
    const std::vector<std::uint64_t>& keys = table.keys();
    std::vector<std::int32_t> by_value(table.size());
    std::iota(by_value.begin(), by_value.end(), 0);
    std::sort(by_value.begin(), by_value.end(), [&](std::int32_t a, std::int32_t b) {
        return value_of_key<T>(keys[static_cast<std::size_t>(a)]) <
               value_of_key<T>(keys[static_cast<std::size_t>(b)]);
    });
    std::vector<std::int32_t> rank(table.size());
    levels.first_rows.reserve(table.size() + 1);
    for (std::size_t r = 0; r < by_value.size(); ++r) {
        rank[static_cast<std::size_t>(by_value[r])] = static_cast<std::int32_t>(r);
        levels.first_rows.push_back(first[static_cast<std::size_t>(by_value[r])]);
    }
    levels.counts.assign(table.size(), 0);
    for (std::int32_t& code : levels.codes) {
        if (code == kNoLevel) continue;
        code = rank[static_cast<std::size_t>(code)];
        ++levels.counts[static_cast<std::size_t>(code)];
    }
    if (nan_row != column.size) {
        levels.first_rows.push_back(nan_row);
        levels.counts.push_back(0);
    }
    return levels;
}

// Rows are handled in blocks: a block's slice of every mask is cleared and then marked while
// it is in cache, so each mask byte goes out to memory once.
constexpr std::size_t kBlockRows = 4096;

}  // namespace

Levels column_levels(const Column& column) {
    return visit(column.type, [&]<typename T>() { return levels_of<T>(column); });
}

void level_segments(const Levels& levels, std::span<const std::int32_t> segment_of_level,
                    std::span<std::uint8_t* const> masks, SegmentRowLists* rows) {
    const std::size_t n = levels.codes.size();
    // Each level's segment, and one slot more for the rows of no level.
    std::vector<std::int32_t> segment(segment_of_level.begin(), segment_of_level.end());
    segment.push_back(-1);
    const std::int32_t* segment_of = segment.data();
    const std::size_t none = segment.size() - 1;

    std::vector<std::size_t> cursor;
    std::int64_t* out = nullptr;
    if (rows != nullptr) {
        rows->offsets.assign(masks.size() + 1, 0);
        for (std::size_t level = 0; level < segment_of_level.size(); ++level)
            if (segment_of_level[level] >= 0)
                rows->offsets[static_cast<std::size_t>(segment_of_level[level]) + 1] += levels.counts[level];
        std::partial_sum(rows->offsets.begin(), rows->offsets.end(), rows->offsets.begin());
        rows->rows.resize(rows->offsets.back());
        cursor.assign(rows->offsets.begin(), rows->offsets.end() - 1);
        out = rows->rows.data();
    }

    for (std::size_t start = 0; start < n; start += kBlockRows) {
        const std::size_t end = std::min(n, start + kBlockRows);
        for (std::uint8_t* mask : masks) std::memset(mask + start, 0, end - start);
        for (std::size_t i = start; i < end; ++i) {
            const std::int32_t code = levels.codes[i];
            const std::int32_t s = segment_of[code < 0 ? none : static_cast<std::size_t>(code)];
            if (s < 0) continue;
            masks[static_cast<std::size_t>(s)][i] = 1;
            if (out != nullptr) out[cursor[static_cast<std::size_t>(s)]++] = static_cast<std::int64_t>(i);
        }
    }
}

SegmentRowLists mask_rows(std::span<const std::uint8_t* const> masks, std::size_t size) {
    // The count only sizes the list. The rows and the offsets come from the second read,
    // which never writes past what it has made room for: a mask another thread changes in
    // between gives the rows that read found, not a write past the list's end.
    std::size_t total = 0;
    for (const std::uint8_t* mask : masks)
        for (std::size_t i = 0; i < size; ++i) total += mask[i] != 0;
    SegmentRowLists result;
    result.offsets.reserve(masks.size() + 1);
    result.rows.reserve(total);
    for (const std::uint8_t* mask : masks) {
        for (std::size_t i = 0; i < size; ++i)
            if (mask[i] != 0) result.rows.push_back(static_cast<std::int64_t>(i));
        result.offsets.push_back(result.rows.size());
    }
    return result;
}

RowUnion row_union(std::span<const std::span<const std::int64_t>> segments, std::size_t size) {
    RowUnion result;
    result.position.assign(size, -1);
    for (const auto& segment : segments)
        for (const std::int64_t row : segment) result.position[static_cast<std::size_t>(row)] = 0;
    for (std::size_t row = 0; row < size; ++row) {
        if (result.position[row] < 0) continue;
        result.position[row] = static_cast<std::int64_t>(result.rows.size());
        result.rows.push_back(static_cast<std::int64_t>(row));
    }
    return result;
}

}  // namespace engine
