// Host arrays: pointer tables laid over ONE contiguous element block in the
// grid index layout (last index fastest), so a[i][j][k] indexing and whole-run
// transfers (file reads, host-to-device copies of x-slabs) see the same memory.
//
// The block is zero-filled. Arrays are never released: they live for the run.
// Bad extents and exhausted memory end the process with status 1.
#pragma once

#include <cstdint>

// Row table of max(nx, 1) entries; a[i] is element (i, 0), a[0] the block.
float** allocate_f_2d(int nx, int ny);
int** allocate_i_2d(int nx, int ny);

// Plane table of max(nx, 1) entries over a row table of max(nx*ny, 1) entries;
// a[i][j] is element (i, j, 0), a[0][0] the block.
float*** allocate_f_3d(int nx, int ny, int nz);
int*** allocate_i_3d(int nx, int ny, int nz);

// Positions in the grid index layout. The first extent d0 is accepted for
// symmetry but does not enter the result. 32-bit arithmetic, widened on return.
int64_t flatten_2d_index_host(int i, int j, int d0, int d1);
int64_t flatten_3d_index_host(int i, int j, int k, int d0, int d1, int d2);
int64_t flatten_4d_index_host(int i, int j, int k, int l, int d0, int d1, int d2, int d3);

// +1, -1 or 0.
int sign(int x);
