// Several emulated devices: run with HOSTGPU_DEVICE_COUNT=3 and
// HOSTGPU_NO_PEER=2>0.
#include "support.h"

#include <string>
#include <thread>

using hostgpu_test::Gate;
using hostgpu_test::host_call;
using hostgpu_test::hold;
using hostgpu_test::read_device;

static __device__ void mark_body(int i, int* out) { out[i] = 1; }
static __global__ void mark(int* out) { mark_body(global_thread_x(), out); }
HOSTGPU_INDEX_KERNEL(mark, mark_body, 1);

namespace {

constexpr int kDevices = 3;

TEST(Devices, CountAndPerThreadCurrentDevice) {
    int count = 0;
    ASSERT_CUDA(cudaGetDeviceCount(&count));
    ASSERT_EQ(count, kDevices);
    EXPECT_EQ(cudaSetDevice(kDevices), cudaErrorInvalidDevice);

    ASSERT_CUDA(cudaSetDevice(2));
    int seen_by_new_thread = -1, after_own_set = -1;
    std::thread other([&] {
        cudaGetDevice(&seen_by_new_thread);
        cudaSetDevice(1);
        cudaGetDevice(&after_own_set);
    });
    other.join();
    EXPECT_EQ(seen_by_new_thread, 0) << "every host thread starts on device 0";
    EXPECT_EQ(after_own_set, 1);
    int mine = -1;
    ASSERT_CUDA(cudaGetDevice(&mine));
    EXPECT_EQ(mine, 2) << "another thread's cudaSetDevice leaked into this one";
    ASSERT_CUDA(cudaSetDevice(0));
}

TEST(PeerAccess, CanAccessEveryOtherDeviceExceptTheDeniedPair) {
    for (int d = 0; d < kDevices; ++d)
        for (int p = 0; p < kDevices; ++p) {
            int can = -1;
            ASSERT_CUDA(cudaDeviceCanAccessPeer(&can, d, p));
            const int expected = d != p && !(d == 2 && p == 0) ? 1 : 0;
            EXPECT_EQ(can, expected) << d << " -> " << p;
        }
    int can = -1;
    EXPECT_EQ(cudaDeviceCanAccessPeer(&can, 0, kDevices), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaDeviceCanAccessPeer(&can, -1, 0), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaDeviceCanAccessPeer(nullptr, 0, 1), cudaErrorInvalidValue);
}

TEST(PeerAccess, EnablingFollowsTheRulesOfThePlatform) {
    struct Step {
        int current, peer;
        unsigned flags;
        cudaError_t expected;
    };
    cudaGetLastError();  // start from a clean slate
    // In order: enabling is remembered per ordered pair.
    const Step steps[] = {
        {0, 1, 0, cudaSuccess},
        {0, 1, 0, cudaErrorPeerAccessAlreadyEnabled},
        {1, 0, 0, cudaSuccess},  // the reverse direction is a pair of its own
        {0, 2, 1, cudaErrorInvalidValue},
        {0, 2, 0, cudaSuccess},
        {0, kDevices, 0, cudaErrorInvalidDevice},
        {0, -1, 0, cudaErrorInvalidDevice},
        {0, 0, 0, cudaErrorInvalidDevice},
        {2, 0, 0, cudaErrorPeerAccessUnsupported},
        {2, 0, 0, cudaErrorPeerAccessUnsupported},
        {2, 1, 0, cudaSuccess},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.current) + " -> " + std::to_string(s.peer) + " flags " + std::to_string(s.flags));
        ASSERT_CUDA(cudaSetDevice(s.current));
        EXPECT_EQ(cudaDeviceEnablePeerAccess(s.peer, s.flags), s.expected);
        EXPECT_EQ(cudaGetLastError(), s.expected);
    }
    ASSERT_CUDA(cudaSetDevice(0));
}

// One 256-byte buffer and one stream per device.
class MultiDevice : public hostgpu_test::StreamTest {
protected:
    void SetUp() override {
        StreamTest::SetUp();
        for (int d = 0; d < kDevices; ++d) {
            ASSERT_CUDA(cudaSetDevice(d));
            ASSERT_CUDA(cudaMalloc(&buf_[d], 256));
            ASSERT_CUDA(cudaMemsetAsync(buf_[d], 0x10 * (d + 1), 256, nullptr));
            stream_[d] = make_stream();
        }
        ASSERT_CUDA(cudaSetDevice(0));
    }

    void TearDown() override {
        StreamTest::TearDown();
        for (int d = 0; d < kDevices; ++d) {
            cudaSetDevice(d);
            cudaFree(buf_[d]);
        }
        cudaSetDevice(0);
    }

    std::vector<uint8_t> contents(int d) {
        cudaSetDevice(d);
        auto bytes = read_device(buf_[d], 256);
        cudaSetDevice(0);
        return bytes;
    }

    static std::vector<uint8_t> filled(int d) { return std::vector<uint8_t>(256, static_cast<uint8_t>(0x10 * (d + 1))); }

    uint8_t* buf_[kDevices] = {};
    cudaStream_t stream_[kDevices] = {};
};

TEST_F(MultiDevice, PeerCopiesWorkWithOrWithoutPeerAccess) {
    struct Copy {
        int dst, src;
        size_t offset;
    };
    // 2 -> 0 is a denied pair: the platform stages such copies, so they work.
    const Copy copies[] = {{1, 0, 0}, {2, 1, 64}, {0, 2, 128}};
    for (const Copy& c : copies) {
        // Queued on the destination's stream, issued from device 0.
        ASSERT_CUDA(cudaMemcpyPeerAsync(buf_[c.dst] + c.offset, c.dst, buf_[c.src] + c.offset, c.src, 64,
                                        stream_[c.dst]));
    }
    for (int d = 0; d < kDevices; ++d) ASSERT_CUDA(cudaStreamSynchronize(stream_[d]));
    // The three copies touch disjoint ranges, so their order does not matter.
    auto d1 = contents(1);
    EXPECT_EQ(std::vector<uint8_t>(d1.begin(), d1.begin() + 64), std::vector<uint8_t>(64, 0x10));
    auto d2 = contents(2);
    EXPECT_EQ(std::vector<uint8_t>(d2.begin() + 64, d2.begin() + 128), std::vector<uint8_t>(64, 0x20));
    auto d0 = contents(0);
    EXPECT_EQ(std::vector<uint8_t>(d0.begin() + 128, d0.begin() + 192), std::vector<uint8_t>(64, 0x30));
    EXPECT_EQ(std::vector<uint8_t>(d0.begin(), d0.begin() + 128), std::vector<uint8_t>(128, 0x10));
}

TEST_F(MultiDevice, PeerCopiesAreCheckedAgainstTheDevicesTheyName) {
    uint8_t* pinned = nullptr;
    ASSERT_CUDA(cudaMallocHost(&pinned, 256));
    struct Case {
        const char* name;
        void* dst;
        int dst_device;
        const void* src;
        int src_device;
        size_t count;
        cudaError_t expected;
    };
    const Case cases[] = {
        {"destination on another device", buf_[0], 1, buf_[2], 2, 16, cudaErrorInvalidValue},
        {"source on another device", buf_[1], 1, buf_[2], 0, 16, cudaErrorInvalidValue},
        {"source overrun", buf_[1], 1, buf_[0] + 200, 0, 100, cudaErrorInvalidValue},
        {"destination overrun", buf_[1] + 255, 1, buf_[0], 0, 2, cudaErrorInvalidValue},
        {"pinned source", buf_[1], 1, pinned, 0, 16, cudaErrorInvalidMemcpyDirection},
        {"invalid destination device", buf_[1], kDevices, buf_[0], 0, 16, cudaErrorInvalidDevice},
        {"invalid source device", buf_[1], 1, buf_[0], -1, 16, cudaErrorInvalidDevice},
        {"zero bytes", nullptr, 1, nullptr, 0, 0, cudaSuccess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cudaMemcpyPeerAsync(c.dst, c.dst_device, c.src, c.src_device, c.count, stream_[1]), c.expected);
        EXPECT_EQ(cudaGetLastError(), c.expected);
    }
    for (int d = 0; d < kDevices; ++d) {
        ASSERT_CUDA(cudaStreamSynchronize(stream_[d]));
        EXPECT_EQ(contents(d), filled(d)) << "device " << d << " changed";
    }
    ASSERT_CUDA(cudaFreeHost(pinned));
}

TEST_F(MultiDevice, CopiesAndMemsetsUseTheDeviceOfTheirStream) {
    std::vector<uint8_t> host(16, 0xEE);
    // Current device 0; the stream belongs to device 1.
    EXPECT_CUDA(cudaMemcpyAsync(buf_[1], host.data(), 16, cudaMemcpyHostToDevice, stream_[1]));
    EXPECT_EQ(cudaMemcpyAsync(buf_[0], host.data(), 16, cudaMemcpyHostToDevice, stream_[1]), cudaErrorInvalidValue);
    EXPECT_CUDA(cudaMemsetAsync(buf_[1] + 16, 0xEE, 16, stream_[1]));
    EXPECT_EQ(cudaMemsetAsync(buf_[2], 0xEE, 16, stream_[1]), cudaErrorInvalidValue);
    // The synchronous copy and default-stream work name the current device.
    EXPECT_EQ(cudaMemcpy(host.data(), buf_[2], 16, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpyAsync(host.data(), buf_[1], 16, cudaMemcpyDeviceToHost, nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(buf_[0], buf_[1], 16, cudaMemcpyDefault), cudaErrorInvalidValue);
    cudaGetLastError();
    ASSERT_CUDA(cudaStreamSynchronize(stream_[1]));

    std::vector<uint8_t> expected1 = filled(1);
    std::fill(expected1.begin(), expected1.begin() + 32, 0xEE);
    EXPECT_EQ(contents(1), expected1);
    EXPECT_EQ(contents(0), filled(0));
    EXPECT_EQ(contents(2), filled(2));
}

TEST_F(MultiDevice, LaunchesNeedAStreamOfTheCurrentDevice) {
    int* flags = nullptr;
    ASSERT_CUDA(cudaSetDevice(1));
    ASSERT_CUDA(cudaMalloc(&flags, 64 * sizeof(int)));
    ASSERT_CUDA(cudaMemsetAsync(flags, 0, 64 * sizeof(int), nullptr));

    ASSERT_CUDA(cudaSetDevice(0));
    GPU_LAUNCH(mark, dim3(1), dim3(64), stream_[1], flags);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);

    ASSERT_CUDA(cudaSetDevice(1));
    EXPECT_EQ(hostgpu_test::read_device_as(flags, 64), std::vector<int>(64, 0)) << "a refused launch ran";
    GPU_LAUNCH(mark, dim3(1), dim3(64), stream_[1], flags);
    ASSERT_CUDA(cudaGetLastError());
    ASSERT_CUDA(cudaStreamSynchronize(stream_[1]));
    EXPECT_EQ(hostgpu_test::read_device_as(flags, 64), std::vector<int>(64, 1));
    ASSERT_CUDA(cudaFree(flags));
    ASSERT_CUDA(cudaSetDevice(0));
}

TEST_F(MultiDevice, DeviceSynchronizeWaitsOnlyForTheCurrentDevice) {
    Gate& gate = make_gate();
    int done0 = 0;
    ASSERT_CUDA(hold(stream_[1], gate));
    ASSERT_CUDA(host_call(stream_[0], [&done0] { done0 = 1; }));
    // Device 1 is held until after this returns: waiting for it would hang.
    ASSERT_CUDA(cudaSetDevice(0));
    ASSERT_CUDA(cudaDeviceSynchronize());
    EXPECT_EQ(done0, 1);
    EXPECT_FALSE(gate.is_open());
    gate.open();
    ASSERT_CUDA(cudaSetDevice(1));
    ASSERT_CUDA(cudaDeviceSynchronize());
    ASSERT_CUDA(cudaSetDevice(0));
}

TEST_F(MultiDevice, PeerCopyWhoseSourceWasFreedFailsAtTheNextSynchronisation) {
    uint8_t* src = nullptr;
    ASSERT_CUDA(cudaSetDevice(0));
    ASSERT_CUDA(cudaMalloc(&src, 64));
    Gate& gate = make_gate();
    ASSERT_CUDA(hold(stream_[1], gate));
    ASSERT_CUDA(cudaMemcpyPeerAsync(buf_[1], 1, src, 0, 64, stream_[1]));
    // Frees device 0 memory after waiting for device 0 only: the copy queued
    // on device 1 has not run yet.
    ASSERT_CUDA(cudaFree(src));
    gate.open();
    EXPECT_EQ(cudaStreamSynchronize(stream_[1]), cudaErrorInvalidValue);
    EXPECT_EQ(contents(1), filled(1));
}

}  // namespace
