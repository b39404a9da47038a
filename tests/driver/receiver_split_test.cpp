#include "receiver_split.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int nY = 20, nZ = 18;

// Output domains [0, 50) and [50, 100) of two GPUs.
TEST(ReceiverSplit, ThreeDimensionalRecordsKeepFileOrderPerDomain) {
    std::vector<int> rows = {
        60, 10, 10,   // A: GPU 1
        20, 10, 10,   // B: GPU 0
        100, 10, 10,  // C: x = nX, nobody
        99, 12, 9,    // D: GPU 1, last plane
        49, -2, 3,    // E: GPU 0, negative y still owned
        50, nY, 5,    // F: y = nY, nobody
        10, 5, nZ,    // G: z = nZ, nobody
        -1, 5, 5,     // H: x < 0, nobody
    };
    const int count = static_cast<int>(rows.size() / 3);
    ASSERT_EQ(count_coordsout_local(rows.data(), count, nY, nZ, 0, 50), 2);
    ASSERT_EQ(count_coordsout_local(rows.data(), count, nY, nZ, 50, 100), 2);

    std::vector<int> gpu0(2 * 4, -7), gpu1(2 * 4, -7);
    separate_coordsout_local(gpu0.data(), count, rows.data(), nY, nZ, 0, 50);
    separate_coordsout_local(gpu1.data(), count, rows.data(), nY, nZ, 50, 100);
    EXPECT_EQ(gpu0, (std::vector<int>{20, 10, 10, 20, 49, -2, 3, 49}));
    EXPECT_EQ(gpu1, (std::vector<int>{10, 10, 10, 60, 49, 12, 9, 99}));
}

TEST(ReceiverSplit, TwoDimensionalRecordsHaveNoZ) {
    std::vector<int> rows = {
        49, 3,    // GPU 0
        50, 19,   // GPU 1, y = nY - 1
        50, 20,   // y = nY: nobody
        0, -1,    // GPU 0, negative y owned
    };
    const int count = static_cast<int>(rows.size() / 2);
    ASSERT_EQ(count_coordsout_local(rows.data(), count, nY, 0, 50), 2);
    ASSERT_EQ(count_coordsout_local(rows.data(), count, nY, 50, 100), 1);
    std::vector<int> gpu0(6), gpu1(3);
    separate_coordsout_local(gpu0.data(), count, rows.data(), nY, 0, 50);
    separate_coordsout_local(gpu1.data(), count, rows.data(), nY, 50, 100);
    EXPECT_EQ(gpu0, (std::vector<int>{49, 3, 49, 0, -1, 0}));
    EXPECT_EQ(gpu1, (std::vector<int>{0, 19, 50}));
}

TEST(ReceiverSplit, NoRowsGiveNothing) {
    int unused = 0;
    EXPECT_EQ(count_coordsout_local(&unused, 0, nY, nZ, 0, 50), 0);
    EXPECT_EQ(count_coordsout_local(&unused, 0, nY, 0, 50), 0);
    separate_coordsout_local(&unused, 0, &unused, nY, nZ, 0, 50);
    EXPECT_EQ(unused, 0);
}

}  // namespace
