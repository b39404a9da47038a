/*
 * Selects the receivers whose grid position lies in one output domain and repacks them for that
 * GPU. Counting uses the same test as packing, so the caller can size the destination first. The
 * 2D overloads pass an nZ of 1 that the test never reads.
 */
#include "receiver_split.h"

namespace {

// `dims` ints per row; for 2D the z bound is never consulted.
bool owns(const int* row, int dims, int nY, int nZ, int out_start, int out_end) {
    return out_start <= row[0] && row[0] < out_end && row[1] < nY && (dims < 3 || row[2] < nZ);
}

int count_owned(const int* rows, int row_count, int dims, int nY, int nZ, int out_start, int out_end) {
    int count = 0;
    for (int i = 0; i < row_count; ++i) count += owns(rows + i * dims, dims, nY, nZ, out_start, out_end);
    return count;
}

// destination must hold count * (dims + 1) ints, where count is what count_owned returns for the
// same bounds.
void pack_owned(int* destination, int row_count, const int* rows, int dims, int nY, int nZ, int out_start,
                int out_end) {
    int* record = destination;
    // Row (40, 5, 7) with out_start 34 becomes the record {6, 5, 7, 40}: local x first, global x
    // last.
    for (int i = 0; i < row_count; ++i) {
        const int* row = rows + i * dims;
        if (!owns(row, dims, nY, nZ, out_start, out_end)) continue;
        *record++ = row[0] - out_start;
        for (int a = 1; a < dims; ++a) *record++ = row[a];
        *record++ = row[0];
    }
}

}  // namespace

int count_coordsout_local(int* rows, int row_count, int nY, int nZ, int out_start, int out_end) {
    return count_owned(rows, row_count, 3, nY, nZ, out_start, out_end);
}

void separate_coordsout_local(int* destination, int row_count, int* rows, int nY, int nZ, int out_start, int out_end) {
    pack_owned(destination, row_count, rows, 3, nY, nZ, out_start, out_end);
}

int count_coordsout_local(int* rows, int row_count, int nY, int out_start, int out_end) {
    return count_owned(rows, row_count, 2, nY, 1, out_start, out_end);
}

void separate_coordsout_local(int* destination, int row_count, int* rows, int nY, int out_start, int out_end) {
    pack_owned(destination, row_count, rows, 2, nY, 1, out_start, out_end);
}
