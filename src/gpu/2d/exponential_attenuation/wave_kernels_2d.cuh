// Kernels of the 2D solver, the two-dimensional instances of the 3D
// solver's kernels plus the zero-forcing kernel. Each kernel's work per
// thread is an inline function of its global thread indices
// (`<kernel>_thread`) that the nvcc build and the CPU stand-in share. Never
// include this header together with wave_kernels_3d.cuh: the kernels of the
// two solvers carry the same names.
//
// Grid arrays are x-major with y fastest: cell (x, y) of a GPU's compute
// domain is x * nY + y, its next level N = gpu_domain_local_nx * nY
// elements further on.
#pragma once

#include "gpu_runtime.h"
#include "grid_bounds.cuh"
#include "receiver_sampling.cuh"
#include "staggered_stencil.cuh"
#include "time_level.cuh"

// Current-level index of the cell of wave-update thread (i, j), or -1 when
// the thread has nothing to do (plane outside the region, or row in the
// margins).
__device__ __forceinline__ int wave_cell_2d(int i, int j, int halo_width, int nY, int x_begin, int x_end,
                                            int x_offset) {
    if (i < 0 || !in_region(x_begin + i, x_begin, x_end) || !inside_margins(j, nY, halo_width)) return -1;
    return (i + x_offset) * nY + j;
}

__device__ __forceinline__ StaggeredGrid<2> staggered_grid_2d(int halo_width, int gpu_domain_local_nx, int nY,
                                                              float dX, float dT, int ndmap) {
    return StaggeredGrid<2>{{nY, 1}, gpu_domain_local_nx * nY, halo_width, ndmap, dX, dT};
}

// fd_u: velocity step of the region's cells outside the y margins,
//   u_a' = (u_a - f * D_a) * a_exp,   f = (dT / rho) / (1 + p / K),
//   D_a  = (sum_t w_t (p[x + (t+1) e_a] - p[x - t e_a]) + w_c C_a) / dX,
// in the operation order of update_velocity (staggered_stencil.cuh); dY
// takes no part. Per cell (8 taps): 41 loads of current-level p over 34
// distinct cells (164 B issued, 4 B compulsory), u1, u2 8 B, rho, K,
// a_exp, dcmap 16 B, 9 weights 36 B (cache-resident); writes u1', u2' 8 B.
// About 36 B of DRAM traffic per cell.
__device__ __forceinline__ void fd_u_thread(int i, int j, float* rho, float* K, float* dmap, int* dcmap,
                                            float* a_exp, float* p, float* u1, float* u2, int halo_width,
                                            int gpu_domain_local_nx, [[maybe_unused]] int nX, int nY, float dX,
                                            float dT, int ndmap, int x_begin, int x_end, int x_offset) {
    const int c = wave_cell_2d(i, j, halo_width, nY, x_begin, x_end, x_offset);
    if (c < 0) return;
    float* const u[2] = {u1, u2};
    update_velocity<2>(staggered_grid_2d(halo_width, gpu_domain_local_nx, nY, dX, dT, ndmap), c, dcmap[c], rho, K,
                       dmap, a_exp, p, u);
}

__global__ void fd_u(float* rho, float* K, float* dmap, int* dcmap, float* a_exp, float* p, float* u1, float* u2,
                     int halo_width, int gpu_domain_local_nx, int nX, int nY, float dX, float dT, int ndmap,
                     int x_begin, int x_end, int x_offset);
HOSTGPU_INDEX_KERNEL(fd_u, fd_u_thread, 2);

#if defined(HOSTGPU_BUILD)
// The first and last cell of row i of a wave update, in [j_begin, j_end):
// the tests of wave_cell_2d, made once for the row. False when the row has
// no cell to update.
__device__ __forceinline__ bool wave_row_2d(int i, int j_begin, int j_end, int halo_width, int nY, int x_begin,
                                            int x_end, int x_offset, int* c_begin, int* c_end) {
    if (i < 0 || !in_region(x_begin + i, x_begin, x_end)) return false;
    const int j0 = j_begin > halo_width ? j_begin : halo_width;
    const int j1 = j_end < nY - halo_width ? j_end : nY - halo_width;
    if (j0 >= j1) return false;
    const int row = (i + x_offset) * nY;
    *c_begin = row + j0;
    *c_end = row + j1;
    return true;
}

// Row form of fd_u for the CPU stand-in: fd_u_thread(i, j) for every j in
// [j_begin, j_end), through update_velocity_row (staggered_stencil.cuh).
__device__ __forceinline__ void fd_u_row(int i, int j_begin, int j_end, float* rho, float* K, float* dmap, int* dcmap,
                                         float* a_exp, float* p, float* u1, float* u2, int halo_width,
                                         int gpu_domain_local_nx, [[maybe_unused]] int nX, int nY, float dX, float dT,
                                         int ndmap, int x_begin, int x_end, int x_offset) {
    int c_begin, c_end;
    if (!wave_row_2d(i, j_begin, j_end, halo_width, nY, x_begin, x_end, x_offset, &c_begin, &c_end)) return;
    float* const u[2] = {u1, u2};
    update_velocity_row<2>(staggered_grid_2d(halo_width, gpu_domain_local_nx, nY, dX, dT, ndmap), c_begin, c_end, rho,
                           K, dmap, dcmap, a_exp, p, u);
}
HOSTGPU_ROW_FORM(fd_u, fd_u_row);
#endif

// fd_p: pressure step of the region's cells outside the y margins,
//   p' = (p - (K dT) div * (1 + (1 - 2 beta) p / K)) * a_exp,
//   div = D_x + D_y,
//   D_a = (sum_t w_t (u_a'[x + t e_a] - u_a'[x - (t+1) e_a]) + w_c C_a) / dX,
// in the operation order of update_pressure (staggered_stencil.cuh).
// Per cell (8 taps): 20 loads of next-level u1 and u2 each, all distinct
// (160 B issued, 8 B compulsory), p 4 B, K, beta, a_exp, dcmap 16 B,
// 9 weights 36 B (cache-resident); writes p' 4 B. About 32 B of DRAM
// traffic per cell.
__device__ __forceinline__ void fd_p_thread(int i, int j, float* K, float* beta, float* dmap, int* dcmap,
                                            float* a_exp, float* p, float* u1, float* u2, int halo_width,
                                            int gpu_domain_local_nx, [[maybe_unused]] int nX, int nY, float dX,
                                            float dT, int ndmap, int x_begin, int x_end, int x_offset) {
    const int c = wave_cell_2d(i, j, halo_width, nY, x_begin, x_end, x_offset);
    if (c < 0) return;
    const StaggeredGrid<2> g = staggered_grid_2d(halo_width, gpu_domain_local_nx, nY, dX, dT, ndmap);
    const float* const u_next[2] = {u1 + g.next_level, u2 + g.next_level};
    update_pressure<2>(g, c, dcmap[c], K, beta, dmap, a_exp, p, u_next);
}

__global__ void fd_p(float* K, float* beta, float* dmap, int* dcmap, float* a_exp, float* p, float* u1, float* u2,
                     int halo_width, int gpu_domain_local_nx, int nX, int nY, float dX, float dT, int ndmap,
                     int x_begin, int x_end, int x_offset);
HOSTGPU_INDEX_KERNEL(fd_p, fd_p_thread, 2);

#if defined(HOSTGPU_BUILD)
// Row form of fd_p for the CPU stand-in: fd_p_thread(i, j) for every j in
// [j_begin, j_end), through update_pressure_row (staggered_stencil.cuh).
__device__ __forceinline__ void fd_p_row(int i, int j_begin, int j_end, float* K, float* beta, float* dmap, int* dcmap,
                                         float* a_exp, float* p, float* u1, float* u2, int halo_width,
                                         int gpu_domain_local_nx, [[maybe_unused]] int nX, int nY, float dX, float dT,
                                         int ndmap, int x_begin, int x_end, int x_offset) {
    int c_begin, c_end;
    if (!wave_row_2d(i, j_begin, j_end, halo_width, nY, x_begin, x_end, x_offset, &c_begin, &c_end)) return;
    const StaggeredGrid<2> g = staggered_grid_2d(halo_width, gpu_domain_local_nx, nY, dX, dT, ndmap);
    const float* const u_next[2] = {u1 + g.next_level, u2 + g.next_level};
    update_pressure_row<2>(g, c_begin, c_end, K, beta, dmap, dcmap, a_exp, p, u_next);
}
HOSTGPU_ROW_FORM(fd_p, fd_p_row);
#endif

// Current-level index of point i of a table of (x, y) rows, x global.
__device__ __forceinline__ int point_cell_2d(const int* points, int i, int nY, int gpu_start) {
    return (points[2 * i] - gpu_start) * nY + points[2 * i + 1];
}

// inject_source: for source point i with global plane x in [x_begin,
// x_end), p[(x - gpu_start) * nY + y] = icmat[i * nTic + it] (current
// level; the sample replaces the pressure). Only x is tested, so a region
// that includes ghost planes works as well. Per point: 4 B of icc read, and
// in the region 4 B more of icc and 4 B of icmat read, 4 B written.
__device__ __forceinline__ void inject_source_thread(int i, float* p, int* icc, float* icmat, int ncoords, int it,
                                                     int nY, int nTic, int x_begin, int x_end, int gpu_start,
                                                     [[maybe_unused]] int gpu_domain_local_nx,
                                                     [[maybe_unused]] int halo_width) {
    if (i >= ncoords || !in_region(icc[2 * i], x_begin, x_end)) return;
    p[point_cell_2d(icc, i, nY, gpu_start)] = icmat[i * nTic + it];
}

__global__ void inject_source(float* p, int* icc, float* icmat, int ncoords, int it, int nY, int nTic, int x_begin,
                              int x_end, int gpu_start, int gpu_domain_local_nx, int halo_width);
HOSTGPU_INDEX_KERNEL(inject_source, inject_source_thread, 1);

// inject_source_zero: for zero-forcing point i with global plane x in
// [x_begin, x_end), p[(x - gpu_start) * nY + y] = 0.0f (current level).
// Per point: 4 B of icczero read, in the region 4 B more read and 4 B
// written.
__device__ __forceinline__ void inject_source_zero_thread(int i, float* p, int* icczero, int ncoordszero, int nY,
                                                          int x_begin, int x_end, int gpu_start,
                                                          [[maybe_unused]] int gpu_domain_local_nx) {
    if (i >= ncoordszero || !in_region(icczero[2 * i], x_begin, x_end)) return;
    p[point_cell_2d(icczero, i, nY, gpu_start)] = 0.0f;
}

__global__ void inject_source_zero(float* p, int* icczero, int ncoordszero, int nY, int x_begin, int x_end,
                                   int gpu_start, int gpu_domain_local_nx);
HOSTGPU_INDEX_KERNEL(inject_source_zero, inject_source_zero_thread, 1);

// compute_genout_frame_multi: first output step of receiver i, record
// (x - out_start, y, x). Sampled when out_start <= x < out_end, its local
// plane a + offset lies in the compute domain and y lies outside the
// margins: d_index_map[i] = (a + offset + gpu_domain_local_nx) * nY + y and
// d_genout_local[i] = p[that index]. Otherwise d_index_map[i] =
// kRejectedReceiver and d_genout_local[i] = 0.0f, kept for every later
// frame by extract_pressure_values. Per receiver: 12 B of record and 4 B of
// p read, 8 B written.
__device__ __forceinline__ void compute_genout_frame_multi_thread(int i, int* d_index_map, float* d_genout_local,
                                                                  float* p, int* d_coordsout_local,
                                                                  int ncoordsout_local, int gpu_domain_local_nx,
                                                                  int nY, int out_start, int out_end,
                                                                  int halo_width, int offset) {
    if (i >= ncoordsout_local) return;
    const int local_x = d_coordsout_local[3 * i] + offset;
    const int row = d_coordsout_local[3 * i + 1];
    const bool sampled = in_region(d_coordsout_local[3 * i + 2], out_start, out_end) &&
                         in_region(local_x, 0, gpu_domain_local_nx) && inside_margins(row, nY, halo_width);
    store_first_sample(d_index_map, d_genout_local, p, i,
                       sampled ? (local_x + gpu_domain_local_nx) * nY + row : kRejectedReceiver);
}

__global__ void compute_genout_frame_multi(int* d_index_map, float* d_genout_local, float* p, int* d_coordsout_local,
                                           int ncoordsout_local, int gpu_domain_local_nx, int nY, int out_start,
                                           int out_end, int halo_width, int offset);
HOSTGPU_INDEX_KERNEL(compute_genout_frame_multi, compute_genout_frame_multi_thread, 1);
