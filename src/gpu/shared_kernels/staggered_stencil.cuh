// The staggered-grid stencil shared by the 2D and 3D wave kernels, written
// once for any number of dimensions.
//
// p lives at the cell centres and the velocity u_a half a cell ahead along
// axis a. fd_u differentiates p at the velocity points (a "forward" pair:
// lo = cell, hi = cell + e_a), fd_p differentiates u_a' at the pressure
// points (a "backward" pair: lo = cell - e_a, hi = cell). With that pair,
// the derivative along axis a of field f is
//
//   S_a = sum_{t = 0}^{taps-1} w_t * (f[hi + t e_a] - f[lo - t e_a])
//         one fmaf per tap, t increasing, starting from +0
//   C_a = sum over every other axis b ascending, then s = +1, -1, of
//         f[hi + s e_b] - f[lo + s e_b],
//         accumulated strictly left to right: ((((a - b) + c) - d) ...)
//   D_a = fmaf(w_c, C_a, S_a) / dX
//
// where w_t and w_c come from the cell's coefficient set. In 2D, C_a has
// the first four terms of its 3D form.
//
// Both builds must produce the same bits, so every operation is one
// single-precision operation in the order written: fmaf is the only fusion
// (the builds switch contraction off), divisions and the reciprocal are
// correctly rounded, literals are float. Do not regroup anything here.
#pragma once

#include "gpu_runtime.h"

// Unrolls the short loops over axes so that the per-axis arrays stay in
// registers on the GPU and scalarise on the CPU.
#if defined(__CUDACC__)
#define STENCIL_UNROLL _Pragma("unroll")
#else
#define STENCIL_UNROLL _Pragma("GCC unroll 4")
#endif

// Index geometry and scalars of one launch, for a Dim-dimensional grid laid
// out x-major with the last index fastest.
template <int Dim>
struct StaggeredGrid {
    int stride[Dim];  // element distance of one step along x, y (, z)
    int next_level;   // element distance from a cell's current level to its next level
    int taps;         // stencil taps per side (halo_width)
    int ndmap;        // number of coefficient sets in dmap
    float dX;         // grid step; divides the derivative of every axis
    float dT;         // time step
};

// dmap holds the coefficient sets as [9][2][ndmap]: tap t of set m is entry
// (t + 1, 0, m), the transverse weight w_c is entry (1, 1, m).
__device__ __forceinline__ float tap_weight(const float* dmap, int ndmap, int m, int t) {
    return dmap[(2 * t + 2) * ndmap + m];
}
__device__ __forceinline__ float transverse_weight(const float* dmap, int ndmap, int m) {
    return dmap[3 * ndmap + m];
}

enum class Stagger {
    Forward,   // pair (cell, cell + e_a): derivative half a cell ahead
    Backward,  // pair (cell - e_a, cell): derivative at the cell
};

// C_a of field f for the pair (lo, lo + e_axis).
template <int Dim>
__device__ __forceinline__ float transverse_sum(const StaggeredGrid<Dim>& g, const float* f, int lo, int axis) {
    const int hi = lo + g.stride[axis];
    const int first = axis == 0 ? 1 : 0;
    const int s0 = g.stride[first];
    float sum = f[hi + s0] - f[lo + s0];
    sum = (sum + f[hi - s0]) - f[lo - s0];
    STENCIL_UNROLL
    for (int b = first + 1; b < Dim; ++b) {
        if (b == axis) continue;
        const int s = g.stride[b];
        sum = (sum + f[hi + s]) - f[lo + s];
        sum = (sum + f[hi - s]) - f[lo - s];
    }
    return sum;
}

// D_a for every axis a of cell c, field[a] being the field differentiated
// along a. The tap weights are shared by all axes, so the tap loop is the
// outer one and reads each weight once.
template <int Dim, Stagger kStagger>
__device__ __forceinline__ void staggered_derivatives(const StaggeredGrid<Dim>& g, const float* dmap, int m, int c,
                                                      const float* const (&field)[Dim], float (&D)[Dim]) {
    int lo[Dim];
    float S[Dim];
    STENCIL_UNROLL
    for (int a = 0; a < Dim; ++a) {
        lo[a] = kStagger == Stagger::Forward ? c : c - g.stride[a];
        S[a] = 0.0f;
    }
    for (int t = 0; t < g.taps; ++t) {
        const float w = tap_weight(dmap, g.ndmap, m, t);
        STENCIL_UNROLL
        for (int a = 0; a < Dim; ++a) {
            const int s = g.stride[a];
            S[a] = fmaf(w, field[a][lo[a] + (t + 1) * s] - field[a][lo[a] - t * s], S[a]);
        }
    }
    const float w_c = transverse_weight(dmap, g.ndmap, m);
    STENCIL_UNROLL
    for (int a = 0; a < Dim; ++a) D[a] = fmaf(w_c, transverse_sum(g, field[a], lo[a], a), S[a]) / g.dX;
}

// Velocity step of cell c (current-level index), for every component:
//   f    = (dT / rho) / fmaf(p, 1 / K, 1)
//   u_a' = fmaf(-f, D_a, u_a) * a_exp      with D_a from p, forward pairs
// The update is rounded before the attenuation, which is a separate
// product; writing the rounded update first and scaling it in place would
// give the same bits, so each component is stored once.
template <int Dim>
__device__ __forceinline__ void update_velocity(const StaggeredGrid<Dim>& g, int c, const float* rho, const float* K,
                                                const float* dmap, const int* dcmap, const float* a_exp,
                                                const float* p, float* const (&u)[Dim]) {
    const float* pressure[Dim];  // every component differentiates the same p
    STENCIL_UNROLL
    for (int a = 0; a < Dim; ++a) pressure[a] = p;
    float D[Dim];
    staggered_derivatives<Dim, Stagger::Forward>(g, dmap, dcmap[c], c, pressure, D);

    const float r_K = 1.0f / K[c];
    const float f = (g.dT / rho[c]) / fmaf(p[c], r_K, 1.0f);
    const float attenuation = a_exp[c];
    STENCIL_UNROLL
    for (int a = 0; a < Dim; ++a) {
        const float updated = fmaf(-f, D[a], u[a][c]);
        u[a][c + g.next_level] = updated * attenuation;
    }
}

// Pressure step of cell c (current-level index):
//   div = (D_x + D_y) + D_z               with D_a from u_a', backward pairs
//   q   = (K * dT) * div
//   s   = fmaf(p, (1 - (beta + beta)) * (1 / K), 1)
//   p'  = fmaf(-q, s, p) * a_exp
// u_next[a] points at the next level of u_a.
template <int Dim>
__device__ __forceinline__ void update_pressure(const StaggeredGrid<Dim>& g, int c, const float* K, const float* beta,
                                                const float* dmap, const int* dcmap, const float* a_exp, float* p,
                                                const float* const (&u_next)[Dim]) {
    float D[Dim];
    staggered_derivatives<Dim, Stagger::Backward>(g, dmap, dcmap[c], c, u_next, D);
    float div = D[0];
    STENCIL_UNROLL
    for (int a = 1; a < Dim; ++a) div = div + D[a];

    const float q = (K[c] * g.dT) * div;
    const float r_K = 1.0f / K[c];
    const float s = fmaf(p[c], (1.0f - (beta[c] + beta[c])) * r_K, 1.0f);
    const float updated = fmaf(-q, s, p[c]);
    p[c + g.next_level] = updated * a_exp[c];
}

#undef STENCIL_UNROLL
