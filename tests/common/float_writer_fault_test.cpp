// Page-locked allocation failures, injected by the CPU stand-in of the CUDA
// runtime through HOSTGPU_FAIL (set for this executable by CMake): the 1st and
// 3rd cudaMallocHost calls of the process fail.
#include "float_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu_runtime.h"
#include "scratch_dir.h"

namespace {

constexpr const char* kInjected = "cudaMallocHost:1,cudaMallocHost:3";

TEST(FloatWriterAllocationFailure, EitherSlotFailingUndoesInitAndLeavesNoFile) {
    const char* injected = std::getenv("HOSTGPU_FAIL");
    if (injected == nullptr || std::strcmp(injected, kInjected) != 0)
        GTEST_SKIP() << "run through ctest, which sets HOSTGPU_FAIL=" << kInjected;

    ScratchDir dir;
    const std::string path = dir.file("genout.dat");
    FloatWriterContext ctx{};

    // Call 1: slot 0 cannot be had.
    EXPECT_EQ(init_float_writer(&ctx, path.c_str(), 64), -1);
    EXPECT_EQ(ctx.buffers[0].data, nullptr);
    // Call 2 gives slot 0, call 3 refuses slot 1: slot 0 goes back.
    EXPECT_EQ(init_float_writer(&ctx, path.c_str(), 64), -1);
    EXPECT_EQ(ctx.buffers[0].data, nullptr);
    EXPECT_EQ(ctx.buffers[1].data, nullptr);
    // The file is opened only once both slots exist.
    EXPECT_FALSE(file_exists(path));

    // The runtime is left usable: calls 4 and 5 succeed.
    ASSERT_EQ(init_float_writer(&ctx, path.c_str(), 64), 0);
    EXPECT_NE(ctx.buffers[0].data, nullptr);
    EXPECT_NE(ctx.buffers[1].data, nullptr);
    EXPECT_TRUE(file_exists(path));
    cleanup_float_writer(&ctx);
}

}  // namespace
