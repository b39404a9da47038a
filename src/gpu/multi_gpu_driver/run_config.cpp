#include "run_config.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "check_cuda.h"
#include "dat_io.h"
#include "gpu_runtime.h"
#include "host_arrays.h"

namespace {

constexpr int64_t kElementLimit = INT32_MAX;  // every element count stays below 2^31

void read_int(const char* file, const char* name, int* value) {
    import_float_data(file, reinterpret_cast<float*>(value), 1);
    printf("%s=%d\n", name, *value);
}

void read_float(const char* file, const char* name, float* value) {
    import_float_data(file, value, 1);
    printf("%s=%e\n", name, static_cast<double>(*value));
}

bool at_least(const char* file, const char* name, int value, int minimum, const char* why) {
    if (value >= minimum) return true;
    fprintf(stderr, "Error: \"%s\" gives %s = %d; it must be at least %d (%s).\n", file, name, value, minimum, why);
    return false;
}

bool below_limit(const char* what, int64_t count, const char* files) {
    if (count <= kElementLimit) return true;
    fprintf(stderr, "Error: %s = %" PRId64 " elements (from %s) exceeds the limit of %" PRId64 " elements.\n", what,
            count, files, kElementLimit);
    return false;
}

// Points (sources, zero-forcing points) that lie in the grid along x would be
// written at their y (and z): those must lie in the grid too.
bool check_points(const char* file, const int* rows, int count, const RunConfig& cfg) {
    const int k = cfg.point_ints();
    const char* axis[3] = {"x", "y", "z"};
    const int extent[3] = {cfg.nX, cfg.nY, cfg.nZ};
    const char* extent_name[3] = {"nX", "nY", "nZ"};
    for (int i = 0; i < count; ++i) {
        const int* row = rows + static_cast<int64_t>(i) * k;
        if (row[0] < 0 || row[0] >= cfg.nX) continue;
        for (int a = 1; a < k; ++a) {
            if (row[a] >= 0 && row[a] < extent[a]) continue;
            fprintf(stderr, "Error: \"%s\" row %d has %s = %d; it must lie in [0, %d) (%s = %d).\n", file, i, axis[a],
                    row[a], extent[a], extent_name[a], extent[a]);
            return false;
        }
    }
    return true;
}

}  // namespace

RunConfig read_scalar_inputs(int dims) {
    RunConfig cfg{};
    cfg.dims = dims;
    cfg.nZ = 1;
    cfg.modT = 1;
    cfg.ncoords = 1344684;
    cfg.ncoordszero = 0;

    read_int("nX.dat", "nX", &cfg.nX);
    read_int("nY.dat", "nY", &cfg.nY);
    if (dims == 3) read_int("nZ.dat", "nZ", &cfg.nZ);
    read_int("nT.dat", "nT", &cfg.nT);
    cfg.nTic = cfg.nT;
    read_int("nTic.dat", "nTic", &cfg.nTic);
    read_int("modT.dat", "modT", &cfg.modT);
    read_float("dX.dat", "dX", &cfg.dX);
    read_float("dY.dat", "dY", &cfg.dY);
    read_float("dT.dat", "dT", &cfg.dT);
    read_float("c0.dat", "c0", &cfg.c0);
    read_int("ncoords.dat", "ncoords", &cfg.ncoords);
    read_int("ncoordszero.dat", "ncoordszero", &cfg.ncoordszero);
    read_int("ncoordsout.dat", "ncoordsout", &cfg.ncoordsout);
    read_int("ndmap.dat", "ndmap", &cfg.ndmap);
    return cfg;
}

bool check_scalar_inputs(const RunConfig& cfg) {
    bool ok = true;
    ok &= at_least("nX.dat", "nX", cfg.nX, kMinPlanesPerGpu, "the fewest x-planes the solver runs on");
    ok &= at_least("nY.dat", "nY", cfg.nY, 1, "a grid size");
    if (cfg.dims == 3) ok &= at_least("nZ.dat", "nZ", cfg.nZ, 1, "a grid size");
    ok &= at_least("nTic.dat", "nTic", cfg.nTic, 0, "a sample count; without the file it is nT");
    if (cfg.modT == 0) {
        fprintf(stderr, "Error: \"modT.dat\" gives modT = 0; the output interval must not be 0.\n");
        ok = false;
    }
    ok &= at_least("ncoords.dat", "ncoords", cfg.ncoords, 0, "a point count");
    // The 3D program only echoes ncoordszero.
    if (cfg.dims == 2) ok &= at_least("ncoordszero.dat", "ncoordszero", cfg.ncoordszero, 0, "a point count");
    ok &= at_least("ncoordsout.dat", "ncoordsout", cfg.ncoordsout, 0, "a receiver count");
    ok &= at_least("ndmap.dat", "ndmap", cfg.ndmap, 1, "the number of coefficient sets");
    if (!ok) return false;

    const int64_t k = cfg.point_ints();
    const char* grid_files = cfg.dims == 3 ? "\"nX.dat\", \"nY.dat\", \"nZ.dat\"" : "\"nX.dat\", \"nY.dat\"";
    ok &= below_limit(cfg.dims == 3 ? "nX*nY*nZ" : "nX*nY", int64_t{cfg.nX} * cfg.nY * cfg.nZ, grid_files);
    ok &= below_limit("18*ndmap", int64_t{18} * cfg.ndmap, "\"ndmap.dat\"");
    ok &= below_limit("ncoords*nTic", int64_t{cfg.ncoords} * cfg.nTic, "\"ncoords.dat\", \"nTic.dat\"");
    ok &= below_limit("points in \"icc.dat\"", k * cfg.ncoords, "\"ncoords.dat\"");
    ok &= below_limit("points in \"outc.dat\"", k * cfg.ncoordsout, "\"ncoordsout.dat\"");
    if (cfg.dims == 2) ok &= below_limit("points in \"icczero.dat\"", k * cfg.ncoordszero, "\"ncoordszero.dat\"");
    return ok;
}

int count_usable_gpus(const RunConfig& cfg) {
    int visible = 0;
    const cudaError_t result = cudaGetDeviceCount(&visible);
    if (result == cudaErrorNoDevice || (result == cudaSuccess && visible < 1)) {
        fprintf(stderr, "Error: no GPU is visible; the solver needs at least one.\n");
        return 0;
    }
    CHECK_CUDA(result);
    const DeviceChoice choice = choose_device_count(visible, cfg.nX);
    if (choice.capped) printf("Using %d of the %d visible GPUs (the solver runs on at most %d).\n", kMaxGpus, visible, kMaxGpus);
    if (choice.narrowed)
        printf("Using %d GPUs: nX = %d leaves fewer than %d x-planes per GPU on more.\n", choice.num_gpus, cfg.nX,
               kMinPlanesPerGpu);
    printf("Number of GPUs: %d\n", choice.num_gpus);
    return choice.num_gpus;
}

bool check_decomposition(const RunConfig& cfg, const Decomposition& dec) {
    for (int g = 0; g < dec.num_gpus; ++g) {
        const int64_t field = int64_t{2} * dec.gpu_domain_local_nx[g] * cfg.nY * cfg.nZ;
        if (field > kElementLimit) {
            fprintf(stderr,
                    "Error: GPU %d would hold field arrays of %" PRId64 " elements (2 levels of %d x-planes); the limit "
                    "is %" PRId64 ". Use a smaller grid or more GPUs.\n",
                    g, field, dec.gpu_domain_local_nx[g], kElementLimit);
            return false;
        }
    }
    return true;
}

HostInputs read_array_inputs(const RunConfig& cfg) {
    puts("Allocating memory.");
    const int nX = cfg.nX, nY = cfg.nY, nZ = cfg.nZ, k = cfg.point_ints();
    HostInputs in{};
    auto cell_floats = [&]() { return cfg.dims == 3 ? allocate_f_3d(nX, nY, nZ)[0][0] : allocate_f_2d(nX, nY)[0]; };
    in.c = cell_floats();
    in.rho = cell_floats();
    in.K = cell_floats();
    in.beta = cell_floats();
    in.a_exp = cell_floats();
    in.d = allocate_f_2d(9, 2)[0];
    in.dmap = allocate_f_3d(9, 2, cfg.ndmap)[0][0];
    in.dcmap = cfg.dims == 3 ? allocate_i_3d(nX, nY, nZ)[0][0] : allocate_i_2d(nX, nY)[0];
    in.icmat = allocate_f_2d(cfg.ncoords, cfg.nTic)[0];
    in.icc = allocate_i_2d(cfg.ncoords, k)[0];
    in.outc = allocate_i_2d(cfg.ncoordsout, k)[0];
    if (cfg.dims == 2) in.icczero = allocate_i_2d(cfg.ncoordszero, k)[0];

    const int cells = cfg.cells();
    import_float_data("d.dat", in.d, 18);
    import_float_data("dmap.dat", in.dmap, 18 * cfg.ndmap);
    import_float_data("dcmap.dat", reinterpret_cast<float*>(in.dcmap), cells);
    import_float_data("c.dat", in.c, cells);
    import_float_data("rho.dat", in.rho, cells);
    import_float_data("K.dat", in.K, cells);
    import_float_data("beta.dat", in.beta, cells);
    import_float_data("a_exp.dat", in.a_exp, cells);
    import_float_data("icc.dat", reinterpret_cast<float*>(in.icc), k * cfg.ncoords);
    import_float_data("outc.dat", reinterpret_cast<float*>(in.outc), k * cfg.ncoordsout);
    import_float_data("icmat.dat", in.icmat, cfg.nTic * cfg.ncoords);
    if (cfg.dims == 2) import_float_data("icczero.dat", reinterpret_cast<float*>(in.icczero), k * cfg.ncoordszero);
    return in;
}

bool check_array_inputs(const RunConfig& cfg, const HostInputs& in) {
    const int cells = cfg.cells();
    for (int c = 0; c < cells; ++c) {
        const int m = in.dcmap[c];
        if (m >= 0 && m < cfg.ndmap) continue;
        fprintf(stderr, "Error: \"dcmap.dat\" element %d is %d; coefficient set indices must lie in [0, %d) (ndmap = %d).\n",
                c, m, cfg.ndmap, cfg.ndmap);
        return false;
    }
    if (!check_points("icc.dat", in.icc, cfg.ncoords, cfg)) return false;
    if (cfg.dims == 2 && !check_points("icczero.dat", in.icczero, cfg.ncoordszero, cfg)) return false;
    return true;
}
