#include "receiver_sampling.cuh"

__global__ void extract_pressure_values(int* d_index_map, float* d_genout_local, float* p, int ncoordsout_local) {
    extract_pressure_values_thread(global_thread_x(), d_index_map, d_genout_local, p, ncoordsout_local);
}
