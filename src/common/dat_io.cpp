#include "dat_io.h"

#include <climits>
#include <cstdint>
#include <cstdio>

namespace {

constexpr size_t kElementBytes = 4;

// The announced size is count * 4. Formed in 64 bits so that a count of
// 2^29 or more (files of 2 GiB and up) cannot overflow; as long as it fits an
// int it is printed with %d exactly as before, otherwise with its true value.
void announce(const char* verb_phrase, const char* path, int count) {
    const int64_t bytes = static_cast<int64_t>(count) * static_cast<int64_t>(kElementBytes);
    if (bytes >= INT_MIN && bytes <= INT_MAX)
        printf("%s %s (size: %d bytes)...\n", verb_phrase, path, static_cast<int>(bytes));
    else
        printf("%s %s (size: %lld bytes)...\n", verb_phrase, path, static_cast<long long>(bytes));
}

// A negative count would reach fread/fwrite as an enormous size_t and scribble
// over (or read past) the caller's memory; refuse it before touching anything.
bool refuse_negative_count(const char* path, int count) {
    if (count >= 0) return false;
    printf("Error: Negative element count %d for file %s.\n", count, path);
    return true;
}

void report_open_failure(const char* path) {
    // The period after the line break belongs to the established console text.
    printf("Error: Could not open file: %s\n.", path);
}

void import_raw(const char* path, void* destination, int count) {
    announce("Reading data from file", path, count);
    if (refuse_negative_count(path, count)) return;

    FILE* file = fopen(path, "r");
    if (file == nullptr) {
        report_open_failure(path);
        return;
    }
    const int n = static_cast<int>(fread(destination, kElementBytes, static_cast<size_t>(count), file));
    if (n != count) printf("Error: Only read %d of %d data elements.", n, count);
    fclose(file);
    printf("Closing file %s...\n", path);
}

// Returns false when the file could not be opened (already reported).
bool export_raw(const char* path, const char* mode, const float* data, int count) {
    FILE* file = fopen(path, mode);
    if (file == nullptr) {
        report_open_failure(path);
        return false;
    }
    const int n = static_cast<int>(fwrite(data, kElementBytes, static_cast<size_t>(count), file));
    if (n != count) printf("Error: Only wrote %d of %d data elements.", n, count);
    fclose(file);
    return true;
}

}  // namespace

void import_float_data(const char* path, float* destination, int count) {
    import_raw(path, destination, count);
}

// Integer files go through the very same byte copy: bit patterns arrive as is.
void import_int_data(const char* path, int* destination, int count) {
    import_raw(path, destination, count);
}

void export_float_data_file(const char* path, const float* data, int count) {
    announce("Writing data to file", path, count);
    if (refuse_negative_count(path, count)) return;
    if (export_raw(path, "wb", data, count)) printf("Closing file %s...\n", path);
}

void export_float_data_file_silent(const char* path, const float* data, int count) {
    if (refuse_negative_count(path, count)) return;
    export_raw(path, "ab", data, count);
}
