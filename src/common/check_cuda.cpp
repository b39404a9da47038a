// A failed CUDA call must end the run even in Release builds, where NDEBUG
// would otherwise turn the assertion below into a silent return.
#undef NDEBUG
#include <cassert>
#include <cstdio>

#include "check_cuda.h"

cudaError_t __check_cuda(cudaError_t result, const char* file, int line, const char* function) {
    if (result != cudaSuccess) {
        fprintf(stderr, "CUDA Error: %s:%d in function %s(), ", file, line, function);
        fprintf(stderr, "code: %d, reason: %s\n", static_cast<int>(result), cudaGetErrorString(result));
        assert(result == cudaSuccess);
    }
    return result;
}
