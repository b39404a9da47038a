// Split of the grid along x over the GPUs of one machine.
//
// Each GPU owns an output domain (the output domains partition [0, nX)); its
// compute domain is that domain widened by a ghost zone of halo_width planes
// into each neighbour, so neighbouring compute domains overlap by 16 planes.
// Inside the output domain, the halo regions (halo_width planes next to a
// neighbour) are computed first so they can be sent while the body region
// is still being computed.
#pragma once

constexpr int kMaxGpus = 8;
constexpr int kMaxHaloRegions = 2 * kMaxGpus;
constexpr int halo_width = 8;
// The fewest x-planes a GPU can hold: a halo region on each side of it.
constexpr int kMinPlanesPerGpu = 2 * halo_width;

struct Decomposition {
    int num_gpus;
    int gpu_start[kMaxGpus], gpu_end[kMaxGpus], gpu_domain_local_nx[kMaxGpus];
    int out_start[kMaxGpus], out_end[kMaxGpus], output_domain_local_nx[kMaxGpus];
    int body_start[kMaxGpus], body_end[kMaxGpus], body_local_nx[kMaxGpus];
    int num_halo_regions;  // 2 * (num_gpus - 1)
    int halo_start[kMaxHaloRegions], halo_end[kMaxHaloRegions], halo_local_nx[kMaxHaloRegions];
};

// A half-open range of global x-planes that one launch covers.
struct XRange {
    int begin, end;
    int width() const { return end - begin; }
};

// The tables for nX planes over num_gpus GPUs; requires
// 1 <= num_gpus <= kMaxGpus and nX >= kMinPlanesPerGpu * num_gpus.
Decomposition decompose_x(int nX, int num_gpus);

// Prints the four tables with their console lines, flushing stdout after the
// output domains, after the body regions and after the halo regions.
void print_decomposition(const Decomposition& d);

// Halo regions that GPU g computes, in launch order for the velocity update
// (left before right) or for the pressure update (right before left on a
// middle GPU). Returns how many were written to `regions` (0 to 2).
int velocity_halo_regions(const Decomposition& d, int g, int regions[2]);
int pressure_halo_regions(const Decomposition& d, int g, int regions[2]);

// The ghost zones of GPU g: the neighbours' halo regions that GPU g holds a
// copy of (left first). Returns how many (0 to 2).
int ghost_zone_regions(const Decomposition& d, int g, int regions[2]);

XRange halo_range(const Decomposition& d, int region);
XRange body_range(const Decomposition& d, int g);

// How many GPUs a run uses, given how many are visible and nX.
struct DeviceChoice {
    int num_gpus;     // 0 when the run cannot go on
    bool capped;      // more than kMaxGpus visible
    bool narrowed;    // fewer GPUs than visible because nX is too small
};
DeviceChoice choose_device_count(int visible, int nX);
