#include "host_arrays.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The drivers validate extents and keep every element count below 2^31, so
// these exits are a last line of defence; returning a broken table instead
// would only move the crash somewhere harder to read.
[[noreturn]] void refuse_extents_2d(int nx, int ny) {
    fprintf(stderr, "Error: invalid host array extents %d x %d\n", nx, ny);
    exit(1);
}

[[noreturn]] void refuse_extents_3d(int nx, int ny, int nz) {
    fprintf(stderr, "Error: invalid host array extents %d x %d x %d\n", nx, ny, nz);
    exit(1);
}

// Names the byte count when it can be expressed at all.
[[noreturn]] void report_out_of_memory(uint64_t entries, uint64_t size) {
    if (entries <= UINT64_MAX / size)
        fprintf(stderr, "Error: cannot allocate %llu bytes of host memory\n",
                static_cast<unsigned long long>(entries * size));
    else
        fprintf(stderr, "Error: cannot allocate %llu elements of %llu bytes of host memory\n",
                static_cast<unsigned long long>(entries), static_cast<unsigned long long>(size));
    exit(1);
}

// calloc rather than malloc: a missing or short input file must leave zeros
// in the array, never whatever the heap held before. At least one entry is
// allocated: an empty array (first extent 0) still needs a valid first table
// entry and a valid, distinct block address to hand to a reader with count 0,
// and a null result then always means real exhaustion.
void* zeroed(uint64_t entries, uint64_t size) {
    const uint64_t n = entries == 0 ? 1 : entries;
    void* p = n <= SIZE_MAX / size ? calloc(static_cast<size_t>(n), static_cast<size_t>(size)) : nullptr;
    if (p == nullptr) report_out_of_memory(n, size);
    return p;
}

// Element counts are formed in 64 bits: within the drivers' limits this equals
// the 32-bit product, and beyond them it asks for the true size (and fails
// cleanly) instead of wrapping into a too-small block.
uint64_t element_count_2d(int nx, int ny) {
    if (nx < 0 || ny < 0) refuse_extents_2d(nx, ny);
    return static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny);
}

uint64_t element_count_3d(int nx, int ny, int nz) {
    if (nx < 0 || ny < 0 || nz < 0) refuse_extents_3d(nx, ny, nz);
    const uint64_t rows = static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny);
    // rows < 2^62 and nz < 2^31: the product may exceed 64 bits.
    if (nz != 0 && rows > UINT64_MAX / static_cast<uint64_t>(nz)) {
        fprintf(stderr, "Error: cannot allocate host memory for %d x %d x %d elements\n", nx, ny, nz);
        exit(1);
    }
    return rows * static_cast<uint64_t>(nz);
}

template <class T>
T** allocate_2d(int nx, int ny) {
    const uint64_t elements = element_count_2d(nx, ny);
    T** rows = static_cast<T**>(zeroed(static_cast<uint64_t>(nx), sizeof(T*)));
    T* block = static_cast<T*>(zeroed(elements, sizeof(T)));
    rows[0] = block;
    for (int64_t i = 1; i < nx; ++i) rows[i] = rows[i - 1] + ny;
    return rows;
}

template <class T>
T*** allocate_3d(int nx, int ny, int nz) {
    const uint64_t elements = element_count_3d(nx, ny, nz);
    const uint64_t row_entries = static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny);
    T*** planes = static_cast<T***>(zeroed(static_cast<uint64_t>(nx), sizeof(T**)));
    T** rows = static_cast<T**>(zeroed(row_entries, sizeof(T*)));
    planes[0] = rows;
    for (int64_t i = 1; i < nx; ++i) planes[i] = planes[i - 1] + ny;
    T* block = static_cast<T*>(zeroed(elements, sizeof(T)));
    rows[0] = block;
    for (uint64_t r = 1; r < row_entries; ++r) rows[r] = rows[r - 1] + nz;
    return planes;
}

}  // namespace

float** allocate_f_2d(int nx, int ny) { return allocate_2d<float>(nx, ny); }
int** allocate_i_2d(int nx, int ny) { return allocate_2d<int>(nx, ny); }
float*** allocate_f_3d(int nx, int ny, int nz) { return allocate_3d<float>(nx, ny, nz); }
int*** allocate_i_3d(int nx, int ny, int nz) { return allocate_3d<int>(nx, ny, nz); }

// The products are evaluated as 32-bit two's-complement values, as callers of
// the layout expect; unsigned arithmetic gives that wrap-around without the
// undefined behaviour of signed overflow.
namespace {
int64_t widen32(uint32_t v) { return static_cast<int64_t>(static_cast<int32_t>(v)); }
uint32_t u(int v) { return static_cast<uint32_t>(v); }
}  // namespace

int64_t flatten_2d_index_host(int i, int j, int /*d0*/, int d1) {
    return widen32(u(i) * u(d1) + u(j));
}

int64_t flatten_3d_index_host(int i, int j, int k, int /*d0*/, int d1, int d2) {
    return widen32(u(i) * (u(d1) * u(d2)) + u(j) * u(d2) + u(k));
}

int64_t flatten_4d_index_host(int i, int j, int k, int l, int /*d0*/, int d1, int d2, int d3) {
    return widen32(u(i) * (u(d1) * u(d2) * u(d3)) + u(j) * (u(d2) * u(d3)) + u(k) * u(d3) + u(l));
}

int sign(int x) { return (x > 0) - (x < 0); }
