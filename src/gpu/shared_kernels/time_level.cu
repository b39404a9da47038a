#include "time_level.cuh"

__global__ void proceed_time(float* dst, const float* src, int n) {
    proceed_time_thread(global_thread_x(), dst, src, n);
}
