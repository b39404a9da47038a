// Time-level advance, the same kernel in both solvers.
#pragma once

#include "gpu_runtime.h"

// proceed_time: dst[i] = src[i] for i < n, the 32-bit pattern unchanged
// (no arithmetic touches it, so NaN payloads and -0 survive). The driver
// calls it as proceed_time(F, F + N, N) to make the next level of field F
// its current level. Per element: 4 B read, 4 B written.
__device__ __forceinline__ void proceed_time_thread(int i, float* dst, const float* src, int n) {
    if (i >= n) return;
    dst[i] = src[i];
}

__global__ void proceed_time(float* dst, const float* src, int n);
HOSTGPU_INDEX_KERNEL(proceed_time, proceed_time_thread, 1);

#if defined(HOSTGPU_BUILD)
#include <cstring>

// Row form of proceed_time for the CPU stand-in: proceed_time_thread(i) for
// every i in [i_begin, i_end), as one block copy (the levels never overlap:
// the driver copies F + N to F, N elements).
__device__ __forceinline__ void proceed_time_row(int i_begin, int i_end, float* dst, const float* src, int n) {
    const int end = i_end < n ? i_end : n;
    if (i_begin < end) std::memcpy(dst + i_begin, src + i_begin, static_cast<size_t>(end - i_begin) * sizeof(float));
}
HOSTGPU_ROW_FORM(proceed_time, proceed_time_row);
#endif
