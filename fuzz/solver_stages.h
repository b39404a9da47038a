// The stages of a run after its configuration was accepted, in the order the
// programs' main() runs them: device set-up, output writer, receivers, the
// time loop, output and device teardown. Instantiated with each program's own
// launch model (solver_stages_3d.cpp, solver_stages_2d.cpp).
#pragma once

#include "decomposition.h"
#include "device_set.h"
#include "gpu_runtime.h"
#include "output_path.h"
#include "run_config.h"
#include "time_loop.h"

// Run with the 3D or 2D model; the status the program would exit with.
int run_solver_stages_3d(const RunConfig& cfg, const Decomposition& dec, const HostInputs& in);
int run_solver_stages_2d(const RunConfig& cfg, const Decomposition& dec, const HostInputs& in);

template <class Model>
int run_solver_stages(const RunConfig& cfg, const Decomposition& dec, const HostInputs& in) {
    DeviceSet dev;
    set_up_devices(cfg, dec, in, dev);
    OutputWriter out;
    if (!start_output_writer(cfg, out)) {
        // The program leaves its devices to the end of the process here; the
        // fuzz target runs many cases in one process and releases them.
        ReceiverSet none{};
        tear_down_devices(dev, none);
        return 1;
    }
    print_loop_start();
    ReceiverSet rx;
    split_receivers(cfg, dec, in, rx);
    run_time_loop<Model>(cfg, dec, dev, rx, out);
    const int status = finish_output(rx, out);
    tear_down_devices(dev, rx);
    // The program keeps its receiver records until it exits; here the next
    // case must start from a clean heap.
    for (int g = 0; g < dec.num_gpus; ++g) CHECK_CUDA(cudaFreeHost(rx.h_coordsout_local[g]));
    return status;
}
