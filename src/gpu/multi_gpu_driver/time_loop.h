// The time loop shared by both programs. A Model supplies what differs with
// the dimension: the launches of its own kernels (source injection, optional
// zero-forcing, velocity and pressure updates, the first receiver gather).
// Everything else, the order of launches, exchanges and waits, is common.
//
// One step: progress; injection pass; velocity update of every region of
// every GPU (halo regions first, on the high-priority halo_stream, so their
// planes can be sent to the neighbours while the bodies are still computed);
// exchange of the velocity components; the same for the pressure; the output
// step when due; the next level becomes the current one; device-wide waits,
// so no GPU work runs across a step boundary.
#pragma once

#include <cassert>
#include <cstdio>

#include "check_cuda.h"
#include "decomposition.h"
#include "device_set.h"
#include "gpu_runtime.h"
#include "halo_exchange.h"
#include "output_path.h"
#include "receiver_sampling.cuh"
#include "run_config.h"
#include "time_level.cuh"

struct SolverContext {
    const RunConfig& cfg;
    const Decomposition& dec;
    DeviceSet& dev;
    ReceiverSet& rx;
};

enum class WaveUpdate { velocity, pressure };

inline void print_progress(int it, int nT) {
    // A single step is complete at once: show 1.000 rather than divide by zero.
    const double done = nT > 1 ? static_cast<double>(it) / static_cast<double>(nT - 1) : 1.0;
    printf("\b\b\b\b\b%0.3f", done);
    fflush(stdout);
}

// Every launch is checked at once. A launch the runtime refuses (for example
// a grid too large along y or z) is not a sticky error: no later wait would
// report it, and the run would go on without that kernel's work and end with
// status 0. A failed launch therefore ends the run like any other failed
// runtime call: a report naming the call site, then the abort.
inline void check_launch(const char* file, int line, const char* function) {
    __check_cuda(cudaGetLastError(), file, line, function);
}
#define CHECK_LAUNCH() check_launch(__FILE__, __LINE__, __func__)

// The injection launches also keep their console line on stdout, flushed
// because the abort that follows discards whatever stdio still holds.
inline void check_injection_launch(const char* file, int line, const char* function) {
    const cudaError_t err = cudaGetLastError();
    if (err == cudaSuccess) return;
    printf("CUDA error: %s\n", cudaGetErrorString(err));
    fflush(stdout);
    __check_cuda(err, file, line, function);
}
#define CHECK_INJECTION_LAUNCH() check_injection_launch(__FILE__, __LINE__, __func__)

struct InjectionSite {
    XRange range;
    cudaStream_t stream;
};

// Where GPU g writes its point values: its halo regions and its neighbours'
// halo regions that it holds as ghost zones (all on halo_stream), then its
// body (on body_stream). Writing the ghost copies too keeps a point in a halo
// region identical on both GPUs that hold it, so the result does not depend
// on the number of GPUs.
inline int injection_sites(const SolverContext& s, int g, InjectionSite sites[5]) {
    int count = 0, regions[2];
    const int halos = velocity_halo_regions(s.dec, g, regions);
    for (int r = 0; r < halos; ++r) sites[count++] = {halo_range(s.dec, regions[r]), s.dev.halo_stream[g]};
    const int ghosts = ghost_zone_regions(s.dec, g, regions);
    for (int r = 0; r < ghosts; ++r) sites[count++] = {halo_range(s.dec, regions[r]), s.dev.halo_stream[g]};
    const XRange body = body_range(s.dec, g);
    if (body.width() > 0) sites[count++] = {body, s.dev.body_stream[g]};
    return count;
}

template <class Model>
void run_injection_pass(SolverContext& s, int it) {
    const RunConfig& cfg = s.cfg;
    const bool sources = it < cfg.nTic && cfg.ncoords > 0;
    bool zeros = false;
    if constexpr (Model::kZeroForcing) zeros = cfg.ncoordszero > 0;
    for (int g = 0; g < s.dec.num_gpus; ++g) {
        CHECK_CUDA(cudaSetDevice(g));
        InjectionSite sites[5];
        const int count = injection_sites(s, g, sites);
        if (sources)
            for (int i = 0; i < count; ++i) {
                Model::launch_inject_source(s, g, sites[i].range, sites[i].stream, it);
                CHECK_INJECTION_LAUNCH();
            }
        if constexpr (Model::kZeroForcing)
            if (zeros)
                for (int i = 0; i < count; ++i) {
                    Model::launch_inject_source_zero(s, g, sites[i].range, sites[i].stream);
                    CHECK_INJECTION_LAUNCH();
                }
    }
    // The velocity update reads p up to 8 planes across the boundary between
    // a halo region and the body, which the other stream wrote.
    if (s.dec.num_gpus > 1 && (sources || zeros))
        for (int g = 0; g < s.dec.num_gpus; ++g) {
            CHECK_CUDA(cudaSetDevice(g));
            CHECK_CUDA(cudaStreamSynchronize(s.dev.halo_stream[g]));
            CHECK_CUDA(cudaStreamSynchronize(s.dev.body_stream[g]));
        }
}

template <class Model, WaveUpdate U>
void launch_wave_update(SolverContext& s, int g, XRange range, cudaStream_t stream) {
    if constexpr (U == WaveUpdate::velocity)
        Model::launch_fd_u(s, g, range, stream);
    else
        Model::launch_fd_p(s, g, range, stream);
}

inline void exchange_field(SolverContext& s, float** field) {
    const RunConfig& cfg = s.cfg;
    if (cfg.dims == 3)
        exchange_halos_async(field, s.dec.gpu_domain_local_nx, s.dev.halo_stream, s.dec.num_gpus, cfg.nY, cfg.nZ,
                             halo_width);
    else
        exchange_halos_async(field, s.dec.gpu_domain_local_nx, s.dev.halo_stream, s.dec.num_gpus, cfg.nY, halo_width);
}

template <class Model, WaveUpdate U>
void run_wave_update(SolverContext& s) {
    const int n = s.dec.num_gpus;
    if (n > 1)
        for (int g = 0; g < n; ++g) {
            CHECK_CUDA(cudaSetDevice(g));
            int regions[2];
            const int count = U == WaveUpdate::velocity ? velocity_halo_regions(s.dec, g, regions)
                                                        : pressure_halo_regions(s.dec, g, regions);
            for (int r = 0; r < count; ++r) {
                launch_wave_update<Model, U>(s, g, halo_range(s.dec, regions[r]), s.dev.halo_stream[g]);
                CHECK_LAUNCH();
            }
        }
    for (int g = 0; g < n; ++g) {
        CHECK_CUDA(cudaSetDevice(g));
        const XRange body = body_range(s.dec, g);
        if (body.width() > 0) {
            launch_wave_update<Model, U>(s, g, body, s.dev.body_stream[g]);
            CHECK_LAUNCH();
        }
    }
    if (n > 1) {
        for (int g = 0; g < n; ++g) {
            CHECK_CUDA(cudaSetDevice(g));
            CHECK_CUDA(cudaStreamSynchronize(s.dev.halo_stream[g]));
        }
        if (U == WaveUpdate::velocity) {
            float** fields[4];
            const int count = field_tables(s.dev, s.cfg.dims, fields);
            for (int f = 1; f < count; ++f) exchange_field(s, fields[f]);
        } else {
            exchange_field(s, s.dev.p);
        }
    }
    wait_for_compute_streams(s.dev);
}

// The receivers' values of this step, gathered on each GPU's output_stream:
// the first gather validates every receiver and records its index.
template <class Model>
void gather_receivers(SolverContext& s, int it) {
    const int* gpu_domain_local_nx = s.dec.gpu_domain_local_nx;
    const int* output_domain_local_nx = s.dec.output_domain_local_nx;
    for (int gpu_id = 0; gpu_id < s.dec.num_gpus; ++gpu_id) {
        const int count = s.rx.ncoordsout_local[gpu_id];
        if (count == 0) continue;
        CHECK_CUDA(cudaSetDevice(gpu_id));
        const int offset = s.dec.out_start[gpu_id] - s.dec.gpu_start[gpu_id];
        assert(offset >= 0);
        assert(offset + output_domain_local_nx[gpu_id] <= gpu_domain_local_nx[gpu_id]);
        if (it == 0)
            Model::launch_first_gather(s, gpu_id, offset);
        else
            GPU_LAUNCH(extract_pressure_values, dim3((count + 15) / 16), dim3(16), s.dev.output_stream[gpu_id],
                       s.rx.d_index_map[gpu_id], s.rx.d_genout_local[gpu_id], s.dev.p[gpu_id], count);
        CHECK_LAUNCH();
    }
}

// The next level of every field becomes its current level.
inline void advance_time_levels(SolverContext& s) {
    float** fields[4];
    const int count = field_tables(s.dev, s.cfg.dims, fields);
    for (int g = 0; g < s.dec.num_gpus; ++g) {
        CHECK_CUDA(cudaSetDevice(g));
        const int n = s.dev.cells[g];
        for (int f = 0; f < count; ++f) {
            GPU_LAUNCH(proceed_time, dim3((n + 31) / 32), dim3(32), s.dev.body_stream[g], fields[f][g],
                       fields[f][g] + n, n);
            CHECK_LAUNCH();
        }
    }
}

inline void synchronize_devices(const DeviceSet& dev) {
    for (int g = 0; g < dev.num_gpus; ++g) {
        CHECK_CUDA(cudaSetDevice(g));
        CHECK_CUDA(cudaDeviceSynchronize());
    }
}

template <class Model>
void run_time_loop(const RunConfig& cfg, const Decomposition& dec, DeviceSet& dev, ReceiverSet& rx,
                   OutputWriter& out) {
    SolverContext s{cfg, dec, dev, rx};
    for (int it = 0; it < cfg.nT; ++it) {
        print_progress(it, cfg.nT);
        run_injection_pass<Model>(s, it);
        run_wave_update<Model, WaveUpdate::velocity>(s);
        run_wave_update<Model, WaveUpdate::pressure>(s);
        if (it % cfg.modT == 0) {
            gather_receivers<Model>(s, it);
            hand_over_frame(cfg, dev, rx, out, it);
        }
        advance_time_levels(s);
        synchronize_devices(dev);
    }
    puts("\nDone.");
}
