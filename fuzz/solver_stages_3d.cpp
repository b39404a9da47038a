// The 3D stages with the program's own launch model, so the fuzz target
// launches exactly the kernels, shapes and arguments the program does.
#include "solver_stages.h"
#include "wave_model_3d.cuh"

int run_solver_stages_3d(const RunConfig& cfg, const Decomposition& dec, const HostInputs& in) {
    return run_solver_stages<Wave3D>(cfg, dec, in);
}
