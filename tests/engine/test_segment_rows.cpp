#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/issue_split.hpp"
#include "engine/segment_rows.hpp"

TEST(SegmentRows, MaskRowsListsTheSetPositionsInOrder) {
    const std::vector<std::uint8_t> mask = {0, 1, 1, 0, 2, 0};
    EXPECT_EQ(engine::mask_rows(mask), (std::vector<std::size_t>{1, 2, 4}));
    EXPECT_TRUE(engine::mask_rows(std::vector<std::uint8_t>{}).empty());
}

TEST(SegmentRows, AndRowsMayWriteOverItsFirstOperand) {
    std::vector<std::uint8_t> a = {1, 1, 0, 1}, b = {1, 0, 1, 1};
    EXPECT_EQ(engine::and_rows(a, b, a), 2u);
    EXPECT_EQ(a, (std::vector<std::uint8_t>{1, 0, 0, 1}));
}

TEST(SegmentRows, GroupFlagsCombineTheGroupsAndTheFavourableLabel) {
    const std::vector<std::uint8_t> privileged = {1, 0, 0, 1}, unprivileged = {0, 1, 0, 0},
                                    positive = {1, 1, 0, 0};
    std::vector<std::uint8_t> out(4);
    engine::group_flags(privileged, unprivileged, positive, out);
    EXPECT_EQ(out,
              (std::vector<std::uint8_t>{engine::kPrivileged | engine::kPositive,
                                         engine::kUnprivileged | engine::kPositive, 0, engine::kPrivileged}));
    engine::group_flags(privileged, unprivileged, {}, out);
    EXPECT_EQ(
        out, (std::vector<std::uint8_t>{engine::kPrivileged, engine::kUnprivileged, 0, engine::kPrivileged}));
}
