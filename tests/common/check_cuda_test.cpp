#include "check_cuda.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

// Escapes the metacharacters of POSIX extended regular expressions, so texts
// that come from the runtime can be matched literally.
std::string literal(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

class CheckCudaTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CheckCudaTest, SuccessReturnsSilently) {
    testing::internal::CaptureStderr();
    const cudaError_t result = __check_cuda(cudaSuccess, "driver.cu", 12, "main");
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, cudaSuccess);
    EXPECT_EQ(err, "");
}

// The report, then the standard assertion report, then an abort: not a normal
// exit with any status. This build may define NDEBUG; the check must not care.
TEST_F(CheckCudaTest, FailureReportsCallSiteAndAborts) {
    const std::string reason = cudaGetErrorString(cudaErrorMemoryAllocation);
    const std::string report = "CUDA Error: src/driver\\.cu:321 in function main\\(\\), code: 2, reason: " +
                               literal(reason) + "\n(.|\n)*result == cudaSuccess";
    EXPECT_EXIT(__check_cuda(cudaErrorMemoryAllocation, "src/driver.cu", 321, "main"),
                testing::KilledBySignal(SIGABRT), report);
}

TEST_F(CheckCudaTest, AnyFailureDies) {
    for (cudaError_t failure : {cudaErrorInvalidValue, cudaErrorInvalidDevice, cudaErrorUnknown}) {
        EXPECT_DEATH(__check_cuda(failure, "f.cu", 1, "exchange_halos_async"),
                     "CUDA Error: .*:[0-9]+ in function .*\\(\\), code: [0-9]+, reason: (.|\n)*result == cudaSuccess")
            << "code " << static_cast<int>(failure);
    }
}

// --- The macro -------------------------------------------------------------

int evaluations = 0;

cudaError_t counted(cudaError_t result) {
    ++evaluations;
    return result;
}

// Named like the driver's halo exchange; its CHECK_CUDA sits two lines below.
constexpr int kFailingCallLine = __LINE__ + 2;
void exchange_halos_async() {
    CHECK_CUDA(cudaErrorInvalidValue);
}

TEST_F(CheckCudaTest, MacroEvaluatesCallOnceAndPassesSuccessThrough) {
    evaluations = 0;
    EXPECT_EQ(CHECK_CUDA(counted(cudaSuccess)), cudaSuccess);
    EXPECT_EQ(evaluations, 1);
}

TEST_F(CheckCudaTest, MacroReportsCallersFileLineAndFunction) {
    EXPECT_EXIT(exchange_halos_async(), testing::KilledBySignal(SIGABRT),
                "CUDA Error: [^ ]*check_cuda_test\\.cpp:" + std::to_string(kFailingCallLine) +
                    " in function exchange_halos_async\\(\\), code: 1, reason: ");
}

}  // namespace
