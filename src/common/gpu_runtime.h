// One include for the CUDA runtime in both builds: the real runtime when the
// cuda backend compiles (nvcc or the host compiler against the toolkit), the
// CPU stand-in `hostgpu` when the host backend compiles.
#pragma once

#if defined(HOSTGPU_BUILD)
#include "hostgpu/runtime.h"
#else
#include <cuda_runtime.h>
#endif

// GPU_LAUNCH(kernel, grid, block, stream, args...): a kernel launch with no
// dynamic shared memory. A real <<<...>>> launch under nvcc; on the CPU the
// stand-in queues it on the stream and runs it on its thread pool.
#if defined(__CUDACC__)
#define GPU_LAUNCH(KERNEL, GRID, BLOCK, STREAM, ...) KERNEL<<<(GRID), (BLOCK), 0, (STREAM)>>>(__VA_ARGS__)
#define HOSTGPU_INDEX_KERNEL(KERNEL, BODY, RANK) static_assert(true, "")
#else
#define GPU_LAUNCH(KERNEL, GRID, BLOCK, STREAM, ...) \
    ::hostgpu::launch<&KERNEL>((GRID), (BLOCK), 0, (STREAM), __VA_ARGS__)
#endif

// Global thread indices of the calling thread, as the kernels' per-thread
// bodies take them.
#if defined(__CUDACC__) || defined(HOSTGPU_BUILD)
__device__ __forceinline__ int global_thread_x() { return static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); }
__device__ __forceinline__ int global_thread_y() { return static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y); }
__device__ __forceinline__ int global_thread_z() { return static_cast<int>(blockIdx.z * blockDim.z + threadIdx.z); }
#endif
