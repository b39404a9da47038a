#include "host_arrays.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

namespace {

// The library never releases its arrays (they live for the run); a test does,
// table by table as the layout describes them, so that LeakSanitizer stays
// quiet and AddressSanitizer checks that each table and the block are blocks
// of their own.
template <class T>
void release_2d(T** a) {
    std::free(a[0]);
    std::free(a);
}

template <class T>
void release_3d(T*** a) {
    std::free(a[0][0]);
    std::free(a[0]);
    std::free(a);
}

// ---------------------------------------------------------------------------
// Layout examples.

TEST(HostArrayLayout, TwoDimensionalRowsAreConsecutiveRunsOfOneBlock) {
    float** a = allocate_f_2d(3, 4);
    ASSERT_NE(a[0], nullptr);
    EXPECT_EQ(a[1], a[0] + 4);
    EXPECT_EQ(a[2], a[0] + 8);
    for (int p = 0; p < 12; ++p) a[0][p] = static_cast<float>(p);  // the block really holds 12 floats
    EXPECT_EQ(a[2][3], 11.0f);
    release_2d(a);
}

TEST(HostArrayLayout, ThreeDimensionalTablesLeadIntoOneBlock) {
    float*** a = allocate_f_3d(2, 3, 4);
    float* block = a[0][0];
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(a[0][1], block + 4);
    EXPECT_EQ(a[0][2], block + 8);
    EXPECT_EQ(a[1][0], block + 12);
    EXPECT_EQ(a[1], a[0] + 3);  // plane table entries point into one row table
    for (int p = 0; p < 24; ++p) block[p] = static_cast<float>(p);
    EXPECT_EQ(a[1][2][3], 23.0f);
    release_3d(a);
}

TEST(HostArrayLayout, FirstExtentOneStillSetsUpEveryRow) {
    int*** a = allocate_i_3d(1, 5, 3);
    for (int j = 0; j < 5; ++j) EXPECT_EQ(a[0][j], a[0][0] + j * 3) << "row " << j;
    release_3d(a);
}

// A driver with no sources or receivers asks for a first extent of 0 and still
// hands the first entry to the reader as an empty block.
TEST(HostArrayLayout, FirstExtentZeroKeepsFirstEntryReadable) {
    float** f2 = allocate_f_2d(0, 3);
    int** i2 = allocate_i_2d(0, 3);
    float*** f3 = allocate_f_3d(0, 2, 2);
    int*** i3 = allocate_i_3d(0, 2, 2);
    EXPECT_NE(f2[0], nullptr);
    EXPECT_NE(i2[0], nullptr);
    EXPECT_NE(f3[0][0], nullptr);
    EXPECT_NE(i3[0][0], nullptr);
    release_2d(f2);
    release_2d(i2);
    release_3d(f3);
    release_3d(i3);
}

// ---------------------------------------------------------------------------
// Every element reached through the tables is the block element the grid
// index layout names, and the block starts zeroed (a short input file must
// leave zeros behind, not heap garbage).

struct Extents {
    int nx, ny, nz;
};

void PrintTo(const Extents& e, std::ostream* os) { *os << e.nx << " x " << e.ny << " x " << e.nz; }

std::string extents_name(const testing::TestParamInfo<Extents>& info) {
    return std::to_string(info.param.nx) + "x" + std::to_string(info.param.ny) + "x" + std::to_string(info.param.nz);
}

template <class T>
void expect_2d_layout(T** a, int nx, int ny) {
    T* block = a[0];
    for (int64_t p = 0; p < int64_t{nx} * ny; ++p) ASSERT_EQ(block[p], T{0}) << "block position " << p;
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j) ASSERT_EQ(&a[i][j], block + (int64_t{i} * ny + j)) << i << "," << j;
}

template <class T>
void expect_3d_layout(T*** a, int nx, int ny, int nz) {
    T* block = a[0][0];
    for (int64_t p = 0; p < int64_t{nx} * ny * nz; ++p) ASSERT_EQ(block[p], T{0}) << "block position " << p;
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k)
                ASSERT_EQ(&a[i][j][k], block + ((int64_t{i} * ny + j) * nz + k)) << i << "," << j << "," << k;
}

// Leaves a freed chunk of `bytes` full of garbage where the allocator is likely
// to hand it out again, so a block that is not zeroed on purpose shows it.
void dirty_heap(size_t bytes) {
    void* p = std::malloc(bytes);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, bytes);
    std::free(p);
}

class HostArrayIndexing : public testing::TestWithParam<Extents> {};

TEST_P(HostArrayIndexing, TwoDimensionalFloatAndInt) {
    const Extents e = GetParam();
    const size_t block_bytes = static_cast<size_t>(e.nx) * e.ny * 4;
    dirty_heap(block_bytes);
    float** f = allocate_f_2d(e.nx, e.ny);
    expect_2d_layout(f, e.nx, e.ny);
    release_2d(f);
    dirty_heap(block_bytes);
    int** i = allocate_i_2d(e.nx, e.ny);
    expect_2d_layout(i, e.nx, e.ny);
    release_2d(i);
}

TEST_P(HostArrayIndexing, ThreeDimensionalFloatAndInt) {
    const Extents e = GetParam();
    const size_t block_bytes = static_cast<size_t>(e.nx) * e.ny * e.nz * 4;
    dirty_heap(block_bytes);
    float*** f = allocate_f_3d(e.nx, e.ny, e.nz);
    expect_3d_layout(f, e.nx, e.ny, e.nz);
    release_3d(f);
    dirty_heap(block_bytes);
    int*** i = allocate_i_3d(e.nx, e.ny, e.nz);
    expect_3d_layout(i, e.nx, e.ny, e.nz);
    release_3d(i);
}

INSTANTIATE_TEST_SUITE_P(Extents, HostArrayIndexing,
                         testing::Values(Extents{2, 3, 4}, Extents{3, 4, 1}, Extents{1, 1, 1}, Extents{1, 6, 2},
                                         Extents{5, 1, 3}, Extents{0, 3, 2}, Extents{7, 9, 11}, Extents{64, 32, 16}),
                         extents_name);

// ---------------------------------------------------------------------------
// Refusals end the process with status 1 and a message instead of handing
// back a table that leads nowhere.

class HostArrayRefusal : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(HostArrayRefusal, NegativeExtentsExitWithStatusOne) {
    EXPECT_EXIT(allocate_f_2d(-1, 4), testing::ExitedWithCode(1), "Error: invalid host array extents -1 x 4\n");
    EXPECT_EXIT(allocate_i_2d(3, -2), testing::ExitedWithCode(1), "Error: invalid host array extents 3 x -2\n");
    EXPECT_EXIT(allocate_f_3d(2, 3, -4), testing::ExitedWithCode(1), "Error: invalid host array extents 2 x 3 x -4\n");
    EXPECT_EXIT(allocate_i_3d(-2, 3, 4), testing::ExitedWithCode(1), "Error: invalid host array extents -2 x 3 x 4\n");
}

TEST_F(HostArrayRefusal, ElementCountBeyondAddressSpaceExitsWithStatusOne) {
    EXPECT_EXIT(allocate_f_3d(INT_MAX, INT_MAX, INT_MAX), testing::ExitedWithCode(1),
                "Error: cannot allocate host memory for 2147483647 x 2147483647 x 2147483647 elements\n");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLORE_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILLORE_SANITIZED_ALLOCATOR 1
#endif
#endif

// An address-space limit in the child makes the 4 GiB block impossible, so the
// allocator's own exhaustion path runs.
TEST_F(HostArrayRefusal, ExhaustedMemoryNamesTheByteCount) {
#ifdef QUILLORE_SANITIZED_ALLOCATOR
    GTEST_SKIP() << "sanitizer allocators abort on failed allocations instead of returning null";
#endif
    auto allocate_under_limit = [] {
        const rlimit limit{rlim_t{2} << 30, rlim_t{2} << 30};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
        allocate_f_2d(1024, 1 << 20);
    };
    EXPECT_EXIT(allocate_under_limit(), testing::ExitedWithCode(1),
                "Error: cannot allocate 4294967296 bytes of host memory\n");
}

// ---------------------------------------------------------------------------
// Index helpers and sign.

struct IntCase {
    int64_t got, expected;
};

TEST(HostIndexHelpers, FlattenFollowsGridLayoutWhateverTheFirstExtent) {
    const IntCase cases[] = {
        {flatten_2d_index_host(2, 3, 0, 10), 23},
        {flatten_2d_index_host(2, 3, 7, 10), 23},
        {flatten_2d_index_host(2, 3, 1000, 10), 23},
        {flatten_3d_index_host(1, 2, 3, 99, 5, 7), 52},
        {flatten_3d_index_host(1, 2, 3, 0, 5, 7), 52},
        {flatten_3d_index_host(1, 2, 3, 2, 5, 7), 52},
        {flatten_4d_index_host(1, 2, 3, 4, 9, 5, 6, 7), ((1 * 5 + 2) * 6 + 3) * 7 + 4},
        {flatten_4d_index_host(1, 2, 3, 4, 0, 5, 6, 7), ((1 * 5 + 2) * 6 + 3) * 7 + 4},
        {flatten_4d_index_host(0, 0, 0, 0, 1, 1, 1, 1), 0},
        // Up to the top of the 32-bit range, and widened with its sign.
        {flatten_2d_index_host(1, 0, 2, INT_MAX), INT_MAX},
        {flatten_3d_index_host(1023, 1023, 1023, 1024, 1024, 1024), (int64_t{1} << 30) - 1},
        {flatten_2d_index_host(-1, 0, 1, 1), -1},
    };
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) EXPECT_EQ(cases[c].got, cases[c].expected) << "case " << c;
}

TEST(HostIndexHelpers, SignOfExtremesAndZero) {
    const IntCase cases[] = {
        {sign(INT_MIN), -1}, {sign(-1), -1}, {sign(0), 0}, {sign(1), 1}, {sign(INT_MAX), 1},
    };
    for (const IntCase& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
