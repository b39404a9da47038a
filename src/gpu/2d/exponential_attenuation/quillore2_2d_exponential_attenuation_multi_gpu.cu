// The 2D solver: acoustic waves in a nonlinear, attenuating medium on an
// nX x nY grid, split along x over the GPUs of one machine, with points where
// the pressure is forced to zero at the start of every step.
//
// Reads its configuration from the .dat files of the working directory and
// writes the pressure at the receivers, one frame every modT steps, to
// "genout.dat".

#include "device_set.h"
#include "output_path.h"
#include "run_config.h"
#include "time_loop.h"
#include "wave_model_2d.cuh"

int main() {
    const RunConfig cfg = read_scalar_inputs(2);
    if (!check_scalar_inputs(cfg)) return kExitBadInput;
    const int num_gpus = count_usable_gpus(cfg);
    if (num_gpus == 0) return 1;
    const Decomposition dec = decompose_x(cfg.nX, num_gpus);
    print_decomposition(dec);
    if (!check_decomposition(cfg, dec)) return kExitBadInput;
    const HostInputs inputs = read_array_inputs(cfg);
    if (!check_array_inputs(cfg, inputs)) return kExitBadInput;

    DeviceSet dev;
    set_up_devices(cfg, dec, inputs, dev);
    OutputWriter out;
    if (!start_output_writer(cfg, out)) return 1;
    print_loop_start();
    ReceiverSet rx;
    split_receivers(cfg, dec, inputs, rx);
    run_time_loop<Wave2D>(cfg, dec, dev, rx, out);
    const int status = finish_output(rx, out);
    tear_down_devices(dev, rx);
    return status;
}
