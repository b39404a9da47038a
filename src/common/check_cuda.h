// Checked CUDA runtime calls: a failure reports its call site on stderr and
// aborts through a failed assertion, so every wrapped call that returns may be
// taken as successful.
#pragma once

#include "gpu_runtime.h"

// Returns `result` when it is cudaSuccess; never returns otherwise.
cudaError_t __check_cuda(cudaError_t result, const char* file, int line, const char* function);

// Each call site reports its own file, line and enclosing function.
#define CHECK_CUDA(call) __check_cuda((call), __FILE__, __LINE__, __func__)
