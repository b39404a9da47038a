// The 2D solver: acoustic waves in a nonlinear, attenuating medium on an
// nX x nY grid, split along x over the GPUs of one machine, with points where
// the pressure is forced to zero at the start of every step.
//
// Reads its configuration from the .dat files of the working directory and
// writes the pressure at the receivers, one frame every modT steps, to
// "genout.dat".

#include "device_set.h"
#include "output_path.h"
#include "run_config.h"
#include "time_loop.h"
#include "wave_kernels_2d.cuh"

namespace {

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

}  // namespace

int main() {
    const RunConfig cfg = read_scalar_inputs(2);
    if (!check_scalar_inputs(cfg)) return kExitBadInput;
    const int num_gpus = count_usable_gpus(cfg);
    if (num_gpus == 0) return 1;
    const Decomposition dec = decompose_x(cfg.nX, num_gpus);
    print_decomposition(dec);
    if (!check_decomposition(cfg, dec)) return kExitBadInput;
    const HostInputs inputs = read_array_inputs(cfg);
    if (!check_array_inputs(cfg, inputs)) return kExitBadInput;

    DeviceSet dev;
    set_up_devices(cfg, dec, inputs, dev);
    OutputWriter out;
    if (!start_output_writer(cfg, out)) return 1;
    print_loop_start();
    ReceiverSet rx;
    split_receivers(cfg, dec, inputs, rx);
    run_time_loop<Wave2D>(cfg, dec, dev, rx, out);
    const int status = finish_output(rx, out);
    tear_down_devices(dev, rx);
    return status;
}
