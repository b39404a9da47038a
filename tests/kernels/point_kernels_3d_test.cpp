// inject_source and the receiver kernels of the 3D solver.
#include "point_kernel_cases.h"
#include "wave_kernels_3d.cuh"

namespace kernel_test {
namespace {

struct Points3D {
    static constexpr int kDim = 3;

    static Pos<3> shape() { return {20, 19, 18}; }

    static void inject_source(DeviceArray<float>& p, DeviceArray<int>& icc, DeviceArray<float>& icmat, int ncoords,
                              int it, int nTic, const Pos<3>& shape, int gpu_start, Region r, cudaStream_t stream) {
        GPU_LAUNCH(::inject_source, dim3(blocks_for(ncoords, 4)), dim3(4), stream, p.get(), icc.get(), icmat.get(),
                   ncoords, it, shape[1], shape[2], nTic, r.x_begin, r.x_end, gpu_start, shape[0], 8);
    }

    // (x - out_start, y, z, x)
    static std::vector<int> record(const Pos<3>& at, int out_start) { return {at[0] - out_start, at[1], at[2], at[0]}; }

    static void compute_frame(DeviceArray<int>& index_map, DeviceArray<float>& genout, DeviceArray<float>& p,
                              DeviceArray<int>& records, int count, const Pos<3>& shape, const OutputDomain& d,
                              cudaStream_t stream) {
        GPU_LAUNCH(compute_genout_frame_multi, dim3(blocks_for(count, 8)), dim3(8), stream, index_map.get(),
                   genout.get(), p.get(), records.get(), count, d.local_nx, shape[1], shape[2], d.out_start,
                   d.out_end, 8, d.offset());
    }

    // nY = 19, nZ = 18: rows and columns 8 to 10 and 8 to 9 are sampled.
    static std::vector<ReceiverCase<3>> receiver_cases() {
        return {
            {"first plane of the output domain", {0, 9, 9}, true},
            {"last plane of the output domain", {3, 9, 9}, true},
            {"plane before the output domain", {-1, 9, 9}, false},
            {"plane after the output domain", {4, 9, 9}, false},
            {"y = 7", {1, 7, 9}, false},
            {"y = 8", {1, 8, 9}, true},
            {"y = nY - 9", {2, 10, 9}, true},
            {"y = nY - 8", {2, 11, 9}, false},
            {"z = 7", {1, 9, 7}, false},
            {"z = 8", {1, 9, 8}, true},
            {"z = nZ - 9", {2, 8, 9}, true},
            {"z = nZ - 8", {2, 9, 10}, false},
            {"negative y", {1, -1, 9}, false},
            {"negative z", {1, 9, -2}, false},
            {"shared cell, first receiver", {2, 10, 8}, true},
            {"shared cell, second receiver", {2, 10, 8}, true},
        };
    }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Solver3D, PointKernels, ::testing::Types<Points3D>);

}  // namespace
}  // namespace kernel_test
