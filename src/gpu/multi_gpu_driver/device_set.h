// Per-GPU streams and device arrays: one table of kMaxGpus entries per role,
// because the halo exchange takes a whole table (every GPU's u1, every GPU's
// halo_stream).
#pragma once

#include "decomposition.h"
#include "gpu_runtime.h"
#include "run_config.h"

struct DeviceSet {
    int num_gpus;
    int cells[kMaxGpus];  // N(g): cells of one time level of GPU g

    cudaStream_t body_stream[kMaxGpus];     // set-up, body launches, proceed_time
    cudaStream_t halo_stream[kMaxGpus];     // halo launches and the peer copies a GPU sends
    cudaStream_t idle_stream_1[kMaxGpus];   // never given work; waited for with the others
    cudaStream_t idle_stream_2[kMaxGpus];
    cudaStream_t output_stream[kMaxGpus];   // receiver gathers and their copies to the host

    // Field arrays: 2N floats, the current level in [0, N), the next in [N, 2N).
    float* p[kMaxGpus];
    float* u1[kMaxGpus];
    float* u2[kMaxGpus];
    float* u3[kMaxGpus];  // 3D only
    // This GPU's x-slab of each per-cell map (N elements).
    float* rho[kMaxGpus];
    float* K[kMaxGpus];
    float* beta[kMaxGpus];
    float* a_exp[kMaxGpus];
    int* dcmap[kMaxGpus];
    // Whole tables, one copy per GPU.
    float* dmap[kMaxGpus];
    float* icmat[kMaxGpus];
    int* icc[kMaxGpus];
    int* icczero[kMaxGpus];  // 2D only
};

// The field tables in update order: p, u1, u2 (, u3). Returns how many.
int field_tables(DeviceSet& dev, int dims, float** tables[4]);

// Streams, peer access, device arrays, zeroed fields and uploaded slabs on
// every GPU, queued back to back and then waited for in one pass.
void set_up_devices(const RunConfig& cfg, const Decomposition& dec, const HostInputs& in, DeviceSet& dev);

// Waits for the four compute streams of every GPU (body, halo, idle 1, idle 2).
void wait_for_compute_streams(DeviceSet& dev);

struct ReceiverSet;
// Releases every device array (receiver buffers included) and every stream.
void tear_down_devices(DeviceSet& dev, ReceiverSet& rx);
