// Which GPU samples which receiver. GPU g owns receiver (x, y[, z]) when x
// lies in its output domain [out_start, out_end) and y < nY (and z < nZ);
// there is no lower bound on y or z (the gather kernels give such receivers
// the value 0). Records are (x - out_start, y, [z,] x), in "outc.dat" order.
#pragma once

// 3D: rows of (x, y, z), records of 4 ints.
int count_coordsout_local(int* rows, int row_count, int nY, int nZ, int out_start, int out_end);
void separate_coordsout_local(int* destination, int row_count, int* rows, int nY, int nZ, int out_start, int out_end);

// 2D: rows of (x, y), records of 3 ints.
int count_coordsout_local(int* rows, int row_count, int nY, int out_start, int out_end);
void separate_coordsout_local(int* destination, int row_count, int* rows, int nY, int out_start, int out_end);
