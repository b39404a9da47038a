// proceed_time and extract_pressure_values, the kernels both solvers launch
// unchanged.
#include "kernel_test_support.h"
#include "receiver_sampling.cuh"
#include "time_level.cuh"

namespace kernel_test {
namespace {

// Bit patterns that arithmetic would disturb: NaNs with payloads (signalling
// one included), both zeros, infinities, subnormals, extremes.
const std::uint32_t kPatterns[] = {0x7FC12345u, 0x7F800001u, 0xFFC00001u, 0x80000000u, 0x00000000u,
                                   0x7F800000u, 0xFF800000u, 0x00000001u, 0x807FFFFFu, 0x7F7FFFFFu};

std::vector<float> patterned_values(int n) {
    std::vector<float> v = random_values(n, 19, -3.0f, 3.0f);
    for (int i = 0; i < n; ++i)
        if (i % 3 == 0) v[i] = float_with_bits(kPatterns[(i / 3) % (sizeof kPatterns / sizeof kPatterns[0])]);
    return v;
}

struct CopyCase {
    const char* name;
    int n;
    unsigned block;
};

// Separate source and destination with room past n: elements [0, n) arrive
// bit for bit, the rest of the destination keeps its sentinel even where
// the grid has threads past n.
TEST(ProceedTime, CopiesTheFirstNElementsBitForBit) {
    const CopyCase cases[] = {
        {"n not a multiple of the block", 37, 32},
        {"n a multiple of the block", 64, 32},
        {"n = 0 with a block of threads", 0, 32},
    };
    for (const CopyCase& cc : cases) {
        SCOPED_TRACE(cc.name);
        const int room = cc.n + 40;
        const std::vector<float> source = patterned_values(room);
        const std::vector<float> before(room, kSentinel);
        DeviceArray<float> src(source);
        DeviceArray<float> dst(before);
        Stream stream;
        GPU_LAUNCH(proceed_time, dim3(blocks_for(room, cc.block)), dim3(cc.block), stream.get(), dst.get(), src.get(),
                   cc.n);
        stream.finish();
        std::vector<float> expected = before;
        std::copy(source.begin(), source.begin() + cc.n, expected.begin());
        expect_same_array("dst", expected, dst.download());
        expect_same_array("src", source, src.download());
    }
}

// The solvers' use: proceed_time(F, F + N, N) makes the next level the current one.
TEST(ProceedTime, MovesTheNextLevelOntoTheCurrentLevelInPlace) {
    const int n = 50;
    std::vector<float> field = random_values(2 * n, 23, -1.0f, 1.0f);
    const std::vector<float> next = patterned_values(n);
    std::copy(next.begin(), next.end(), field.begin() + n);
    DeviceArray<float> device(field);
    Stream stream;
    GPU_LAUNCH(proceed_time, dim3(blocks_for(n, 16)), dim3(16), stream.get(), device.get(), device.get() + n, n);
    stream.finish();
    std::vector<float> expected = next;
    expected.insert(expected.end(), next.begin(), next.end());
    expect_same_array("field", expected, device.download());
}

// Every negative entry marks a rejected receiver, which reads 0.0; the
// others read p through their index.
TEST(ExtractPressureValues, GathersThroughTheTableAndZeroesRejectedReceivers) {
    const std::vector<float> p_host = random_values(8, 29, 1.0f, 2.0f);
    const std::vector<int> table = {5, kRejectedReceiver, 0, 7, -7, 5};
    const std::vector<float> expected = {p_host[5], 0.0f, p_host[0], p_host[7], 0.0f, p_host[5]};
    const int count = static_cast<int>(table.size());
    DeviceArray<float> p(p_host);
    DeviceArray<int> index_map(table);
    DeviceArray<float> genout(std::vector<float>(count + 4, kSentinel));
    Stream stream;
    GPU_LAUNCH(extract_pressure_values, dim3(2), dim3(8), stream.get(), index_map.get(), genout.get(), p.get(), count);
    stream.finish();
    std::vector<float> with_room = expected;
    with_room.resize(count + 4, kSentinel);
    expect_same_array("d_genout_local", with_room, genout.download());
}

}  // namespace
}  // namespace kernel_test
