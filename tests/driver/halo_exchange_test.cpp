// Runs with three emulated GPUs (HOSTGPU_DEVICE_COUNT=3).
#include "halo_exchange.h"

#include <gtest/gtest.h>

#include <vector>

#include "decomposition.h"

namespace {

// Fills every GPU's field (both levels) with a value that names the GPU, the
// level and the local plane, exchanges, and checks plane by plane.
class HaloExchange : public ::testing::TestWithParam<int> {
protected:
    static constexpr int nY = 3, nZ = 5, nX = 100;
    static float marker(int g, int level, int plane) { return 10000.0f * g + 1000.0f * level + plane; }

    void run(int dims) {
        const int n = 3;
        dec = decompose_x(nX, n);
        plane = dims == 3 ? nY * nZ : nY;
        for (int g = 0; g < n; ++g) {
            ASSERT_EQ(cudaSetDevice(g), cudaSuccess);
            ASSERT_EQ(cudaStreamCreateWithPriority(&streams[g], cudaStreamNonBlocking, -1), cudaSuccess);
            const int nx = dec.gpu_domain_local_nx[g];
            host[g].resize(static_cast<size_t>(2 * nx * plane));
            for (int level = 0; level < 2; ++level)
                for (int x = 0; x < nx; ++x)
                    for (int c = 0; c < plane; ++c) host[g][(level * nx + x) * plane + c] = marker(g, level, x);
            ASSERT_EQ(cudaMalloc(&field[g], host[g].size() * sizeof(float)), cudaSuccess);
            ASSERT_EQ(cudaMemcpy(field[g], host[g].data(), host[g].size() * sizeof(float), cudaMemcpyHostToDevice),
                      cudaSuccess);
        }
        if (dims == 3)
            exchange_halos_async(field, dec.gpu_domain_local_nx, streams, n, nY, nZ, halo_width);
        else
            exchange_halos_async(field, dec.gpu_domain_local_nx, streams, n, nY, halo_width);
        // Copies into GPU g come from its neighbours' streams: wait for all
        // before reading or releasing anything.
        for (int g = 0; g < n; ++g) {
            ASSERT_EQ(cudaSetDevice(g), cudaSuccess);
            ASSERT_EQ(cudaStreamSynchronize(streams[g]), cudaSuccess);
        }
        for (int g = 0; g < n; ++g) {
            ASSERT_EQ(cudaSetDevice(g), cudaSuccess);
            ASSERT_EQ(cudaMemcpy(host[g].data(), field[g], host[g].size() * sizeof(float), cudaMemcpyDeviceToHost),
                      cudaSuccess);
            ASSERT_EQ(cudaFree(field[g]), cudaSuccess);
            ASSERT_EQ(cudaStreamDestroy(streams[g]), cudaSuccess);
        }
    }

    Decomposition dec{};
    int plane = 0;  // floats per x-plane
    float* field[kMaxGpus] = {};
    cudaStream_t streams[kMaxGpus] = {};
    std::vector<float> host[kMaxGpus];
};

TEST_P(HaloExchange, NextLevelGhostPlanesComeFromTheNeighbour) {
    run(GetParam());
    for (int g = 0; g < 3; ++g) {
        const int nx = dec.gpu_domain_local_nx[g];
        for (int level = 0; level < 2; ++level)
            for (int x = 0; x < nx; ++x) {
                float want = marker(g, level, x);
                if (level == 1 && g > 0 && x < 8)  // left ghost: the left neighbour's planes [nx-16, nx-8)
                    want = marker(g - 1, 1, dec.gpu_domain_local_nx[g - 1] - 16 + x);
                if (level == 1 && g < 2 && x >= nx - 8)  // right ghost: the right neighbour's planes [8, 16)
                    want = marker(g + 1, 1, x - (nx - 8) + 8);
                for (int c = 0; c < plane; ++c)
                    ASSERT_EQ(host[g][(level * nx + x) * plane + c], want)
                        << "gpu " << g << " level " << level << " plane " << x << " cell " << c;
            }
    }
}

// After the exchange, neighbours agree on all 16 shared global planes.
TEST_P(HaloExchange, NeighboursAgreeOnSharedPlanes) {
    run(GetParam());
    for (int g = 0; g + 1 < 3; ++g) {
        const int nx = dec.gpu_domain_local_nx[g], nx1 = dec.gpu_domain_local_nx[g + 1];
        for (int x = dec.gpu_start[g + 1]; x < dec.gpu_end[g]; ++x) {
            const int left = x - dec.gpu_start[g], right = x - dec.gpu_start[g + 1];
            EXPECT_EQ(host[g][(nx + left) * plane], host[g + 1][(nx1 + right) * plane]) << "global plane " << x;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Dims, HaloExchange, ::testing::Values(2, 3));

TEST(HaloExchangeSingleGpu, CopiesNothing) {
    float* field[kMaxGpus] = {};
    int nx[kMaxGpus] = {100};
    cudaStream_t streams[kMaxGpus] = {};
    // No copy may be attempted: the null field would make any copy fail.
    exchange_halos_async(field, nx, streams, 1, 4, 5, halo_width);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
