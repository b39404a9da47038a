// Peer copies that refresh the ghost zones of one field array after an
// update: every neighbour pair swaps its freshly computed next-level halo
// planes. Only queues the copies (each on the sender's stream): it neither
// selects a device nor waits.
#pragma once

#include "gpu_runtime.h"

// A plane is nY floats (2D) ...
void exchange_halos_async(float** field, const int* gpu_domain_local_nx, cudaStream_t* streams, int num_gpus, int nY,
                          int halo_width);
// ... or nY * nZ floats (3D).
void exchange_halos_async(float** field, const int* gpu_domain_local_nx, cudaStream_t* streams, int num_gpus, int nY,
                          int nZ, int halo_width);
