#include "halo_exchange.h"

#include <cstddef>

#include "check_cuda.h"

// Neighbouring compute domains overlap by 2h planes: GPU g's next-level planes
// [nx - 2h, nx - h) are GPU g + 1's ghost planes [0, h), and GPU g + 1's
// planes [h, 2h) are GPU g's ghost planes [nx - h, nx). Eight planes are one
// contiguous run because x is the slowest index.
void exchange_halos_async(float** field, const int* nx, cudaStream_t* streams, int num_gpus, int plane, int h) {
    const size_t bytes = static_cast<size_t>(h * plane) * sizeof(float);
    if (num_gpus < 2) return;
    for (int g = 0; g < num_gpus; ++g) {
        if (g > 0) {
            float* dst = field[g - 1] + (2 * nx[g - 1] - h) * plane;
            const float* src = field[g] + (nx[g] + h) * plane;
            CHECK_CUDA(cudaMemcpyPeerAsync(dst, g - 1, src, g, bytes, streams[g]));
        }
        if (g < num_gpus - 1) {
            float* dst = field[g + 1] + nx[g + 1] * plane;
            const float* src = field[g] + (2 * nx[g] - 2 * h) * plane;
            CHECK_CUDA(cudaMemcpyPeerAsync(dst, g + 1, src, g, bytes, streams[g]));
        }
    }
}

void exchange_halos_async(float** field, const int* nx, cudaStream_t* streams, int num_gpus, int nY, int nZ, int h) {
    exchange_halos_async(field, nx, streams, num_gpus, nY * nZ, h);
}
