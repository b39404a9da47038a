/*
 * Brings every GPU of the run into service and takes it down again. set_up_devices handles one GPU
 * at a time: it creates the GPU's five streams and enables peer access, then allocates its arrays
 * stream-ordered on the body stream. On that same stream it zeroes both time levels of the fields
 * and uploads its x-slab of the per-cell maps plus full copies of the shared tables, so each step
 * follows the allocation it needs. A final pass waits for all of it. tear_down_devices relies on
 * every unallocated entry being null.
 */
#include "device_set.h"

#include <cstddef>
#include <cstdio>

#include "check_cuda.h"
#include "output_path.h"

namespace {

// Byte count of `count` elements: the 32-bit count widened only afterwards.
size_t bytes_of(int count, size_t element = 4) { return static_cast<size_t>(count) * element; }

// Zero-sized arrays (no sources, no zero-forcing points) stay null: nothing
// is allocated and nothing copied for them.
template <class T>
cudaError_t allocate_on(T** ptr, int count, cudaStream_t stream) {
    *ptr = nullptr;
    // Sizes always use the default 4-byte element, which matches the float and int arrays
    // allocated here.
    return count > 0 ? cudaMallocAsync(ptr, bytes_of(count), stream) : cudaSuccess;
}

template <class T>
cudaError_t upload(T* dst, const T* src, int count, cudaStream_t stream) {
    return count > 0 ? cudaMemcpyAsync(dst, src, bytes_of(count), cudaMemcpyHostToDevice, stream) : cudaSuccess;
}

void create_streams(DeviceSet& dev, int g, int dims, int least, int greatest) {
    // The 2D program gathers its receivers at the greatest priority, the 3D at the least.
    const int output_priority = dims == 2 ? greatest : least;
    // CUDA treats numerically lower priorities as greater, so halo launches are picked ahead of
    // pending body work and their planes are ready to send sooner.
    CHECK_CUDA(cudaStreamCreateWithPriority(&dev.body_stream[g], cudaStreamNonBlocking, least));
    CHECK_CUDA(cudaStreamCreateWithPriority(&dev.halo_stream[g], cudaStreamNonBlocking, greatest));
    CHECK_CUDA(cudaStreamCreateWithPriority(&dev.idle_stream_1[g], cudaStreamNonBlocking, greatest));
    CHECK_CUDA(cudaStreamCreateWithPriority(&dev.idle_stream_2[g], cudaStreamNonBlocking, greatest));
    CHECK_CUDA(cudaStreamCreateWithPriority(&dev.output_stream[g], cudaStreamNonBlocking, output_priority));
}

void enable_peer_access(int g, int num_gpus) {
    for (int j = 0; j < num_gpus; ++j) {
        if (j == g) continue;
        int can_access = 0;
        // cudaDeviceEnablePeerAccess acts on the current device, which the caller has set to g;
        // pairs without peer support are skipped rather than treated as errors.
        CHECK_CUDA(cudaDeviceCanAccessPeer(&can_access, g, j));
        if (!can_access) continue;
        CHECK_CUDA(cudaDeviceEnablePeerAccess(j, 0));
        fprintf(stdout, "GPU %d enabled peer access to GPU %d\n", g, j);
    }
}

}  // namespace

// The entries are the DeviceSet's own tables, so writing tables[f][g] sets GPU g's device pointer;
// 2D gets 3 tables, 3D gets 4.
int field_tables(DeviceSet& dev, int dims, float** tables[4]) {
    tables[0] = dev.p;
    tables[1] = dev.u1;
    tables[2] = dev.u2;
    tables[3] = dev.u3;
    return dims + 1;
}

void set_up_devices(const RunConfig& cfg, const Decomposition& dec, const HostInputs& in, DeviceSet& dev) {
    // Reset first so u3 in 2D, icczero in 3D and zero-count arrays stay null, which cudaFree
    // accepts at tear-down.
    dev = DeviceSet{};
    dev.num_gpus = dec.num_gpus;
    const int plane = cfg.plane_cells();
    const int k = cfg.point_ints();
    int least = 0, greatest = 0;
    CHECK_CUDA(cudaDeviceGetStreamPriorityRange(&least, &greatest));
    for (int g = 0; g < dec.num_gpus; ++g) {
        CHECK_CUDA(cudaSetDevice(g));
        create_streams(dev, g, cfg.dims, least, greatest);
        enable_peer_access(g, dec.num_gpus);

        // N is local planes times cells per plane, formed in int; each field gets 2N for the two
        // time levels.
        const int n = dec.gpu_domain_local_nx[g] * plane;
        dev.cells[g] = n;
        cudaStream_t s = dev.body_stream[g];
        float** fields[4];
        const int num_fields = field_tables(dev, cfg.dims, fields);
        for (int f = 0; f < num_fields; ++f) CHECK_CUDA(allocate_on(&fields[f][g], 2 * n, s));
        CHECK_CUDA(allocate_on(&dev.rho[g], n, s));
        CHECK_CUDA(allocate_on(&dev.K[g], n, s));
        CHECK_CUDA(allocate_on(&dev.beta[g], n, s));
        CHECK_CUDA(allocate_on(&dev.a_exp[g], n, s));
        CHECK_CUDA(allocate_on(&dev.dmap[g], 18 * cfg.ndmap, s));
        CHECK_CUDA(allocate_on(&dev.dcmap[g], n, s));
        CHECK_CUDA(allocate_on(&dev.icmat[g], cfg.ncoords * cfg.samples_per_source(), s));
        CHECK_CUDA(allocate_on(&dev.icc[g], k * cfg.ncoords, s));
        if (cfg.dims == 2) CHECK_CUDA(allocate_on(&dev.icczero[g], k * cfg.ncoordszero, s));

        for (int f = 0; f < num_fields; ++f) CHECK_CUDA(cudaMemsetAsync(fields[f][g], 0, bytes_of(2 * n), s));

        // The slab starts at the GPU's first plane; x is the slowest index, so
        // it is one run of the host array.
        const int first = (dec.gpu_start[g] > 0 ? dec.gpu_start[g] : 0) * plane;
        // first is the GPU's first compute plane in cells: gpu_start 26 with 100 cells per plane
        // starts every slab at element 2600.
        CHECK_CUDA(upload(dev.rho[g], in.rho + first, n, s));
        CHECK_CUDA(upload(dev.K[g], in.K + first, n, s));
        CHECK_CUDA(upload(dev.beta[g], in.beta + first, n, s));
        if (cfg.dims == 3) {
            CHECK_CUDA(upload(dev.a_exp[g], in.a_exp + first, n, s));
            CHECK_CUDA(upload(dev.dcmap[g], in.dcmap + first, n, s));
        } else {
            CHECK_CUDA(upload(dev.dcmap[g], in.dcmap + first, n, s));
            CHECK_CUDA(upload(dev.a_exp[g], in.a_exp + first, n, s));
        }
        CHECK_CUDA(upload(dev.dmap[g], in.dmap, 18 * cfg.ndmap, s));
        CHECK_CUDA(upload(dev.icmat[g], in.icmat, cfg.ncoords * cfg.samples_per_source(), s));
        CHECK_CUDA(upload(dev.icc[g], in.icc, k * cfg.ncoords, s));
        if (cfg.dims == 2) CHECK_CUDA(upload(dev.icczero[g], in.icczero, k * cfg.ncoordszero, s));
    }
    // Work on other streams is not ordered after the body stream, so this wait keeps later
    // launches from reading arrays before the uploads land.
    for (int g = 0; g < dec.num_gpus; ++g) {
        CHECK_CUDA(cudaSetDevice(g));
        CHECK_CUDA(cudaStreamSynchronize(dev.body_stream[g]));
        CHECK_CUDA(cudaStreamSynchronize(dev.halo_stream[g]));
    }
}

// The output stream is left out; hand_over_frame waits for it.
void wait_for_compute_streams(DeviceSet& dev) {
    for (int g = 0; g < dev.num_gpus; ++g) {
        CHECK_CUDA(cudaSetDevice(g));
        CHECK_CUDA(cudaStreamSynchronize(dev.body_stream[g]));
        CHECK_CUDA(cudaStreamSynchronize(dev.halo_stream[g]));
        CHECK_CUDA(cudaStreamSynchronize(dev.idle_stream_1[g]));
        CHECK_CUDA(cudaStreamSynchronize(dev.idle_stream_2[g]));
    }
}

void tear_down_devices(DeviceSet& dev, ReceiverSet& rx) {
    for (int g = 0; g < dev.num_gpus; ++g) {
        CHECK_CUDA(cudaSetDevice(g));
        void* arrays[] = {dev.p[g],     dev.u1[g],    dev.u2[g],    dev.u3[g],    dev.rho[g],
                          dev.K[g],     dev.beta[g],  dev.a_exp[g], dev.dmap[g],  dev.dcmap[g],
                          dev.icmat[g], dev.icc[g],   dev.icczero[g], rx.d_coordsout_local[g],
                          rx.d_genout_local[g], rx.d_index_map[g]};
        // Arrays are freed before the streams they were queued on are destroyed. Null entries,
        // from GPUs without receivers or arrays a dimension does not use, are no-ops for cudaFree.
        for (void* a : arrays) CHECK_CUDA(cudaFree(a));
        CHECK_CUDA(cudaStreamDestroy(dev.body_stream[g]));
        CHECK_CUDA(cudaStreamDestroy(dev.halo_stream[g]));
        CHECK_CUDA(cudaStreamDestroy(dev.idle_stream_1[g]));
        CHECK_CUDA(cudaStreamDestroy(dev.idle_stream_2[g]));
        CHECK_CUDA(cudaStreamDestroy(dev.output_stream[g]));
    }
}
