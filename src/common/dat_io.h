// Raw .dat files: headerless runs of 4-byte little-endian elements (floats or
// 32-bit ints), moved byte for byte; the caller knows type and count.
//
// None of these functions stops the run: problems are reported on stdout and
// the caller goes on with whatever its destination holds.
#pragma once

// Reads up to `count` elements of `path` into `destination`.
void import_float_data(const char* path, float* destination, int count);
void import_int_data(const char* path, int* destination, int count);

// Replaces `path` with `count` elements of `data`, announcing it on stdout.
void export_float_data_file(const char* path, const float* data, int count);

// Appends `count` elements of `data` to `path` without announcing anything.
void export_float_data_file_silent(const char* path, const float* data, int count);
