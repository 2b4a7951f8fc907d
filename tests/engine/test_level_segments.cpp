#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "engine/level_segments.hpp"

namespace {

template <typename T>
engine::Column column(const std::vector<T>& values) {
    return engine::Column::of(std::span<const T>(values));
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The values of the levels, in the order the levels come.
template <typename T>
std::vector<T> level_values(const engine::Levels& levels, const std::vector<T>& values) {
    std::vector<T> out;
    for (std::size_t row : levels.first_rows) out.push_back(values[row]);
    return out;
}

// Masks as vectors of bytes, with the pointers the kernel writes through.
struct Masks {
    Masks(std::size_t segments, std::size_t rows) : bytes(segments, std::vector<std::uint8_t>(rows, 7)) {
        for (auto& mask : bytes) pointers.push_back(mask.data());
    }
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<std::uint8_t*> pointers;
};

TEST(ColumnLevels, OrdersLevelsByValueAndCodesEveryRow) {
    const std::vector<double> values{2, 0, 2, 1, -0.0, 0.0, 3.5};
    const engine::Levels levels = engine::column_levels(column(values));
    EXPECT_EQ(level_values(levels, values), (std::vector<double>{0, 1, 2, 3.5}));
    EXPECT_EQ(levels.codes, (std::vector<std::int32_t>{2, 0, 2, 1, 0, 0, 3}));
    EXPECT_EQ(levels.counts, (std::vector<std::size_t>{3, 1, 2, 1}));
}

TEST(ColumnLevels, NotANumberIsOneLastLevelThatHoldsNoRow) {
    const std::vector<double> values{kNaN, 1, kNaN, -4};
    const engine::Levels levels = engine::column_levels(column(values));
    ASSERT_EQ(levels.first_rows.size(), 3u);
    EXPECT_EQ(levels.first_rows[0], 3u);
    EXPECT_EQ(levels.first_rows[1], 1u);
    EXPECT_EQ(levels.first_rows[2], 0u);
    EXPECT_EQ(levels.counts, (std::vector<std::size_t>{1, 1, 0}));
    EXPECT_EQ(levels.codes, (std::vector<std::int32_t>{engine::kNoLevel, 1, engine::kNoLevel, 0}));
}

TEST(ColumnLevels, OrdersEachElementTypeByItsOwnValues) {
    // Unsigned values above the signed range, negative integers, booleans and a float32
    // column: each sorts as its own type does.
    const std::vector<std::uint64_t> big{std::numeric_limits<std::uint64_t>::max(), 1, 0};
    EXPECT_EQ(level_values(engine::column_levels(column(big)), big),
              (std::vector<std::uint64_t>{0, 1, std::numeric_limits<std::uint64_t>::max()}));
    const std::vector<std::int64_t> negative{-1, 5, std::numeric_limits<std::int64_t>::min(), 5};
    EXPECT_EQ(level_values(engine::column_levels(column(negative)), negative),
              (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), -1, 5}));
    const std::vector<std::uint8_t> flags{1, 0, 1};
    engine::Column bools = column(flags);
    bools.type = engine::ElementType::Bool;
    EXPECT_EQ(engine::column_levels(bools).codes, (std::vector<std::int32_t>{1, 0, 1}));
    const std::vector<float> singles{2.5f, -1.0f, 2.5f};
    EXPECT_EQ(engine::column_levels(column(singles)).codes, (std::vector<std::int32_t>{1, 0, 1}));
    EXPECT_TRUE(engine::column_levels(column(std::vector<double>{})).first_rows.empty());
}

TEST(ColumnLevels, ReadsAStridedColumnOfARowMajorTable) {
    // Three rows of two columns; the second column is 9, 8, 9.
    const std::vector<std::int32_t> table{1, 9, 2, 8, 3, 9};
    const engine::Column second{table.data() + 1, 3, 2 * sizeof(std::int32_t), engine::ElementType::Int32};
    EXPECT_EQ(engine::column_levels(second).codes, (std::vector<std::int32_t>{1, 0, 1}));
}

TEST(ColumnLevels, ManyLevelsGrowTheTable) {
    std::vector<std::int64_t> values(20000);
    std::mt19937_64 random(3);
    for (auto& value : values) value = static_cast<std::int64_t>(random() % 5000) - 2500;
    const engine::Levels levels = engine::column_levels(column(values));
    std::vector<std::int64_t> expected = values;
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    const std::vector<std::int64_t> got = level_values(levels, values);
    EXPECT_EQ(got, expected);
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(got[static_cast<std::size_t>(levels.codes[i])], values[i]) << i;
}

TEST(LevelSegments, WritesEveryMaskAndRowListInOnePass) {
    // Levels 0..3; levels 1 and 2 share segment 1, level 3 is in no segment, and the
    // not-a-number row is in none either.
    const std::vector<double> values{0, 1, 2, kNaN, 3, 0, 2};
    const engine::Levels levels = engine::column_levels(column(values));
    const std::vector<std::int32_t> segment_of_level{0, 1, 1, -1, -1};
    Masks masks(2, values.size());
    engine::SegmentRowLists rows;
    engine::level_segments(levels, segment_of_level, masks.pointers, &rows);
    EXPECT_EQ(masks.bytes[0], (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(masks.bytes[1], (std::vector<std::uint8_t>{0, 1, 1, 0, 0, 0, 1}));
    ASSERT_EQ(rows.segments(), 2u);
    EXPECT_EQ(std::vector<std::int64_t>(rows.of(0).begin(), rows.of(0).end()),
              (std::vector<std::int64_t>{0, 5}));
    EXPECT_EQ(std::vector<std::int64_t>(rows.of(1).begin(), rows.of(1).end()),
              (std::vector<std::int64_t>{1, 2, 6}));
}

TEST(LevelSegments, MatchesOneComparisonPerLevelAcrossBlocks) {
    // More rows than one block, so block edges are crossed; masks only, no row lists.
    std::vector<std::int16_t> values(10007);
    std::mt19937 random(5);
    for (auto& value : values) value = static_cast<std::int16_t>(random() % 13);
    const engine::Levels levels = engine::column_levels(column(values));
    std::vector<std::int32_t> segment_of_level(levels.first_rows.size());
    for (std::size_t l = 0; l < segment_of_level.size(); ++l)
        segment_of_level[l] = static_cast<std::int32_t>(l);
    Masks masks(segment_of_level.size(), values.size());
    engine::level_segments(levels, segment_of_level, masks.pointers, nullptr);
    for (std::size_t l = 0; l < segment_of_level.size(); ++l) {
        const std::int16_t level = values[levels.first_rows[l]];
        for (std::size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(masks.bytes[l][i], values[i] == level ? 1 : 0) << l << " " << i;
    }
}

TEST(MaskRows, ListsTheRowsOfEveryMask) {
    const std::vector<std::uint8_t> a{0, 2, 0, 1}, b{0, 0, 0, 0}, c{1, 1, 1, 1};
    const std::vector<const std::uint8_t*> masks{a.data(), b.data(), c.data()};
    const engine::SegmentRowLists rows = engine::mask_rows(masks, 4);
    ASSERT_EQ(rows.segments(), 3u);
    EXPECT_EQ(std::vector<std::int64_t>(rows.of(0).begin(), rows.of(0).end()),
              (std::vector<std::int64_t>{1, 3}));
    EXPECT_TRUE(rows.of(1).empty());
    EXPECT_EQ(rows.of(2).size(), 4u);
    EXPECT_EQ(engine::mask_rows({}, 4).segments(), 0u);
}

// Two masks of one page each, the second unreadable at first. The first read of the second
// mask faults, after the first mask has been read in full; the fault handler then sets every
// byte of the first mask and makes the second readable, so the first mask has changed
// between two readings, as a mask another thread writes meanwhile can.
namespace changing_mask {

std::uint8_t* first = nullptr;
std::uint8_t* second = nullptr;
std::size_t page = 0;
struct sigaction previous{};

void on_fault(int, siginfo_t* info, void*) {
    auto* at = static_cast<std::uint8_t*>(info->si_addr);
    if (at >= second && at < second + page) {
        std::memset(first, 1, page);
        mprotect(second, page, PROT_READ | PROT_WRITE);
        return;
    }
    // Any other fault is a real one: the instruction faults again under the previous handler.
    sigaction(SIGSEGV, &previous, nullptr);
}

}  // namespace changing_mask

TEST(MaskRows, AMaskChangedWhileItIsReadIsNeverWrittenPast) {
    using namespace changing_mask;
    page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* memory = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    first = static_cast<std::uint8_t*>(memory);
    second = first + page;
    std::memset(first, 0, 2 * page);
    std::vector<std::int64_t> second_rows;
    for (std::size_t i = 100; i < 110; ++i) {
        second[i] = 1;
        second_rows.push_back(static_cast<std::int64_t>(i));
    }
    ASSERT_EQ(mprotect(second, page, PROT_NONE), 0);
    struct sigaction handler{};
    handler.sa_sigaction = &on_fault;
    handler.sa_flags = SA_SIGINFO;
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &handler, &previous), 0);

    const std::vector<const std::uint8_t*> masks{first, second};
    const engine::SegmentRowLists rows = engine::mask_rows(masks, page);
    sigaction(SIGSEGV, &previous, nullptr);
    ASSERT_EQ(first[0], 1) << "the fault that changes the first mask did not happen";

    // Each list holds the rows of one reading of its mask: the first mask's rows before or
    // after the change, and the second mask's own rows.
    ASSERT_EQ(rows.segments(), 2u);
    const std::vector<std::int64_t> a(rows.of(0).begin(), rows.of(0).end());
    const std::vector<std::int64_t> b(rows.of(1).begin(), rows.of(1).end());
    EXPECT_TRUE(a.empty() || a.size() == page) << a.size();
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], static_cast<std::int64_t>(i));
    EXPECT_EQ(b, second_rows);
    munmap(memory, 2 * page);
}

TEST(RowUnion, PositionsEveryRowAmongTheRowsOfAnySegment) {
    const std::vector<std::int64_t> a{5, 1}, b{1, 3}, empty{};
    const std::vector<std::span<const std::int64_t>> segments{a, b, empty};
    const engine::RowUnion joined = engine::row_union(segments, 7);
    EXPECT_EQ(joined.rows, (std::vector<std::int64_t>{1, 3, 5}));
    EXPECT_EQ(joined.position, (std::vector<std::int64_t>{-1, 0, -1, 1, -1, 2, -1}));
}

}  // namespace
