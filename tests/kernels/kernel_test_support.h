// Test plumbing shared by the kernel tests: device arrays, a stream,
// bit-exact comparison of floats and grid index helpers. Kernels are driven the way the solvers
// drive them: cudaMalloc'd arrays filled with cudaMemcpy, GPU_LAUNCH on a
// non-blocking stream, cudaStreamSynchronize, cudaMemcpy back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu_runtime.h"

namespace kernel_test {

// What output arrays hold before a launch, so that untouched elements show.
constexpr float kSentinel = -4096.25f;

inline std::uint32_t bits_of(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline float float_with_bits(std::uint32_t b) {
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Equality of the 32-bit patterns: NaN equals the same NaN, +0 differs from -0.
inline ::testing::AssertionResult SameBits(const char* expected_expr, const char* actual_expr, float expected,
                                           float actual) {
    if (bits_of(expected) == bits_of(actual)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual_expr << " is " << actual << " (bits 0x" << std::hex
                                         << bits_of(actual) << "), expected " << expected_expr << " = " << expected
                                         << " (bits 0x" << bits_of(expected) << ")";
}

#define EXPECT_SAME_BITS(expected, actual) EXPECT_PRED_FORMAT2(::kernel_test::SameBits, expected, actual)

// Compares two arrays element by element as bit patterns, reporting the
// first few differences by index.
inline void expect_same_array(const std::string& name, const std::vector<float>& expected,
                              const std::vector<float>& actual) {
    ASSERT_EQ(expected.size(), actual.size()) << name;
    int differences = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (bits_of(expected[i]) == bits_of(actual[i])) continue;
        if (++differences <= 5)
            ADD_FAILURE() << name << "[" << i << "] is " << actual[i] << " (bits 0x" << std::hex
                          << bits_of(actual[i]) << "), expected " << expected[i] << " (bits 0x"
                          << bits_of(expected[i]) << ")";
    }
    EXPECT_EQ(differences, 0) << "elements of " << name << " that differ";
}

// Blocks of `block` threads that cover n threads; at least one, since a
// launch with an empty grid is refused.
inline unsigned blocks_for(int n, unsigned block) {
    const unsigned needed = (static_cast<unsigned>(n) + block - 1) / block;
    return needed > 0 ? needed : 1;
}

// A non-blocking stream of the greatest priority, like the solvers' halo streams.
class Stream {
public:
    Stream() {
        int least = 0, greatest = 0;
        EXPECT_EQ(cudaDeviceGetStreamPriorityRange(&least, &greatest), cudaSuccess);
        EXPECT_EQ(cudaStreamCreateWithPriority(&stream_, cudaStreamNonBlocking, greatest), cudaSuccess);
    }
    ~Stream() { cudaStreamDestroy(stream_); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    cudaStream_t get() const { return stream_; }

    // Waits for everything queued so far; every launch must have been accepted.
    void finish() {
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    }

private:
    cudaStream_t stream_ = nullptr;
};

// Device copy of a host vector (one element is allocated for an empty one).
template <class T>
class DeviceArray {
public:
    explicit DeviceArray(const std::vector<T>& host) : size_(host.size()) {
        EXPECT_EQ(cudaMalloc(&ptr_, (size_ > 0 ? size_ : 1) * sizeof(T)), cudaSuccess);
        if (size_ > 0) {
            EXPECT_EQ(cudaMemcpy(ptr_, host.data(), size_ * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
        }
        // A pageable upload may still be in flight when cudaMemcpy returns,
        // and the kernels run on a stream that does not wait for it.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
    DeviceArray(DeviceArray&& other) noexcept : ptr_(other.ptr_), size_(other.size_) { other.ptr_ = nullptr; }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;
    DeviceArray& operator=(DeviceArray&&) = delete;
    ~DeviceArray() {
        if (ptr_ != nullptr) cudaFree(ptr_);
    }

    T* get() const { return ptr_; }

    std::vector<T> download() const {
        std::vector<T> host(size_);
        if (size_ > 0) {
            EXPECT_EQ(cudaMemcpy(host.data(), ptr_, size_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        }
        return host;
    }

private:
    T* ptr_ = nullptr;
    size_t size_;
};

// A grid position or offset, x first. (A class of its own rather than an
// alias of std::array, so that Dim is deduced as int.)
template <int Dim>
struct Pos : std::array<int, Dim> {};

// Global [x_begin, x_end) of one launch.
struct Region {
    int x_begin;
    int x_end;
};

// Index of local position `at` in a grid of `shape`, x-major with the last
// index fastest.
template <int Dim>
int grid_index(const Pos<Dim>& at, const Pos<Dim>& shape) {
    int c = at[0];
    for (int a = 1; a < Dim; ++a) c = c * shape[a] + at[a];
    return c;
}

template <int Dim>
int grid_cells(const Pos<Dim>& shape) {
    int n = 1;
    for (int extent : shape) n *= extent;
    return n;
}

inline std::vector<float> random_values(int n, unsigned seed, float lo, float hi) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> value(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = value(gen);
    return v;
}

}  // namespace kernel_test
