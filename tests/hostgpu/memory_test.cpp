// Allocation, release, and the checks every copy and memset goes through.
#include "support.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>

using hostgpu_test::read_device;

namespace {

// ---------------------------------------------------------------------------
// Allocation and release.

enum class Allocator { malloc, malloc_async_default, malloc_async_stream, malloc_host };

const char* allocator_name(Allocator a) {
    switch (a) {
        case Allocator::malloc: return "cudaMalloc";
        case Allocator::malloc_async_default: return "cudaMallocAsync(default stream)";
        case Allocator::malloc_async_stream: return "cudaMallocAsync(stream)";
        case Allocator::malloc_host: return "cudaMallocHost";
    }
    return "?";
}

const Allocator kAllocators[] = {Allocator::malloc, Allocator::malloc_async_default, Allocator::malloc_async_stream,
                                 Allocator::malloc_host};

class Allocations : public hostgpu_test::StreamTest {
protected:
    cudaError_t allocate(Allocator a, void** p, size_t size) {
        switch (a) {
            case Allocator::malloc: return cudaMalloc(p, size);
            case Allocator::malloc_async_default: return cudaMallocAsync(p, size, nullptr);
            case Allocator::malloc_async_stream:
                if (stream_ == nullptr) stream_ = make_stream();
                return cudaMallocAsync(p, size, stream_);
            case Allocator::malloc_host: return cudaMallocHost(p, size);
        }
        return cudaErrorUnknown;
    }

    static cudaError_t release(Allocator a, void* p) {
        return a == Allocator::malloc_host ? cudaFreeHost(p) : cudaFree(p);
    }

    cudaStream_t stream_ = nullptr;
};

TEST_F(Allocations, AreAlignedAndFilledWithOnes) {
    for (Allocator a : kAllocators)
        for (size_t size : {size_t{1}, size_t{100}, size_t{256}, size_t{4097}}) {
            SCOPED_TRACE(std::string(allocator_name(a)) + " of " + std::to_string(size) + " bytes");
            void* p = nullptr;
            ASSERT_CUDA(allocate(a, &p, size));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u);
            std::vector<uint8_t> bytes(size);
            ASSERT_CUDA(cudaMemcpy(bytes.data(), p, size, cudaMemcpyDefault));
            EXPECT_EQ(bytes, std::vector<uint8_t>(size, 0xFF)) << "fresh memory must not look initialised";
            ASSERT_CUDA(release(a, p));
        }
}

TEST_F(Allocations, ZeroBytesGiveDistinctFreeablePointers) {
    for (Allocator a : kAllocators) {
        SCOPED_TRACE(allocator_name(a));
        void* p = nullptr;
        void* q = nullptr;
        ASSERT_CUDA(allocate(a, &p, 0));
        ASSERT_CUDA(allocate(a, &q, 0));
        EXPECT_NE(p, nullptr);
        EXPECT_NE(q, nullptr);
        EXPECT_NE(p, q);
        // Nothing fits in them.
        uint8_t byte = 0;
        EXPECT_NE(cudaMemcpy(p, &byte, 1, cudaMemcpyDefault), cudaSuccess);
        EXPECT_CUDA(cudaMemcpy(p, &byte, 0, cudaMemcpyDefault));
        EXPECT_CUDA(release(a, p));
        EXPECT_CUDA(release(a, q));
    }
}

TEST_F(Allocations, AbsurdSizesFailWithANullPointer) {
    const size_t sizes[] = {std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max() / 2,
                            size_t{1} << 52};
    for (Allocator a : kAllocators)
        for (size_t size : sizes) {
            SCOPED_TRACE(std::string(allocator_name(a)) + " of " + std::to_string(size) + " bytes");
            int sentinel = 0;
            void* p = &sentinel;
            EXPECT_EQ(allocate(a, &p, size), cudaErrorMemoryAllocation);
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
        }
}

TEST_F(Allocations, NullResultPointersAreRefused) {
    for (Allocator a : kAllocators) {
        SCOPED_TRACE(allocator_name(a));
        EXPECT_EQ(allocate(a, nullptr, 16), cudaErrorInvalidValue);
    }
}

TEST_F(Allocations, ReleaseChecksWhatItIsGiven) {
    uint8_t* d = nullptr;
    uint8_t* h = nullptr;
    ASSERT_CUDA(cudaMalloc(&d, 512));
    ASSERT_CUDA(cudaMallocHost(&h, 512));
    int local = 0;
    struct Case {
        const char* name;
        cudaError_t (*release)(void*);
        void* ptr;
        cudaError_t expected;
    };
    const Case cases[] = {
        {"cudaFree(nullptr)", cudaFree, nullptr, cudaSuccess},
        {"cudaFreeHost(nullptr)", cudaFreeHost, nullptr, cudaSuccess},
        {"cudaFree of an unknown pointer", cudaFree, &local, cudaErrorInvalidValue},
        {"cudaFreeHost of an unknown pointer", cudaFreeHost, &local, cudaErrorInvalidValue},
        {"cudaFree inside a device allocation", cudaFree, d + 8, cudaErrorInvalidDevicePointer},
        {"cudaFree of pinned memory", cudaFree, h, cudaErrorInvalidValue},
        {"cudaFreeHost of device memory", cudaFreeHost, d, cudaErrorInvalidValue},
        {"cudaFreeHost inside a pinned allocation", cudaFreeHost, h + 8, cudaErrorInvalidValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.release(c.ptr), c.expected);
        EXPECT_EQ(cudaGetLastError(), c.expected);
    }
    // Both allocations survived the refused releases.
    std::vector<uint8_t> bytes(512);
    EXPECT_CUDA(cudaMemcpy(h, d, 512, cudaMemcpyDeviceToHost));
    EXPECT_CUDA(cudaMemcpy(bytes.data(), h, 512, cudaMemcpyHostToHost));
    EXPECT_EQ(bytes, std::vector<uint8_t>(512, 0xFF));

    ASSERT_CUDA(cudaFree(d));
    ASSERT_CUDA(cudaFreeHost(h));
    EXPECT_EQ(cudaFree(d), cudaErrorInvalidValue) << "double free";
    EXPECT_EQ(cudaFreeHost(h), cudaErrorInvalidValue) << "double free";
}

// ---------------------------------------------------------------------------
// Copies and memsets are checked against a model of the four buffers below:
// a refused call must change nothing, an accepted one exactly its range.

struct Buffers {
    // 250 bytes: allocations are 256-byte aligned, so the bytes just past
    // its end are padding that no other allocation can own.
    uint8_t* dev = nullptr;    // device, 250 bytes
    uint8_t* dev2 = nullptr;   // device, 64 bytes
    uint8_t* pinned = nullptr; // pinned host, 64 bytes
    std::vector<uint8_t> pageable = std::vector<uint8_t>(256);
};

struct Region {
    uint8_t* base;
    size_t size;
};

class Checked : public hostgpu_test::StreamTest {
protected:
    void SetUp() override {
        StreamTest::SetUp();
        ASSERT_CUDA(cudaMalloc(&b_.dev, 250));
        ASSERT_CUDA(cudaMalloc(&b_.dev2, 64));
        ASSERT_CUDA(cudaMallocHost(&b_.pinned, 64));
        // A distinct byte pattern per buffer, so any stray write shows.
        for (size_t r = 0; r < regions().size(); ++r) {
            std::vector<uint8_t> pattern(regions()[r].size);
            for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(r * 64 + i % 61);
            ASSERT_CUDA(cudaMemcpy(regions()[r].base, pattern.data(), pattern.size(), cudaMemcpyDefault));
        }
    }

    void TearDown() override {
        cudaFree(b_.dev);
        cudaFree(b_.dev2);
        cudaFreeHost(b_.pinned);
        StreamTest::TearDown();
    }

    std::vector<Region> regions() {
        return {{b_.dev, 250}, {b_.dev2, 64}, {b_.pinned, 64}, {b_.pageable.data(), b_.pageable.size()}};
    }

    std::vector<std::vector<uint8_t>> snapshot() {
        std::vector<std::vector<uint8_t>> s;
        for (const Region& r : regions()) {
            s.emplace_back(r.size);
            EXPECT_CUDA(cudaMemcpy(s.back().data(), r.base, r.size, cudaMemcpyDefault));
        }
        return s;
    }

    // The model's byte for address p.
    uint8_t* model_byte(std::vector<std::vector<uint8_t>>& model, const void* p) {
        const auto a = reinterpret_cast<uintptr_t>(p);
        const auto rs = regions();
        for (size_t r = 0; r < rs.size(); ++r) {
            const auto base = reinterpret_cast<uintptr_t>(rs[r].base);
            if (a >= base && a < base + rs[r].size) return &model[r][a - base];
        }
        ADD_FAILURE() << "accepted range lies outside the test buffers";
        return nullptr;
    }

    Buffers b_;
};

// ---------------------------------------------------------------------------

struct CopyArgs {
    void* dst;
    const void* src;
    size_t count;
    cudaMemcpyKind kind;
};

struct CopyCase {
    const char* name;
    CopyArgs (*args)(Buffers&);
    cudaError_t expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

enum class CopyCall { memcpy, async_stream, async_default };

class CopyChecks : public Checked, public ::testing::WithParamInterface<std::tuple<CopyCase, CopyCall>> {};

TEST_P(CopyChecks, RefuseBadRangesAndTouchNothingElse) {
    const CopyCase c = std::get<0>(GetParam());
    const CopyCall call = std::get<1>(GetParam());
    const CopyArgs a = c.args(b_);
    auto model = snapshot();
    cudaStream_t s = call == CopyCall::async_stream ? make_stream() : nullptr;

    cudaError_t e = call == CopyCall::memcpy ? cudaMemcpy(a.dst, a.src, a.count, a.kind)
                                             : cudaMemcpyAsync(a.dst, a.src, a.count, a.kind, s);
    EXPECT_EQ(e, c.expected);
    EXPECT_EQ(cudaGetLastError(), c.expected);
    ASSERT_CUDA(cudaStreamSynchronize(s));

    if (c.expected == cudaSuccess && a.count > 0) {
        std::vector<uint8_t> moved(a.count);
        for (size_t i = 0; i < a.count; ++i) moved[i] = *model_byte(model, static_cast<const uint8_t*>(a.src) + i);
        for (size_t i = 0; i < a.count; ++i) *model_byte(model, static_cast<uint8_t*>(a.dst) + i) = moved[i];
    }
    const auto after = snapshot();
    for (size_t r = 0; r < model.size(); ++r) EXPECT_EQ(after[r], model[r]) << "buffer " << r;
}

const CopyCase kCopyCases[] = {
    {"host_to_device", [](Buffers& b) { return CopyArgs{b.dev + 16, b.pageable.data(), 64, cudaMemcpyHostToDevice}; },
     cudaSuccess},
    {"device_to_host_whole",
     [](Buffers& b) { return CopyArgs{b.pageable.data(), b.dev, 250, cudaMemcpyDeviceToHost}; }, cudaSuccess},
    {"device_to_device", [](Buffers& b) { return CopyArgs{b.dev2, b.dev + 100, 64, cudaMemcpyDeviceToDevice}; },
     cudaSuccess},
    {"pinned_to_device", [](Buffers& b) { return CopyArgs{b.dev, b.pinned, 64, cudaMemcpyHostToDevice}; },
     cudaSuccess},
    {"host_to_host", [](Buffers& b) { return CopyArgs{b.pageable.data() + 128, b.pinned, 64, cudaMemcpyHostToHost}; },
     cudaSuccess},
    {"default_device_to_pinned", [](Buffers& b) { return CopyArgs{b.pinned, b.dev + 1, 63, cudaMemcpyDefault}; },
     cudaSuccess},
    {"default_pageable_to_device", [](Buffers& b) { return CopyArgs{b.dev2, b.pageable.data(), 64, cudaMemcpyDefault}; },
     cudaSuccess},
    {"zero_bytes_with_null_pointers", [](Buffers&) { return CopyArgs{nullptr, nullptr, 0, cudaMemcpyHostToDevice}; },
     cudaSuccess},
    {"device_destination_overrun",
     [](Buffers& b) { return CopyArgs{b.dev + 200, b.pageable.data(), 100, cudaMemcpyHostToDevice}; },
     cudaErrorInvalidValue},
    {"device_source_overrun", [](Buffers& b) { return CopyArgs{b.pageable.data(), b.dev + 1, 250, cudaMemcpyDeviceToHost}; },
     cudaErrorInvalidValue},
    {"device_to_device_overrun", [](Buffers& b) { return CopyArgs{b.dev2, b.dev, 65, cudaMemcpyDeviceToDevice}; },
     cudaErrorInvalidValue},
    {"device_pointer_past_the_end",
     [](Buffers& b) { return CopyArgs{b.dev + 250, b.pageable.data(), 1, cudaMemcpyHostToDevice}; },
     cudaErrorInvalidValue},
    {"pageable_pointer_as_device_destination",
     [](Buffers& b) { return CopyArgs{b.pageable.data(), b.pinned, 8, cudaMemcpyHostToDevice}; },
     cudaErrorInvalidValue},
    {"pinned_pointer_as_device_destination",
     [](Buffers& b) { return CopyArgs{b.pinned, b.pageable.data(), 8, cudaMemcpyHostToDevice}; },
     cudaErrorInvalidMemcpyDirection},
    {"device_pointer_as_host_destination",
     [](Buffers& b) { return CopyArgs{b.dev2, b.dev, 8, cudaMemcpyDeviceToHost}; }, cudaErrorInvalidMemcpyDirection},
    {"device_pointer_as_host_source",
     [](Buffers& b) { return CopyArgs{b.dev2, b.dev, 8, cudaMemcpyHostToDevice}; }, cudaErrorInvalidMemcpyDirection},
    {"device_pointers_as_host_to_host",
     [](Buffers& b) { return CopyArgs{b.pageable.data(), b.dev, 8, cudaMemcpyHostToHost}; },
     cudaErrorInvalidMemcpyDirection},
    {"pinned_source_overrun", [](Buffers& b) { return CopyArgs{b.dev, b.pinned, 128, cudaMemcpyHostToDevice}; },
     cudaErrorInvalidValue},
    {"pinned_destination_overrun",
     [](Buffers& b) { return CopyArgs{b.pinned + 32, b.dev, 64, cudaMemcpyDeviceToHost}; }, cudaErrorInvalidValue},
    {"null_device_pointer_with_bytes",
     [](Buffers& b) { return CopyArgs{nullptr, b.pageable.data(), 4, cudaMemcpyHostToDevice}; },
     cudaErrorInvalidValue},
    {"null_host_pointer_with_bytes", [](Buffers& b) { return CopyArgs{nullptr, b.dev, 4, cudaMemcpyDeviceToHost}; },
     cudaErrorInvalidValue},
    {"unknown_direction",
     [](Buffers& b) { return CopyArgs{b.dev, b.pageable.data(), 4, static_cast<cudaMemcpyKind>(7)}; },
     cudaErrorInvalidMemcpyDirection},
};

std::string copy_call_name(CopyCall c) {
    return c == CopyCall::memcpy ? "memcpy" : c == CopyCall::async_stream ? "async_on_stream" : "async_default_stream";
}

void PrintTo(CopyCall c, std::ostream* os) { *os << copy_call_name(c); }

INSTANTIATE_TEST_SUITE_P(Cases, CopyChecks,
                         ::testing::Combine(::testing::ValuesIn(kCopyCases),
                                            ::testing::Values(CopyCall::memcpy, CopyCall::async_stream,
                                                              CopyCall::async_default)),
                         [](const ::testing::TestParamInfo<std::tuple<CopyCase, CopyCall>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    copy_call_name(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------

struct MemsetArgs {
    void* ptr;
    size_t count;
};

struct MemsetCase {
    const char* name;
    MemsetArgs (*args)(Buffers&);
    cudaError_t expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MemsetCase& c, std::ostream* os) { *os << c.name; }

class MemsetChecks : public Checked, public ::testing::WithParamInterface<std::tuple<MemsetCase, bool>> {};

TEST_P(MemsetChecks, RefuseBadRangesAndTouchNothingElse) {
    const MemsetCase c = std::get<0>(GetParam());
    const bool on_stream = std::get<1>(GetParam());
    const MemsetArgs a = c.args(b_);
    auto model = snapshot();
    cudaStream_t s = on_stream ? make_stream() : nullptr;

    EXPECT_EQ(cudaMemsetAsync(a.ptr, 0x3c, a.count, s), c.expected);
    EXPECT_EQ(cudaGetLastError(), c.expected);
    ASSERT_CUDA(cudaStreamSynchronize(s));

    if (c.expected == cudaSuccess)
        for (size_t i = 0; i < a.count; ++i) *model_byte(model, static_cast<uint8_t*>(a.ptr) + i) = 0x3c;
    const auto after = snapshot();
    for (size_t r = 0; r < model.size(); ++r) EXPECT_EQ(after[r], model[r]) << "buffer " << r;
}

const MemsetCase kMemsetCases[] = {
    {"whole_allocation", [](Buffers& b) { return MemsetArgs{b.dev, 250}; }, cudaSuccess},
    {"inner_range", [](Buffers& b) { return MemsetArgs{b.dev2 + 10, 20}; }, cudaSuccess},
    {"zero_bytes_at_null", [](Buffers&) { return MemsetArgs{nullptr, 0}; }, cudaSuccess},
    {"overrun_by_one", [](Buffers& b) { return MemsetArgs{b.dev + 1, 250}; }, cudaErrorInvalidValue},
    {"past_the_end", [](Buffers& b) { return MemsetArgs{b.dev + 250, 1}; }, cudaErrorInvalidValue},
    {"pinned_memory", [](Buffers& b) { return MemsetArgs{b.pinned, 8}; }, cudaErrorInvalidValue},
    {"pageable_memory", [](Buffers& b) { return MemsetArgs{b.pageable.data(), 8}; }, cudaErrorInvalidValue},
    {"null_with_bytes", [](Buffers&) { return MemsetArgs{nullptr, 8}; }, cudaErrorInvalidValue},
};

INSTANTIATE_TEST_SUITE_P(Cases, MemsetChecks,
                         ::testing::Combine(::testing::ValuesIn(kMemsetCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<MemsetCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_on_stream" : "_default_stream");
                         });

// ---------------------------------------------------------------------------
// Large copies and fills are spread over the pool in blocks; each must still
// move every byte of its range exactly once, and a copy whose ranges overlap
// must behave like memmove.

struct LargeCase {
    const char* name;
    size_t size;        // bytes copied or filled
    size_t dst_offset;  // into the destination allocation
    size_t src_offset;  // into the source allocation (the same one when overlapping)
    bool overlapping;
};

void PrintTo(const LargeCase& c, std::ostream* os) { *os << c.name; }

const LargeCase kLargeCases[] = {
    {"two_whole_blocks", size_t{512} << 10, 0, 0, false},
    {"blocks_and_a_ragged_end", (size_t{3} << 20) + 5, 3, 1, false},
    {"overlap_forward", (size_t{1} << 20) + 1, 1000, 0, true},
    {"overlap_backward", (size_t{1} << 20) + 1, 0, 1000, true},
};

class LargeMemops : public hostgpu_test::StreamTest, public ::testing::WithParamInterface<LargeCase> {
protected:
    static uint8_t pattern(size_t i) { return static_cast<uint8_t>((i * 131) % 251); }
};

TEST_P(LargeMemops, CopyMovesEveryByteOnce) {
    const LargeCase c = GetParam();
    const size_t bytes = c.size + 2048;  // room for the offsets and untouched margins
    std::vector<uint8_t> host(bytes);
    for (size_t i = 0; i < bytes; ++i) host[i] = pattern(i);
    uint8_t* a = nullptr;
    uint8_t* b = nullptr;
    ASSERT_CUDA(cudaMalloc(&a, bytes));
    ASSERT_CUDA(cudaMalloc(&b, bytes));
    ASSERT_CUDA(cudaMemcpy(a, host.data(), bytes, cudaMemcpyHostToDevice));
    ASSERT_CUDA(cudaMemsetAsync(b, 0x5a, bytes, nullptr));
    ASSERT_CUDA(cudaStreamSynchronize(nullptr));
    uint8_t* dst = (c.overlapping ? a : b) + c.dst_offset;
    const uint8_t* src = a + c.src_offset;
    cudaStream_t s = make_stream();
    ASSERT_CUDA(cudaMemcpyAsync(dst, src, c.size, cudaMemcpyDeviceToDevice, s));
    ASSERT_CUDA(cudaStreamSynchronize(s));

    std::vector<uint8_t> expected = c.overlapping ? host : std::vector<uint8_t>(bytes, 0x5a);
    std::memmove(expected.data() + c.dst_offset, host.data() + c.src_offset, c.size);
    std::vector<uint8_t> got(bytes);
    ASSERT_CUDA(cudaMemcpy(got.data(), c.overlapping ? a : b, bytes, cudaMemcpyDeviceToHost));
    EXPECT_TRUE(got == expected) << "first difference at byte "
                                 << (std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin());
    ASSERT_CUDA(cudaFree(a));
    ASSERT_CUDA(cudaFree(b));
}

TEST_P(LargeMemops, FillSetsEveryByteOfItsRangeOnly) {
    const LargeCase c = GetParam();
    const size_t bytes = c.size + 2048;
    uint8_t* a = nullptr;
    ASSERT_CUDA(cudaMalloc(&a, bytes));
    ASSERT_CUDA(cudaMemsetAsync(a, 0x11, bytes, nullptr));
    ASSERT_CUDA(cudaStreamSynchronize(nullptr));
    cudaStream_t s = make_stream();
    ASSERT_CUDA(cudaMemsetAsync(a + c.dst_offset, 0xc3, c.size, s));
    ASSERT_CUDA(cudaStreamSynchronize(s));

    std::vector<uint8_t> expected(bytes, 0x11);
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(c.dst_offset),
              expected.begin() + static_cast<std::ptrdiff_t>(c.dst_offset + c.size), 0xc3);
    std::vector<uint8_t> got(bytes);
    ASSERT_CUDA(cudaMemcpy(got.data(), a, bytes, cudaMemcpyDeviceToHost));
    EXPECT_TRUE(got == expected) << "first difference at byte "
                                 << (std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin());
    ASSERT_CUDA(cudaFree(a));
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeMemops, ::testing::ValuesIn(kLargeCases),
                         [](const ::testing::TestParamInfo<LargeCase>& info) { return std::string(info.param.name); });

}  // namespace
