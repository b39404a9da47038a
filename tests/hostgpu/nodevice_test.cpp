// No devices at all: run with HOSTGPU_DEVICE_COUNT=0.
#include "support.h"

#include <functional>

namespace {

__global__ void set_flag(int* flag) { *flag = 1; }

TEST(NoDevice, CountIsZeroAndReportedAsNoDevice) {
    int count = -1;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);
}

TEST(NoDevice, EverythingThatNeedsADeviceRefuses) {
    int device = -1, src = 1, dst = 0;
    void* p = &device;
    cudaStream_t s = nullptr;
    struct Case {
        const char* name;
        std::function<cudaError_t()> call;
    };
    const Case cases[] = {
        {"cudaSetDevice", [] { return cudaSetDevice(0); }},
        {"cudaGetDevice", [&] { return cudaGetDevice(&device); }},
        {"cudaMalloc", [&] { return cudaMalloc(&p, 16); }},
        {"cudaMallocAsync", [&] { return cudaMallocAsync(&p, 16, nullptr); }},
        {"cudaMallocHost", [&] { return cudaMallocHost(&p, 16); }},
        {"cudaStreamCreate", [&] { return cudaStreamCreate(&s); }},
        {"cudaDeviceSynchronize", [] { return cudaDeviceSynchronize(); }},
        {"cudaMemcpy", [&] { return cudaMemcpy(&dst, &src, sizeof src, cudaMemcpyHostToHost); }},
        {"cudaMemcpyAsync", [&] { return cudaMemcpyAsync(&dst, &src, sizeof src, cudaMemcpyHostToHost, nullptr); }},
        {"cudaLaunchHostFunc", [] { return cudaLaunchHostFunc(nullptr, [](void*) {}, nullptr); }},
        {"kernel launch",
         [&] {
             GPU_LAUNCH(set_flag, dim3(1), dim3(1), nullptr, &dst);
             return cudaPeekAtLastError();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), cudaErrorNoDevice);
        EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);
    }
    EXPECT_EQ(p, nullptr) << "failed allocations leave a null pointer";
    EXPECT_EQ(dst, 0) << "nothing ran";
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
}

}  // namespace
