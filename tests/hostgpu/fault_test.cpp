// Fault injection: run with the HOSTGPU_FAIL list below (tests/hostgpu/CMakeLists.txt).
// Calls are counted per process, so each case is the only one that calls its
// function, and the set-up uses functions the list leaves alone; the cases
// hold whether they run in one process or in one process each.
#include "support.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

using hostgpu_test::host_call;

namespace {

__global__ void set_flag(int* flag) { *flag = 1; }

struct Injected {
    const char* function;
    int nth;  // as in HOSTGPU_FAIL
    cudaError_t error;
    // Makes one call of `function`; `should_fail` tells whether this is the
    // n-th, so that the call can check its effects (none when it fails).
    std::function<cudaError_t(bool should_fail)> call;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Injected& c, std::ostream* os) { *os << c.function; }

class FaultInjection : public ::testing::TestWithParam<Injected> {};

TEST_P(FaultInjection, OnlyTheNthCallFailsAndItDoesNothing) {
    const Injected& c = GetParam();
    cudaGetLastError();
    for (int k = 1; k <= c.nth + 2; ++k) {
        SCOPED_TRACE(std::string(c.function) + " call " + std::to_string(k));
        const bool should_fail = k == c.nth;
        const cudaError_t expected = should_fail ? c.error : cudaSuccess;
        EXPECT_EQ(c.call(should_fail), expected);
        EXPECT_EQ(cudaGetLastError(), expected);
    }
}

const Injected kInjected[] = {
    {"cudaMalloc", 2, cudaErrorMemoryAllocation,
     [](bool should_fail) {
         int sentinel = 0;
         void* p = &sentinel;
         const cudaError_t e = cudaMalloc(&p, 64);
         if (should_fail) {
             EXPECT_EQ(p, nullptr);
         } else {
             EXPECT_CUDA(cudaFree(p));
         }
         return e;
     }},
    {"cudaMemcpy", 1, cudaErrorInvalidValue,
     [](bool should_fail) {
         int src = 5, dst = 0;
         const cudaError_t e = cudaMemcpy(&dst, &src, sizeof src, cudaMemcpyHostToHost);
         EXPECT_EQ(dst, should_fail ? 0 : 5);
         return e;
     }},
    {"cudaMemcpyAsync", 3, cudaErrorInvalidValue,
     [](bool should_fail) {
         int src = 5, dst = 0;
         const cudaError_t e = cudaMemcpyAsync(&dst, &src, sizeof src, cudaMemcpyHostToHost, nullptr);
         EXPECT_EQ(dst, should_fail ? 0 : 5);
         return e;
     }},
    {"cudaMemsetAsync", 2, cudaErrorInvalidValue,
     [](bool should_fail) {
         uint8_t* d = nullptr;
         EXPECT_CUDA(cudaMallocAsync(&d, 16, nullptr));
         const cudaError_t e = cudaMemsetAsync(d, 0, 16, nullptr);
         // Read in place: cudaMemcpy takes part in this process's fault list.
         EXPECT_EQ(d[7], should_fail ? 0xFF : 0x00);
         EXPECT_CUDA(cudaFree(d));
         return e;
     }},
    {"cudaMemcpyPeerAsync", 1, cudaErrorInvalidValue,
     [](bool should_fail) {
         uint8_t* a = nullptr;
         uint8_t* b = nullptr;
         EXPECT_CUDA(cudaMallocAsync(&a, 16, nullptr));
         EXPECT_CUDA(cudaMallocAsync(&b, 16, nullptr));
         a[3] = 9;  // in place, as above
         const cudaError_t e = cudaMemcpyPeerAsync(b, 0, a, 0, 16, nullptr);
         EXPECT_EQ(b[3], should_fail ? 0xFF : 9);
         EXPECT_CUDA(cudaFree(a));
         EXPECT_CUDA(cudaFree(b));
         return e;
     }},
    {"cudaSetDevice", 2, cudaErrorInvalidDevice, [](bool) { return cudaSetDevice(0); }},
    {"cudaGetDeviceCount", 1, cudaErrorInvalidDevice,
     [](bool should_fail) {
         int count = -7;
         const cudaError_t e = cudaGetDeviceCount(&count);
         EXPECT_EQ(count, should_fail ? -7 : 1);
         return e;
     }},
    {"cudaStreamCreate", 1, cudaErrorUnknown,
     [](bool should_fail) {
         int sentinel = 0;
         auto* s = reinterpret_cast<cudaStream_t>(&sentinel);
         const cudaError_t e = cudaStreamCreate(&s);
         if (should_fail) {
             EXPECT_EQ(s, reinterpret_cast<cudaStream_t>(&sentinel));
         } else {
             EXPECT_CUDA(cudaStreamDestroy(s));
         }
         return e;
     }},
    {"cudaStreamSynchronize", 2, cudaErrorUnknown,
     [](bool) {
         cudaStream_t s = nullptr;
         EXPECT_CUDA(cudaStreamCreateWithPriority(&s, 0, 0));
         const cudaError_t e = cudaStreamSynchronize(s);
         EXPECT_CUDA(cudaStreamDestroy(s));
         return e;
     }},
    {"cudaFreeHost", 2, cudaErrorUnknown,
     [](bool should_fail) {
         void* h = nullptr;
         EXPECT_CUDA(cudaMallocHost(&h, 32));
         const cudaError_t e = cudaFreeHost(h);
         // A failed release left the memory allocated: releasing it again works.
         if (should_fail) {
             EXPECT_CUDA(cudaFreeHost(h));
         }
         return e;
     }},
    {"cudaLaunchKernel", 2, cudaErrorLaunchFailure,
     [](bool should_fail) {
         cudaStream_t s = nullptr;
         EXPECT_CUDA(cudaStreamCreateWithPriority(&s, 0, 0));
         int flag = 0;
         GPU_LAUNCH(set_flag, dim3(1), dim3(1), s, &flag);
         const cudaError_t launch_error = cudaPeekAtLastError();
         // Like a kernel that faulted: the stream reports it too.
         EXPECT_EQ(cudaDeviceSynchronize(), should_fail ? cudaErrorLaunchFailure : cudaSuccess);
         EXPECT_EQ(flag, should_fail ? 0 : 1);
         EXPECT_CUDA(cudaStreamDestroy(s));
         return launch_error;
     }},
    {"cudaLaunchHostFunc", 1, cudaErrorUnknown,
     [](bool should_fail) {
         bool ran = false;
         const cudaError_t e = host_call(nullptr, [&ran] { ran = true; });
         EXPECT_EQ(ran, !should_fail);
         return e;
     }},
};

INSTANTIATE_TEST_SUITE_P(Listed, FaultInjection, ::testing::ValuesIn(kInjected),
                         [](const ::testing::TestParamInfo<Injected>& info) {
                             return std::string(info.param.function);
                         });

// cudaGetDevice:5 is listed: exactly one of all the calls made by all the
// threads fails.
TEST(FaultInjectionCount, SpansAllThreadsOfTheProcess) {
    std::atomic<int> failures{0}, wrong_code{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < 4; ++k) {
                int device = -1;
                const cudaError_t e = cudaGetDevice(&device);
                if (e != cudaSuccess) ++failures;
                if (e != cudaSuccess && e != cudaErrorInvalidDevice) ++wrong_code;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(wrong_code.load(), 0);
}

}  // namespace
