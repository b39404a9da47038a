// Receiver sampling shared by both solvers.
//
// At the first output step compute_genout_frame_multi (one per solver)
// resolves every receiver of a GPU to the next-level index of its cell in p
// and stores it in d_index_map; every later output step only gathers
// through that table with extract_pressure_values. A receiver that fails
// the first step's tests must read 0.0 in every later frame too, so its
// table entry carries a marker that no index can take.
#pragma once

#include "gpu_runtime.h"

// d_index_map entry of a rejected receiver. Indices into p are never
// negative, so every negative entry counts as rejected.
constexpr int kRejectedReceiver = -1;

// First-frame bookkeeping of receiver i: idx is its next-level index in p,
// or kRejectedReceiver. Per receiver: 4 B of p read when sampled, 8 B written.
__device__ __forceinline__ void store_first_sample(int* d_index_map, float* d_genout_local, const float* p, int i,
                                                   int idx) {
    d_genout_local[i] = idx == kRejectedReceiver ? 0.0f : p[idx];
    d_index_map[i] = idx;
}

// extract_pressure_values: d_genout_local[i] = p[d_index_map[i]], or 0.0f
// for a rejected receiver (negative entry). Per receiver: 4 B of the table
// and 4 B of p read, 4 B written.
__device__ __forceinline__ void extract_pressure_values_thread(int i, int* d_index_map, float* d_genout_local,
                                                               float* p, int ncoordsout_local) {
    if (i >= ncoordsout_local) return;
    const int idx = d_index_map[i];
    d_genout_local[i] = idx < 0 ? 0.0f : p[idx];
}

__global__ void extract_pressure_values(int* d_index_map, float* d_genout_local, float* p, int ncoordsout_local);
HOSTGPU_INDEX_KERNEL(extract_pressure_values, extract_pressure_values_thread, 1);
