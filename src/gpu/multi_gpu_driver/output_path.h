// Receivers and output frames: the background writer of "genout.dat", the
// split of the receivers over the GPUs and the hand-over of each frame.
#pragma once

#include <pthread.h>

#include "decomposition.h"
#include "device_set.h"
#include "float_writer.h"
#include "run_config.h"

struct ReceiverSet {
    int ncoordsout_local[kMaxGpus];
    int* h_coordsout_local[kMaxGpus];  // page-locked records of each GPU's receivers
    int* d_coordsout_local[kMaxGpus];
    float* d_genout_local[kMaxGpus];   // values of the frame being gathered
    int* d_index_map[kMaxGpus];        // next-level index in p per receiver, set at the first output step
    float* h_genout;                   // page-locked frame of ncoordsout floats
};

struct OutputWriter {
    FloatWriterContext context;
    pthread_t thread;
};

// Creates "genout.dat" and starts the writer thread. On failure prints why
// and returns false; the run then ends with status 1.
bool start_output_writer(const RunConfig& cfg, OutputWriter& out);

// "Starting time stepping loop..." and the progress prefix.
void print_loop_start();

// The zeroed frame buffer, and per GPU the records of the receivers in its
// output domain with their device buffers.
void split_receivers(const RunConfig& cfg, const Decomposition& dec, const HostInputs& in, ReceiverSet& rx);

// Copies each GPU's gathered values into its place in the frame (grouped by
// GPU in ascending x; receivers no GPU owns stay 0 at the end) and hands the
// frame to the writer.
void hand_over_frame(const RunConfig& cfg, const DeviceSet& dev, ReceiverSet& rx, OutputWriter& out, int it);

// Releases the frame buffer, stops and joins the writer and closes the file.
// Returns 0, or 1 when a frame could not be written completely.
int finish_output(ReceiverSet& rx, OutputWriter& out);
