// The 2D solver's kernels as the shared time loop launches them: which
// kernel, with which launch shape and which arguments, for each step of the
// loop (see time_loop.h).
#pragma once

#include "device_set.h"
#include "run_config.h"
#include "time_loop.h"
#include "wave_kernels_2d.cuh"

// The 2D kernels with their launch shapes: blocks of 16 x 16 threads for the
// wave updates (one column of blocks covers a halo region), one thread per
// point for the point kernels.
struct Wave2D {
    static constexpr bool kZeroForcing = true;

    static dim3 wave_grid(const RunConfig& cfg, XRange r) { return dim3((r.width() + 15) / 16, (cfg.nY + 15) / 16, 1); }

    static void launch_inject_source(SolverContext& s, int g, XRange r, cudaStream_t stream, int it) {
        const RunConfig& c = s.cfg;
        GPU_LAUNCH(inject_source, dim3((c.ncoords + 255) / 256), dim3(256), stream, s.dev.p[g], s.dev.icc[g],
                   s.dev.icmat[g], c.ncoords, it, c.nY, c.nTic, r.begin, r.end, s.dec.gpu_start[g],
                   s.dec.gpu_domain_local_nx[g], halo_width);
    }

    static void launch_inject_source_zero(SolverContext& s, int g, XRange r, cudaStream_t stream) {
        const RunConfig& c = s.cfg;
        GPU_LAUNCH(inject_source_zero, dim3((c.ncoordszero + 255) / 256), dim3(256), stream, s.dev.p[g],
                   s.dev.icczero[g], c.ncoordszero, c.nY, r.begin, r.end, s.dec.gpu_start[g],
                   s.dec.gpu_domain_local_nx[g]);
    }

    static void launch_fd_u(SolverContext& s, int g, XRange r, cudaStream_t stream) {
        const RunConfig& c = s.cfg;
        const DeviceSet& d = s.dev;
        GPU_LAUNCH(fd_u, wave_grid(c, r), dim3(16, 16, 1), stream, d.rho[g], d.K[g], d.dmap[g], d.dcmap[g],
                   d.a_exp[g], d.p[g], d.u1[g], d.u2[g], halo_width, s.dec.gpu_domain_local_nx[g], c.nX, c.nY, c.dX,
                   c.dT, c.ndmap, r.begin, r.end, r.begin - s.dec.gpu_start[g]);
    }

    static void launch_fd_p(SolverContext& s, int g, XRange r, cudaStream_t stream) {
        const RunConfig& c = s.cfg;
        const DeviceSet& d = s.dev;
        GPU_LAUNCH(fd_p, wave_grid(c, r), dim3(16, 16, 1), stream, d.K[g], d.beta[g], d.dmap[g], d.dcmap[g],
                   d.a_exp[g], d.p[g], d.u1[g], d.u2[g], halo_width, s.dec.gpu_domain_local_nx[g], c.nX, c.nY, c.dX,
                   c.dT, c.ndmap, r.begin, r.end, r.begin - s.dec.gpu_start[g]);
    }

    static void launch_first_gather(SolverContext& s, int g, int offset) {
        const int count = s.rx.ncoordsout_local[g];
        GPU_LAUNCH(compute_genout_frame_multi, dim3((count + 15) / 16), dim3(16), s.dev.output_stream[g],
                   s.rx.d_index_map[g], s.rx.d_genout_local[g], s.dev.p[g], s.rx.d_coordsout_local[g], count,
                   s.dec.gpu_domain_local_nx[g], s.cfg.nY, s.dec.out_start[g], s.dec.out_end[g], halo_width, offset);
    }
};

