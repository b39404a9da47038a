// Kernels of the 3D solver. Each kernel's work per thread is an inline
// function of its global thread indices (`<kernel>_thread`), shared by the
// nvcc build and the CPU stand-in, which calls it over the launch's whole
// index box. Never include this header together with wave_kernels_2d.cuh:
// the kernels of the two solvers carry the same names.
//
// Grid arrays are x-major with z fastest: cell (x, y, z) of a GPU's compute
// domain is (x * nY + y) * nZ + z, its next level N = gpu_domain_local_nx *
// nY * nZ elements further on.
#pragma once

#include "gpu_runtime.h"
#include "grid_bounds.cuh"
#include "receiver_sampling.cuh"
#include "staggered_stencil.cuh"
#include "time_level.cuh"

// Current-level index of the cell of wave-update thread (i, j, k), or -1
// when the thread has nothing to do: its plane x_begin + i is outside the
// region, or y = j or z = k lies within halo_width of an end of the grid.
__device__ __forceinline__ int wave_cell_3d(int i, int j, int k, int halo_width, int nY, int nZ, int x_begin,
                                            int x_end, int x_offset) {
    if (i < 0 || !in_region(x_begin + i, x_begin, x_end) || !inside_margins(j, nY, halo_width) ||
        !inside_margins(k, nZ, halo_width))
        return -1;
    return ((i + x_offset) * nY + j) * nZ + k;
}

__device__ __forceinline__ StaggeredGrid<3> staggered_grid_3d(int halo_width, int gpu_domain_local_nx, int nY,
                                                              int nZ, float dX, float dT, int ndmap) {
    return StaggeredGrid<3>{{nY * nZ, nZ, 1}, gpu_domain_local_nx * nY * nZ, halo_width, ndmap, dX, dT};
}

// fd_u: velocity step of the region's cells outside the y and z margins,
//   u_a' = (u_a - f * D_a) * a_exp,   f = (dT / rho) / (1 + p / K),
//   D_a  = (sum_t w_t (p[x + (t+1) e_a] - p[x - t e_a]) + w_c C_a) / dX,
// in the operation order of update_velocity (staggered_stencil.cuh).
// Per cell (8 taps): 73 loads of current-level p over 55 distinct cells
// (292 B issued, 4 B compulsory once the neighbours hit cache), u1..u3
// 12 B, rho, K, a_exp, dcmap 16 B, 9 weights 36 B (cache-resident); writes
// u1'..u3' 12 B. About 44 B of DRAM traffic per cell.
__device__ __forceinline__ void fd_u_thread(int i, int j, int k, float* rho, float* K, float* dmap, int* dcmap,
                                            float* a_exp, float* p, float* u1, float* u2, float* u3, int halo_width,
                                            int gpu_domain_local_nx, [[maybe_unused]] int nX, int nY, int nZ,
                                            float dX, float dT, int ndmap, int x_begin, int x_end, int x_offset) {
    const int c = wave_cell_3d(i, j, k, halo_width, nY, nZ, x_begin, x_end, x_offset);
    if (c < 0) return;
    float* const u[3] = {u1, u2, u3};
    update_velocity<3>(staggered_grid_3d(halo_width, gpu_domain_local_nx, nY, nZ, dX, dT, ndmap), c, dcmap[c], rho, K,
                       dmap, a_exp, p, u);
}

__global__ void fd_u(float* rho, float* K, float* dmap, int* dcmap, float* a_exp, float* p, float* u1, float* u2,
                     float* u3, int halo_width, int gpu_domain_local_nx, int nX, int nY, int nZ, float dX, float dT,
                     int ndmap, int x_begin, int x_end, int x_offset);
HOSTGPU_INDEX_KERNEL(fd_u, fd_u_thread, 3);

#if defined(HOSTGPU_BUILD)
// The first and last cell of row (i, j) of a wave update, in [k_begin,
// k_end): the tests of wave_cell_3d, made once for the row. False when the
// row has no cell to update.
__device__ __forceinline__ bool wave_row_3d(int i, int j, int k_begin, int k_end, int halo_width, int nY, int nZ,
                                            int x_begin, int x_end, int x_offset, int* c_begin, int* c_end) {
    if (i < 0 || !in_region(x_begin + i, x_begin, x_end) || !inside_margins(j, nY, halo_width)) return false;
    const int k0 = k_begin > halo_width ? k_begin : halo_width;
    const int k1 = k_end < nZ - halo_width ? k_end : nZ - halo_width;
    if (k0 >= k1) return false;
    const int row = ((i + x_offset) * nY + j) * nZ;
    *c_begin = row + k0;
    *c_end = row + k1;
    return true;
}

// Row form of fd_u for the CPU stand-in: fd_u_thread(i, j, k) for every k in
// [k_begin, k_end), through update_velocity_row (staggered_stencil.cuh).
__device__ __forceinline__ void fd_u_row(int i, int j, int k_begin, int k_end, float* rho, float* K, float* dmap,
                                         int* dcmap, float* a_exp, float* p, float* u1, float* u2, float* u3,
                                         int halo_width, int gpu_domain_local_nx, [[maybe_unused]] int nX, int nY,
                                         int nZ, float dX, float dT, int ndmap, int x_begin, int x_end, int x_offset) {
    int c_begin, c_end;
    if (!wave_row_3d(i, j, k_begin, k_end, halo_width, nY, nZ, x_begin, x_end, x_offset, &c_begin, &c_end)) return;
    float* const u[3] = {u1, u2, u3};
    update_velocity_row<3>(staggered_grid_3d(halo_width, gpu_domain_local_nx, nY, nZ, dX, dT, ndmap), c_begin, c_end,
                           rho, K, dmap, dcmap, a_exp, p, u);
}
HOSTGPU_ROW_FORM(fd_u, fd_u_row);
#endif

// fd_p: pressure step of the region's cells outside the y and z margins,
//   p' = (p - (K dT) div * (1 + (1 - 2 beta) p / K)) * a_exp,
//   div = (D_x + D_y) + D_z,
//   D_a = (sum_t w_t (u_a'[x + t e_a] - u_a'[x - (t+1) e_a]) + w_c C_a) / dX,
// in the operation order of update_pressure (staggered_stencil.cuh).
// Per cell (8 taps): 24 loads of next-level u1, u2 and u3 each, all
// distinct (288 B issued, 12 B compulsory), p 4 B, K, beta, a_exp, dcmap
// 16 B, 9 weights 36 B (cache-resident); writes p' 4 B. About 36 B of DRAM
// traffic per cell.
__device__ __forceinline__ void fd_p_thread(int i, int j, int k, float* K, float* beta, float* dmap, int* dcmap,
                                            float* a_exp, float* p, float* u1, float* u2, float* u3, int halo_width,
                                            int gpu_domain_local_nx, [[maybe_unused]] int nX, int nY, int nZ,
                                            float dX, float dT, int ndmap, int x_begin, int x_end, int x_offset) {
    const int c = wave_cell_3d(i, j, k, halo_width, nY, nZ, x_begin, x_end, x_offset);
    if (c < 0) return;
    const StaggeredGrid<3> g = staggered_grid_3d(halo_width, gpu_domain_local_nx, nY, nZ, dX, dT, ndmap);
    const float* const u_next[3] = {u1 + g.next_level, u2 + g.next_level, u3 + g.next_level};
    update_pressure<3>(g, c, dcmap[c], K, beta, dmap, a_exp, p, u_next);
}

__global__ void fd_p(float* K, float* beta, float* dmap, int* dcmap, float* a_exp, float* p, float* u1, float* u2,
                     float* u3, int halo_width, int gpu_domain_local_nx, int nX, int nY, int nZ, float dX, float dT,
                     int ndmap, int x_begin, int x_end, int x_offset);
HOSTGPU_INDEX_KERNEL(fd_p, fd_p_thread, 3);

#if defined(HOSTGPU_BUILD)
// Row form of fd_p for the CPU stand-in: fd_p_thread(i, j, k) for every k in
// [k_begin, k_end), through update_pressure_row (staggered_stencil.cuh).
__device__ __forceinline__ void fd_p_row(int i, int j, int k_begin, int k_end, float* K, float* beta, float* dmap,
                                         int* dcmap, float* a_exp, float* p, float* u1, float* u2, float* u3,
                                         int halo_width, int gpu_domain_local_nx, [[maybe_unused]] int nX, int nY,
                                         int nZ, float dX, float dT, int ndmap, int x_begin, int x_end, int x_offset) {
    int c_begin, c_end;
    if (!wave_row_3d(i, j, k_begin, k_end, halo_width, nY, nZ, x_begin, x_end, x_offset, &c_begin, &c_end)) return;
    const StaggeredGrid<3> g = staggered_grid_3d(halo_width, gpu_domain_local_nx, nY, nZ, dX, dT, ndmap);
    const float* const u_next[3] = {u1 + g.next_level, u2 + g.next_level, u3 + g.next_level};
    update_pressure_row<3>(g, c_begin, c_end, K, beta, dmap, dcmap, a_exp, p, u_next);
}
HOSTGPU_ROW_FORM(fd_p, fd_p_row);
#endif

// inject_source: for source point i with global plane x in [x_begin,
// x_end), p[((x - gpu_start) * nY + y) * nZ + z] = icmat[i * nTic + it]
// (current level; the sample replaces the pressure). The region may include
// ghost planes: only x is tested. Per point: 4 B of icc read, and when it
// is in the region 8 B more of icc and 4 B of icmat read, 4 B written.
__device__ __forceinline__ void inject_source_thread(int i, float* p, int* icc, float* icmat, int ncoords, int it,
                                                     int nY, int nZ, int nTic, int x_begin, int x_end, int gpu_start,
                                                     [[maybe_unused]] int gpu_domain_local_nx,
                                                     [[maybe_unused]] int halo_width) {
    if (i >= ncoords) return;
    const int x = icc[3 * i];
    if (!in_region(x, x_begin, x_end)) return;
    p[((x - gpu_start) * nY + icc[3 * i + 1]) * nZ + icc[3 * i + 2]] = icmat[i * nTic + it];
}

__global__ void inject_source(float* p, int* icc, float* icmat, int ncoords, int it, int nY, int nZ, int nTic,
                              int x_begin, int x_end, int gpu_start, int gpu_domain_local_nx, int halo_width);
HOSTGPU_INDEX_KERNEL(inject_source, inject_source_thread, 1);

// compute_genout_frame_multi: first output step of receiver i, record
// (x - out_start, y, z, x). Sampled when out_start <= x < out_end, its local
// plane a + offset lies in the compute domain and y, z lie outside the
// margins: d_index_map[i] = ((a + offset + gpu_domain_local_nx) * nY + y) *
// nZ + z and d_genout_local[i] = p[that index]. Otherwise d_index_map[i] =
// kRejectedReceiver and d_genout_local[i] = 0.0f, which
// extract_pressure_values keeps for every later frame. Per receiver: 16 B
// of record and 4 B of p read, 8 B written.
__device__ __forceinline__ void compute_genout_frame_multi_thread(int i, int* d_index_map, float* d_genout_local,
                                                                  float* p, int* d_coordsout_local,
                                                                  int ncoordsout_local, int gpu_domain_local_nx,
                                                                  int nY, int nZ, int out_start, int out_end,
                                                                  int halo_width, int offset) {
    if (i >= ncoordsout_local) return;
    const int* record = d_coordsout_local + 4 * i;
    const int x = record[0] + offset;  // local plane in the compute domain
    const int y = record[1];
    const int z = record[2];
    const bool sampled = in_region(record[3], out_start, out_end) && in_region(x, 0, gpu_domain_local_nx) &&
                         inside_margins(y, nY, halo_width) && inside_margins(z, nZ, halo_width);
    store_first_sample(d_index_map, d_genout_local, p, i,
                       sampled ? ((x + gpu_domain_local_nx) * nY + y) * nZ + z : kRejectedReceiver);
}

__global__ void compute_genout_frame_multi(int* d_index_map, float* d_genout_local, float* p, int* d_coordsout_local,
                                           int ncoordsout_local, int gpu_domain_local_nx, int nY, int nZ,
                                           int out_start, int out_end, int halo_width, int offset);
HOSTGPU_INDEX_KERNEL(compute_genout_frame_multi, compute_genout_frame_multi_thread, 1);
