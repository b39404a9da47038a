// The 2D solver's kernels: each runs its per-thread body at the thread's
// global index (wave_kernels_2d.cuh).
#include "wave_kernels_2d.cuh"

__global__ void fd_u(float* rho, float* K, float* dmap, int* dcmap, float* a_exp, float* p, float* u1, float* u2,
                     int halo_width, int gpu_domain_local_nx, int nX, int nY, float dX, float dT, int ndmap,
                     int x_begin, int x_end, int x_offset) {
    fd_u_thread(global_thread_x(), global_thread_y(), rho, K, dmap, dcmap, a_exp, p, u1, u2, halo_width,
                gpu_domain_local_nx, nX, nY, dX, dT, ndmap, x_begin, x_end, x_offset);
}

__global__ void fd_p(float* K, float* beta, float* dmap, int* dcmap, float* a_exp, float* p, float* u1, float* u2,
                     int halo_width, int gpu_domain_local_nx, int nX, int nY, float dX, float dT, int ndmap,
                     int x_begin, int x_end, int x_offset) {
    fd_p_thread(global_thread_x(), global_thread_y(), K, beta, dmap, dcmap, a_exp, p, u1, u2, halo_width,
                gpu_domain_local_nx, nX, nY, dX, dT, ndmap, x_begin, x_end, x_offset);
}

__global__ void inject_source(float* p, int* icc, float* icmat, int ncoords, int it, int nY, int nTic, int x_begin,
                              int x_end, int gpu_start, int gpu_domain_local_nx, int halo_width) {
    inject_source_thread(global_thread_x(), p, icc, icmat, ncoords, it, nY, nTic, x_begin, x_end, gpu_start,
                         gpu_domain_local_nx, halo_width);
}

__global__ void inject_source_zero(float* p, int* icczero, int ncoordszero, int nY, int x_begin, int x_end,
                                   int gpu_start, int gpu_domain_local_nx) {
    inject_source_zero_thread(global_thread_x(), p, icczero, ncoordszero, nY, x_begin, x_end, gpu_start,
                              gpu_domain_local_nx);
}

__global__ void compute_genout_frame_multi(int* d_index_map, float* d_genout_local, float* p, int* d_coordsout_local,
                                           int ncoordsout_local, int gpu_domain_local_nx, int nY, int out_start,
                                           int out_end, int halo_width, int offset) {
    compute_genout_frame_multi_thread(global_thread_x(), d_index_map, d_genout_local, p, d_coordsout_local,
                                      ncoordsout_local, gpu_domain_local_nx, nY, out_start, out_end, halo_width,
                                      offset);
}
