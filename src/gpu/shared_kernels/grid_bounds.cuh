// Which cells and points a kernel of either solver may touch.
//
// Every kernel is launched on one x-region [x_begin, x_end) of one GPU and
// decides per thread whether it has work; the wave kernels also leave the
// outer halo_width rows (and columns) alone, because their stencils would
// read past the grid there. Keeping these tests in one place keeps the
// update kernels, the injection kernels and the receiver sampling agreeing
// on what "inside" means.
#pragma once

#include "gpu_runtime.h"

// True when global x-plane x lies in the launched region [x_begin, x_end).
__device__ __forceinline__ bool in_region(int x, int x_begin, int x_end) {
    return x_begin <= x && x < x_end;
}

// True when index v along an axis of n cells is at least halo_width away
// from both ends: the cells that the wave kernels update.
__device__ __forceinline__ bool inside_margins(int v, int n, int halo_width) {
    return halo_width <= v && v < n - halo_width;
}
