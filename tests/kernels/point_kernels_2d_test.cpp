// inject_source, inject_source_zero and the receiver kernels of the 2D solver.
#include "point_kernel_cases.h"
#include "wave_kernels_2d.cuh"

namespace kernel_test {
namespace {

void launch_zero_forcing(DeviceArray<float>& p, DeviceArray<int>& icczero, int ncoordszero, int nY, Region r,
                         int gpu_start, int gpu_domain_local_nx, cudaStream_t stream) {
    GPU_LAUNCH(inject_source_zero, dim3(blocks_for(ncoordszero, 4)), dim3(4), stream, p.get(), icczero.get(),
               ncoordszero, nY, r.x_begin, r.x_end, gpu_start, gpu_domain_local_nx);
}

struct Points2D {
    static constexpr int kDim = 2;

    static Pos<2> shape() { return {20, 21}; }

    static void inject_source(DeviceArray<float>& p, DeviceArray<int>& icc, DeviceArray<float>& icmat, int ncoords,
                              int it, int nTic, const Pos<2>& shape, int gpu_start, Region r, cudaStream_t stream) {
        GPU_LAUNCH(::inject_source, dim3(blocks_for(ncoords, 4)), dim3(4), stream, p.get(), icc.get(), icmat.get(),
                   ncoords, it, shape[1], nTic, r.x_begin, r.x_end, gpu_start, shape[0], 8);
    }

    // (x - out_start, y, x)
    static std::vector<int> record(const Pos<2>& at, int out_start) { return {at[0] - out_start, at[1], at[0]}; }

    static void compute_frame(DeviceArray<int>& index_map, DeviceArray<float>& genout, DeviceArray<float>& p,
                              DeviceArray<int>& records, int count, const Pos<2>& shape, const OutputDomain& d,
                              cudaStream_t stream) {
        GPU_LAUNCH(compute_genout_frame_multi, dim3(blocks_for(count, 8)), dim3(8), stream, index_map.get(),
                   genout.get(), p.get(), records.get(), count, d.local_nx, shape[1], d.out_start, d.out_end, 8,
                   d.offset());
    }

    // nY = 21: rows 8 to 12 are sampled.
    static std::vector<ReceiverCase<2>> receiver_cases() {
        return {
            {"first plane of the output domain", {0, 10}, true},
            {"last plane of the output domain", {3, 10}, true},
            {"plane before the output domain", {-1, 10}, false},
            {"plane after the output domain", {4, 10}, false},
            {"y = 7", {1, 7}, false},
            {"y = 8", {1, 8}, true},
            {"y = nY - 9", {2, 12}, true},
            {"y = nY - 8", {2, 13}, false},
            {"negative y", {1, -1}, false},
            {"shared cell, first receiver", {2, 9}, true},
            {"shared cell, second receiver", {2, 9}, true},
        };
    }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Solver2D, PointKernels, ::testing::Types<Points2D>);

TEST(ZeroForcing2D, ForcesZeroAtPointsInTheRegionOnly) {
    const Pos<2> shape = Points2D::shape();
    check_point_kernel<2>(
        shape,
        [&](DeviceArray<float>& p, DeviceArray<int>& icczero, int count, Region r, cudaStream_t stream) {
            launch_zero_forcing(p, icczero, count, shape[1], r, kPointGpuStart, shape[0], stream);
        },
        [](int) { return 0.0f; });
}

// The driver forces zeros right after injecting the sources: a point of
// both lists ends the pass at 0, not at its signal sample.
TEST(ZeroForcing2D, ZeroAfterInjectionOnOneCellLeavesZero) {
    const Pos<2> shape = Points2D::shape();
    const int gpu_start = 60, nTic = 2, it = 1;
    const std::vector<float> p0 = random_values(2 * grid_cells(shape), 13, 1.0f, 2.0f);
    const Pos<2> cell{10, 9};
    DeviceArray<float> p(p0);
    DeviceArray<int> point(std::vector<int>{gpu_start + cell[0], cell[1]});
    DeviceArray<float> icmat(std::vector<float>{5.5f, 6.5f});
    const Region body{gpu_start + 8, gpu_start + 12};
    Stream stream;
    Points2D::inject_source(p, point, icmat, 1, it, nTic, shape, gpu_start, body, stream.get());
    launch_zero_forcing(p, point, 1, shape[1], body, gpu_start, shape[0], stream.get());
    stream.finish();
    std::vector<float> expected = p0;
    expected[grid_index(cell, shape)] = 0.0f;
    expect_same_array("p", expected, p.download());
}

}  // namespace
}  // namespace kernel_test
