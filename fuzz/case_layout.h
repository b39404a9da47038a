// How one fuzz input encodes the input files of a 2D or 3D case. Shared by
// the fuzz target (decoding) and the seed writer (encoding).
//
//   byte 0        bit 0: 0 = 3D, 1 = 2D; bits 1-7: GPUs asked for, 1 + value % 3
//   then, for each name of kCaseFiles in order:
//     2 bytes     little-endian length L; 0xFFFF: the file is absent
//     L bytes     the file's contents (fewer if the input ends first)
//   an input that ends before a name's length leaves that file absent.
//
// Scalars come first so that mutations of the header bytes reach them cheaply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_case {

constexpr const char* kCaseFiles[] = {
    "nX.dat",     "nY.dat",     "nZ.dat",    "nT.dat",     "nTic.dat",        "modT.dat",
    "dX.dat",     "dY.dat",     "dT.dat",    "c0.dat",     "ncoords.dat",     "ncoordszero.dat",
    "ncoordsout.dat", "ndmap.dat", "d.dat",  "dmap.dat",   "dcmap.dat",       "c.dat",
    "rho.dat",    "K.dat",      "beta.dat",  "a_exp.dat",  "icc.dat",         "outc.dat",
    "icmat.dat",  "icczero.dat",
};
constexpr size_t kFileCount = sizeof(kCaseFiles) / sizeof(kCaseFiles[0]);
constexpr uint16_t kAbsent = 0xFFFF;
// Longest contents one file can carry.
constexpr size_t kMaxFileBytes = kAbsent - 1;

struct DecodedCase {
    int dims = 3;
    int gpus = 1;  // 1 to 3
    bool present[kFileCount] = {};
    std::string contents[kFileCount];
};

inline DecodedCase decode(const uint8_t* data, size_t size) {
    DecodedCase c;
    if (size == 0) return c;
    c.dims = (data[0] & 1) ? 2 : 3;
    c.gpus = 1 + (data[0] >> 1) % 3;
    size_t at = 1;
    for (size_t f = 0; f < kFileCount; ++f) {
        if (size - at < 2) break;
        const uint16_t length = static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
        at += 2;
        if (length == kAbsent) continue;
        const size_t n = length < size - at ? length : size - at;
        c.present[f] = true;
        c.contents[f].assign(reinterpret_cast<const char*>(data + at), n);
        at += n;
    }
    return c;
}

// The inverse of decode for files of at most kMaxFileBytes bytes (longer
// contents are cut there).
inline std::vector<uint8_t> encode(const DecodedCase& c) {
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>((c.dims == 2 ? 1 : 0) | ((c.gpus - 1) % 3) << 1));
    for (size_t f = 0; f < kFileCount; ++f) {
        if (!c.present[f]) {
            out.push_back(0xFF);
            out.push_back(0xFF);
            continue;
        }
        const size_t n = c.contents[f].size() < kMaxFileBytes ? c.contents[f].size() : kMaxFileBytes;
        out.push_back(static_cast<uint8_t>(n & 0xFF));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.insert(out.end(), c.contents[f].begin(), c.contents[f].begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
}

}  // namespace fuzz_case
