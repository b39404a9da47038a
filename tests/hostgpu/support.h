// Helpers shared by the hostgpu test executables.
#pragma once

#include "gpu_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

// Prints error codes by name in assertion messages.
inline void PrintTo(cudaError_t e, std::ostream* os) { *os << cudaGetErrorName(e) << " (" << static_cast<int>(e) << ")"; }

#define ASSERT_CUDA(expr) ASSERT_EQ((expr), cudaSuccess) << #expr
#define EXPECT_CUDA(expr) EXPECT_EQ((expr), cudaSuccess) << #expr

namespace hostgpu_test {

// A one-shot gate that queued host functions wait on. The wait gives up
// after a long while only so that a broken runtime fails the test instead of
// hanging it; no test asserts anything about time.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }

    // True once the gate opened; false if the deadlock guard expired.
    bool wait() {
        std::unique_lock<std::mutex> lock(m_);
        const bool opened = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
        if (!opened) gave_up_ = true;
        return opened;
    }

    bool is_open() {
        std::lock_guard<std::mutex> lock(m_);
        return open_;
    }

    // Whether some wait() gave up before the gate opened.
    bool gave_up() {
        std::lock_guard<std::mutex> lock(m_);
        return gave_up_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    bool gave_up_ = false;
};

// A thread that is joined when it goes out of scope, so that a failed
// assertion does not end the process.
class JoiningThread {
public:
    template <class F>
    explicit JoiningThread(F&& f) : t_(std::forward<F>(f)) {}
    ~JoiningThread() {
        if (t_.joinable()) t_.join();
    }
    JoiningThread(const JoiningThread&) = delete;
    JoiningThread& operator=(const JoiningThread&) = delete;

private:
    std::thread t_;
};

// Queues an arbitrary host callable in stream order.
inline cudaError_t host_call(cudaStream_t stream, std::function<void()> f) {
    auto* heap = new std::function<void()>(std::move(f));
    const cudaError_t e = cudaLaunchHostFunc(
        stream,
        [](void* p) {
            std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
            (*fn)();
        },
        heap);
    if (e != cudaSuccess) delete heap;
    return e;
}

// Holds `stream` until `gate` opens.
inline cudaError_t hold(cudaStream_t stream, Gate& gate) {
    return host_call(stream, [&gate] { gate.wait(); });
}

// Reads `bytes` of device memory through the runtime.
inline std::vector<uint8_t> read_device(const void* src, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    EXPECT_CUDA(cudaMemcpy(out.data(), src, bytes, cudaMemcpyDeviceToHost));
    return out;
}

template <class T>
std::vector<T> read_device_as(const T* src, size_t count) {
    std::vector<T> out(count);
    EXPECT_CUDA(cudaMemcpy(out.data(), src, count * sizeof(T), cudaMemcpyDeviceToHost));
    return out;
}

// Streams and gates created by a test; the gates open and the streams are
// drained and destroyed when the test ends, whatever its outcome, so that no
// queued host function outlives the objects it waits on.
class StreamTest : public ::testing::Test {
protected:
    // The last error is per thread, and an earlier test in this process may
    // have left one behind.
    void SetUp() override { cudaGetLastError(); }

    cudaStream_t make_stream(int priority = 0) {
        cudaStream_t s = nullptr;
        EXPECT_CUDA(cudaStreamCreateWithPriority(&s, cudaStreamNonBlocking, priority));
        streams_.push_back(s);
        return s;
    }

    Gate& make_gate() {
        gates_.push_back(std::make_unique<Gate>());
        return *gates_.back();
    }

    // For a stream the test destroys itself.
    void forget(cudaStream_t s) {
        for (auto& k : streams_)
            if (k == s) k = nullptr;
    }

    void TearDown() override {
        for (auto& g : gates_) g->open();
        for (cudaStream_t s : streams_)
            if (s != nullptr) {
                cudaStreamSynchronize(s);
                cudaStreamDestroy(s);
            }
        int count = 0;
        if (cudaGetDeviceCount(&count) == cudaSuccess) {
            int current = 0;
            cudaGetDevice(&current);
            for (int d = 0; d < count; ++d) {
                cudaSetDevice(d);
                cudaDeviceSynchronize();
            }
            cudaSetDevice(current);
        }
        for (auto& g : gates_) EXPECT_FALSE(g->gave_up()) << "a stream stayed blocked: deadlock guard expired";
        cudaGetLastError();
    }

    std::vector<cudaStream_t> streams_;
    std::vector<std::unique_ptr<Gate>> gates_;
};

}  // namespace hostgpu_test
