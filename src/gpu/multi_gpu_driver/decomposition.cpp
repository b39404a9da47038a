/*
 * Builds the tables that split nX planes over the GPUs and answers which halo regions and ghost
 * zones each GPU handles. decompose_x fills compute domains, output domains, body regions and then
 * halo regions; the halo loop reads body_end, so it must run after the body loop. With nX >=
 * kMinPlanesPerGpu per GPU, bodies and halo regions together tile [halo_width, nX - halo_width) in
 * ascending x. Halo region 2g is GPU g's right edge and 2g - 1 its left edge, the numbering the
 * lookups below depend on.
 */
#include "decomposition.h"

#include <cstdio>

Decomposition decompose_x(int nX, int num_gpus) {
    Decomposition d{};
    const int n = num_gpus;
    d.num_gpus = n;
    const int q = nX / n, r = nX % n;

    for (int g = 0; g < n; ++g) {
        int start, width;
        if (n == 1) {
            start = 0;
            width = nX;
        } else if (g == 0) {
            start = 0;
            width = q + (0 < r) + halo_width;
        } else {
            // Each later domain starts 2*halo_width before the previous one ends. Example nX=100
            // on 3 GPUs: q=33, r=1 gives [0,42), [26,75), [59,100), which are the output domains
            // [0,34), [34,67), [67,100) widened by 8 planes towards each neighbour.
            start = d.gpu_end[g - 1] - 2 * halo_width;
            width = q + (g < r) + (g < n - 1 ? 2 * halo_width : halo_width);
        }
        d.gpu_start[g] = start;
        d.gpu_end[g] = start + width;
        d.gpu_domain_local_nx[g] = width;
    }

    for (int g = 0; g < n; ++g) {
        const int start = g == 0 ? 0 : d.out_end[g - 1];
        const int width = n == 1 ? nX : q + (g < r);
        d.out_start[g] = start;
        d.out_end[g] = start + width;
        d.output_domain_local_nx[g] = width;
    }

    // With nX >= kMinPlanesPerGpu*n, q2 = q - 16 and r2 = r, so each body is its output domain
    // less a halo region at each inner edge and halo_width planes at each grid end; in the example
    // the bodies are [8,26), [42,59), [75,92).
    const int q2 = (nX - kMinPlanesPerGpu * n) / n, r2 = (nX - kMinPlanesPerGpu * n) % n;
    for (int g = 0; g < n; ++g) {
        if (n == 1) {
            d.body_start[g] = halo_width;
            d.body_end[g] = nX - halo_width;
            d.body_local_nx[g] = q2;
            continue;
        }
        const int start = g == 0 ? halo_width : d.body_end[g - 1] + 2 * halo_width;
        const int width = q2 + (g < r2);
        d.body_start[g] = start;
        d.body_end[g] = start + width;
        d.body_local_nx[g] = width;
    }

    d.num_halo_regions = n > 1 ? 2 * (n - 1) : 0;
    for (int j = 0; j < d.num_halo_regions; ++j) {
        // Even regions start at a body's end and odd ones right after it; in the example regions 0
        // to 3 are [26,34), [34,42), [59,67), [67,75).
        const int start = j % 2 == 0 ? d.body_end[j / 2] : d.halo_start[j - 1] + halo_width;
        d.halo_start[j] = start;
        d.halo_end[j] = start + halo_width;
        d.halo_local_nx[j] = halo_width;
    }
    return d;
}

void print_decomposition(const Decomposition& d) {
    const int n = d.num_gpus;
    for (int g = 0; g < n; ++g)
        printf("GPU %d: global range [%d, %d), gpu_domain_local_nx = %d\n", g, d.gpu_start[g], d.gpu_end[g],
               d.gpu_domain_local_nx[g]);
    for (int g = 0; g < n; ++g)
        printf("Output GPU %d: global range [%d, %d), gpu_domain_local_nx = %d\n", g, d.out_start[g], d.out_end[g],
               d.output_domain_local_nx[g]);
    fflush(stdout);
    for (int g = 0; g < n; ++g)
        printf("Body region %d: global range [%d, %d), body_local_nx = %d\n", g, d.body_start[g], d.body_end[g],
               d.body_local_nx[g]);
    fflush(stdout);
    for (int j = 0; j < d.num_halo_regions; ++j)
        printf("Halo region %d: global range [%d, %d), halo_local_nx = %d\n", j, d.halo_start[j], d.halo_end[j],
               d.halo_local_nx[j]);
    fflush(stdout);
}

int velocity_halo_regions(const Decomposition& d, int g, int regions[2]) {
    int count = 0;
    if (d.num_gpus < 2) return 0;
    if (g > 0) regions[count++] = 2 * g - 1;
    if (g < d.num_gpus - 1) regions[count++] = 2 * g;
    return count;
}

int pressure_halo_regions(const Decomposition& d, int g, int regions[2]) {
    int count = 0;
    if (d.num_gpus < 2) return 0;
    if (g < d.num_gpus - 1) regions[count++] = 2 * g;
    if (g > 0) regions[count++] = 2 * g - 1;
    return count;
}

int ghost_zone_regions(const Decomposition& d, int g, int regions[2]) {
    int count = 0;
    if (d.num_gpus < 2) return 0;
    // Region 2g - 2 is GPU g - 1's right edge and 2g + 1 is GPU g + 1's left edge, both inside GPU
    // g's compute domain.
    if (g > 0) regions[count++] = 2 * g - 2;
    if (g < d.num_gpus - 1) regions[count++] = 2 * g + 1;
    return count;
}

XRange halo_range(const Decomposition& d, int region) { return {d.halo_start[region], d.halo_end[region]}; }

XRange body_range(const Decomposition& d, int g) { return {d.body_start[g], d.body_end[g]}; }

DeviceChoice choose_device_count(int visible, int nX) {
    DeviceChoice c{visible, false, false};
    if (c.num_gpus > kMaxGpus) {
        c.num_gpus = kMaxGpus;
        c.capped = true;
    }
    // Each GPU needs kMinPlanesPerGpu planes, so nX below 16 gives 0 GPUs. Both flags can be set:
    // 10 visible with nX=100 becomes 8 (capped), then 6 (narrowed).
    const int fit = nX / kMinPlanesPerGpu;
    if (c.num_gpus > fit) {
        c.num_gpus = fit;
        c.narrowed = true;
    }
    if (c.num_gpus < 0) c.num_gpus = 0;
    return c;
}
