// Streams: asynchrony, ordering, concurrency and synchronisation.
#include "support.h"

#include <atomic>
#include <numeric>
#include <thread>

using hostgpu_test::Gate;
using hostgpu_test::host_call;
using hostgpu_test::hold;
using hostgpu_test::read_device;

namespace {

class Streams : public hostgpu_test::StreamTest {};

TEST_F(Streams, QueuingCallsReturnBeforeTheWorkRuns) {
    cudaStream_t s = make_stream();
    Gate& gate = make_gate();
    std::vector<int> src(64), dst(64, -1);
    std::iota(src.begin(), src.end(), 1);
    bool host_fn_ran = false;

    ASSERT_CUDA(hold(s, gate));
    ASSERT_CUDA(cudaMemcpyAsync(dst.data(), src.data(), src.size() * sizeof(int), cudaMemcpyHostToHost, s));
    ASSERT_CUDA(host_call(s, [&] { host_fn_ran = true; }));

    // The stream is held, so nothing behind the gate can have run yet.
    EXPECT_EQ(dst, std::vector<int>(64, -1));
    EXPECT_FALSE(host_fn_ran);

    gate.open();
    ASSERT_CUDA(cudaStreamSynchronize(s));
    EXPECT_EQ(dst, src);
    EXPECT_TRUE(host_fn_ran);
}

TEST_F(Streams, WorkRunsInQueueOrderAndSeesEarlierEffects) {
    cudaStream_t s = make_stream();
    Gate& gate = make_gate();
    constexpr size_t n = 256;
    uint8_t* d = nullptr;
    ASSERT_CUDA(cudaMalloc(&d, n));
    std::vector<uint8_t> first(n, 0), second(n, 0);
    std::vector<int> order;

    // Queued behind a gate so that all of it is pending at once.
    ASSERT_CUDA(hold(s, gate));
    ASSERT_CUDA(cudaMemsetAsync(d, 1, n, s));
    ASSERT_CUDA(cudaMemcpyAsync(first.data(), d, n, cudaMemcpyDeviceToHost, s));
    ASSERT_CUDA(cudaMemsetAsync(d, 2, n, s));
    ASSERT_CUDA(cudaMemcpyAsync(second.data(), d, n, cudaMemcpyDeviceToHost, s));
    for (int i = 0; i < 100; ++i) ASSERT_CUDA(host_call(s, [&order, i] { order.push_back(i); }));
    gate.open();
    ASSERT_CUDA(cudaStreamSynchronize(s));

    EXPECT_EQ(first, std::vector<uint8_t>(n, 1));
    EXPECT_EQ(second, std::vector<uint8_t>(n, 2));
    std::vector<int> expected(100);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    ASSERT_CUDA(cudaFree(d));
}

TEST_F(Streams, DifferentStreamsRunConcurrently) {
    cudaStream_t a = make_stream(), b = make_stream();
    Gate& released_by_b = make_gate();
    std::atomic<bool> a_passed{false};

    // A can only get past its gate if B runs while A is still waiting.
    ASSERT_CUDA(host_call(a, [&] { a_passed = released_by_b.wait(); }));
    ASSERT_CUDA(host_call(b, [&] { released_by_b.open(); }));
    ASSERT_CUDA(cudaStreamSynchronize(a));
    ASSERT_CUDA(cudaStreamSynchronize(b));
    EXPECT_TRUE(a_passed);
}

TEST_F(Streams, StreamSynchronizeWaitsForEverythingQueuedOnIt) {
    cudaStream_t s = make_stream();
    Gate& gate = make_gate();
    int done = 0;  // plain int: the synchronisation must order it for TSan too
    ASSERT_CUDA(hold(s, gate));
    for (int i = 0; i < 10; ++i) ASSERT_CUDA(host_call(s, [&done] { ++done; }));
    hostgpu_test::JoiningThread opener([&] { gate.open(); });
    ASSERT_CUDA(cudaStreamSynchronize(s));
    EXPECT_EQ(done, 10);
}

TEST_F(Streams, StreamSynchronizeDoesNotWaitForOtherStreams) {
    cudaStream_t blocked = make_stream(), free_one = make_stream();
    Gate& gate = make_gate();
    int ran = 0;
    ASSERT_CUDA(hold(blocked, gate));
    ASSERT_CUDA(host_call(free_one, [&ran] { ran = 1; }));
    // Would never return if it waited for `blocked`, whose gate opens below.
    ASSERT_CUDA(cudaStreamSynchronize(free_one));
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(gate.is_open());
    gate.open();
    ASSERT_CUDA(cudaStreamSynchronize(blocked));
}

TEST_F(Streams, DeviceSynchronizeWaitsForEveryStreamOfTheDevice) {
    Gate& gate = make_gate();
    int done[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        cudaStream_t s = make_stream(i == 0 ? -1 : 0);
        ASSERT_CUDA(hold(s, gate));
        ASSERT_CUDA(host_call(s, [&done, i] { done[i] = 1; }));
    }
    hostgpu_test::JoiningThread opener([&] { gate.open(); });
    ASSERT_CUDA(cudaDeviceSynchronize());
    EXPECT_EQ(done[0] + done[1] + done[2], 3);
}

TEST_F(Streams, DestroyReturnsAtOnceAndQueuedWorkStillRuns) {
    cudaStream_t s = make_stream();
    forget(s);
    Gate& gate = make_gate();
    int done = 0;
    ASSERT_CUDA(hold(s, gate));
    ASSERT_CUDA(host_call(s, [&done] { done = 1; }));
    // The stream is still held: a destroy that waited would never return.
    ASSERT_CUDA(cudaStreamDestroy(s));
    EXPECT_FALSE(gate.is_open());
    gate.open();
    // The destroyed stream's work still belongs to the device.
    ASSERT_CUDA(cudaDeviceSynchronize());
    EXPECT_EQ(done, 1);
}

TEST_F(Streams, DestroyedAndUnknownHandlesAreRejected) {
    cudaStream_t s = make_stream();
    forget(s);
    ASSERT_CUDA(cudaStreamDestroy(s));
    int x = 0, y = 0;
    auto* bogus = reinterpret_cast<cudaStream_t>(&x);
    for (cudaStream_t bad : {s, bogus}) {
        EXPECT_EQ(cudaStreamSynchronize(bad), cudaErrorInvalidResourceHandle);
        EXPECT_EQ(cudaStreamDestroy(bad), cudaErrorInvalidResourceHandle);
        EXPECT_EQ(cudaMemcpyAsync(&y, &x, sizeof x, cudaMemcpyHostToHost, bad), cudaErrorInvalidResourceHandle);
        EXPECT_EQ(host_call(bad, [] {}), cudaErrorInvalidResourceHandle);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    }
    // The default stream is not a stream one can destroy.
    EXPECT_EQ(cudaStreamDestroy(nullptr), cudaErrorInvalidResourceHandle);
}

TEST_F(Streams, DefaultStreamRunsOnTheCallingThreadBeforeReturning) {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    int src = 42, dst = 0;
    ASSERT_CUDA(host_call(nullptr, [&] { ran_on = std::this_thread::get_id(); }));
    EXPECT_EQ(ran_on, caller);
    ASSERT_CUDA(cudaMemcpyAsync(&dst, &src, sizeof src, cudaMemcpyHostToHost, nullptr));
    EXPECT_EQ(dst, 42);
    ASSERT_CUDA(cudaStreamSynchronize(nullptr));
}

TEST_F(Streams, ErrorOfQueuedWorkSurfacesAtTheNextSynchronisation) {
    struct Case {
        const char* name;
        bool device_wide;
    };
    for (const Case c : {Case{"stream synchronize", false}, Case{"device synchronize", true}}) {
        SCOPED_TRACE(c.name);
        cudaStream_t s = make_stream();
        Gate& gate = make_gate();
        uint8_t* pinned = nullptr;
        ASSERT_CUDA(cudaMallocHost(&pinned, 64));
        std::vector<uint8_t> dst(64, 7);

        ASSERT_CUDA(hold(s, gate));
        ASSERT_CUDA(cudaMemcpyAsync(dst.data(), pinned, 64, cudaMemcpyHostToHost, s));
        // The copy's source goes away before the copy runs.
        ASSERT_CUDA(cudaFreeHost(pinned));
        gate.open();

        EXPECT_EQ(c.device_wide ? cudaDeviceSynchronize() : cudaStreamSynchronize(s), cudaErrorInvalidValue);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
        EXPECT_EQ(dst, std::vector<uint8_t>(64, 7));
        // Reported once.
        EXPECT_CUDA(cudaStreamSynchronize(s));
        EXPECT_CUDA(cudaDeviceSynchronize());
    }
}

TEST_F(Streams, CreationFlagsAndPriorities) {
    int least = 7, greatest = 7;
    ASSERT_CUDA(cudaDeviceGetStreamPriorityRange(&least, &greatest));
    EXPECT_EQ(least, 0);
    EXPECT_EQ(greatest, -1);

    // Out-of-range priorities are clamped, not refused.
    for (int priority : {-100, -1, 0, 5}) {
        cudaStream_t s = make_stream(priority);
        EXPECT_NE(s, nullptr) << priority;
        int v = 0;
        ASSERT_CUDA(host_call(s, [&v] { v = 1; }));
        ASSERT_CUDA(cudaStreamSynchronize(s));
        EXPECT_EQ(v, 1);
    }
    cudaStream_t s = nullptr;
    EXPECT_EQ(cudaStreamCreateWithPriority(&s, 0x4u, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaStreamCreate(nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaLaunchHostFunc(nullptr, nullptr, nullptr), cudaErrorInvalidValue);
}

TEST_F(Streams, MallocAsyncPointerIsUsableInStreamOrder) {
    cudaStream_t s = make_stream();
    Gate& gate = make_gate();
    uint8_t* d = nullptr;
    std::vector<uint8_t> out(100, 0);
    ASSERT_CUDA(hold(s, gate));
    ASSERT_CUDA(cudaMallocAsync(&d, 100, s));
    ASSERT_NE(d, nullptr);
    ASSERT_CUDA(cudaMemsetAsync(d, 0x5a, 100, s));
    ASSERT_CUDA(cudaMemcpyAsync(out.data(), d, 100, cudaMemcpyDeviceToHost, s));
    gate.open();
    ASSERT_CUDA(cudaStreamSynchronize(s));
    EXPECT_EQ(out, std::vector<uint8_t>(100, 0x5a));
    ASSERT_CUDA(cudaFree(d));
}

TEST_F(Streams, FreeWaitsForWorkQueuedOnItsDevice) {
    cudaStream_t s = make_stream();
    Gate& gate = make_gate();
    uint8_t* d = nullptr;
    ASSERT_CUDA(cudaMalloc(&d, 4096));
    int memset_done = 0;
    ASSERT_CUDA(hold(s, gate));
    ASSERT_CUDA(cudaMemsetAsync(d, 0, 4096, s));
    ASSERT_CUDA(host_call(s, [&memset_done] { memset_done = 1; }));
    hostgpu_test::JoiningThread opener([&] { gate.open(); });
    ASSERT_CUDA(cudaFree(d));
    EXPECT_EQ(memset_done, 1);
    ASSERT_CUDA(cudaStreamSynchronize(s));
}

}  // namespace
