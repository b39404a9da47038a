// libFuzzer target over the configuration path of both programs.
//
// Each input is decoded (case_layout.h) into the input files of a 2D or 3D
// case, written into a private temporary directory, and the programs' stages
// run in-process on it, as main() runs them:
//   read_scalar_inputs, check_scalar_inputs;
//   the GPU count the input asks for (1 to 3) narrowed as the programs narrow
//   it (choose_device_count), decompose_x, check_decomposition;
//   read_array_inputs, check_array_inputs (only while the arrays stay small,
//   see kArrayCaps: their sizes come from the scalars, and the programs
//   legitimately allocate gigabytes for large accepted grids);
//   for small accepted cases (kRunCaps) the rest of a run with the program's
//   own launch model: device set-up, output writer, receivers, the time loop,
//   output, teardown (solver_stages.h).
// Every input must end in a clean refusal or a clean run: a crash, an abort
// (a failed runtime check), an exit, or a sanitizer report is a finding.
//
// The CPU stand-in emulates 3 GPUs. Peer access can be enabled only once per
// process and pair, and this process runs many cases, so every pair denies it
// (HOSTGPU_NO_PEER) and the halo copies take the staged path.
//
// The programs never release their host input arrays, nor their page-locked
// receiver records. So that nothing piles up from one input to the next and
// any other leak stands out (LeakSanitizer checks the process at exit, and
// libFuzzer each input unless -detect_leaks=0), the link wraps the four host
// array allocators (--wrap, see CMakeLists.txt), this target releases every
// table they handed out once the input is done, and the run stages release
// the receiver records.
//
// The programs' stdout goes to /dev/null unless QUILLORE_FUZZ_VERBOSE is set;
// their stderr (the refusal messages) is left alone: pass -close_fd_mask=2 to
// silence it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "case_layout.h"
#include "decomposition.h"
#include "host_arrays.h"
#include "run_config.h"
#include "solver_stages.h"

namespace {

// Upper bounds for reading and checking the arrays (elements).
struct ArrayCaps {
    int64_t cells = 1 << 16;
    int64_t coefficient_floats = 1 << 16;  // 18 * ndmap
    int64_t source_samples = 1 << 16;      // ncoords * samples per source
    int64_t points = 1 << 14;              // ncoords, ncoordsout, ncoordszero each
};
constexpr ArrayCaps kArrayCaps;

// Upper bounds for running the stages after the checks: one case stays well
// under 50 ms even under the sanitizers.
struct RunCaps {
    int64_t cells = 4096;
    int64_t steps = 6;  // nT
    int64_t source_samples = 4096;
    int64_t points = 256;
    int64_t coefficient_sets = 64;
};
constexpr RunCaps kRunCaps;

bool arrays_small_enough(const RunConfig& cfg) {
    // Called after check_scalar_inputs: no product below overflows.
    const int64_t cells = int64_t{cfg.nX} * cfg.nY * cfg.nZ;
    const int64_t samples = int64_t{cfg.ncoords} * cfg.samples_per_source();
    const int64_t zero_points = cfg.dims == 2 ? cfg.ncoordszero : 0;
    return cells <= kArrayCaps.cells && int64_t{18} * cfg.ndmap <= kArrayCaps.coefficient_floats &&
           samples <= kArrayCaps.source_samples && cfg.ncoords <= kArrayCaps.points &&
           cfg.ncoordsout <= kArrayCaps.points && zero_points <= kArrayCaps.points;
}

bool run_small_enough(const RunConfig& cfg) {
    const int64_t cells = int64_t{cfg.nX} * cfg.nY * cfg.nZ;
    const int64_t samples = int64_t{cfg.ncoords} * cfg.samples_per_source();
    const int64_t zero_points = cfg.dims == 2 ? cfg.ncoordszero : 0;
    return cells <= kRunCaps.cells && cfg.nT <= kRunCaps.steps && samples <= kRunCaps.source_samples &&
           cfg.ncoords <= kRunCaps.points && cfg.ncoordsout <= kRunCaps.points && zero_points <= kRunCaps.points &&
           cfg.ndmap <= kRunCaps.coefficient_sets;
}

// --- The host array tables handed out during one input ----------------------

struct Table {
    void* top;  // the outermost table
    int rank;   // 2 or 3
};
std::vector<Table> g_tables;

// Releases every table and block, as host_arrays.h lays them out: a 2D table
// over its block (a[0]); a 3D plane table over a row table (a[0]) over its
// block (a[0][0]).
void release_host_arrays() {
    for (const Table& t : g_tables) {
        if (t.rank == 2) {
            void** rows = static_cast<void**>(t.top);
            std::free(rows[0]);
            std::free(rows);
        } else {
            void*** planes = static_cast<void***>(t.top);
            std::free(planes[0][0]);
            std::free(planes[0]);
            std::free(planes);
        }
    }
    g_tables.clear();
}

// --- The private working directory --------------------------------------------

int g_home_fd = -1;  // the working directory the fuzzer was started in
int g_case_fd = -1;  // the private directory the cases are written to
std::string g_case_dir;

void remove_case_files() {
    for (const char* name : fuzz_case::kCaseFiles) unlinkat(g_case_fd, name, 0);
    unlinkat(g_case_fd, "genout.dat", 0);
}

void remove_case_directory() {
    if (g_case_fd < 0) return;
    remove_case_files();
    close(g_case_fd);
    g_case_fd = -1;
    rmdir(g_case_dir.c_str());
}

[[noreturn]] void fail_setup(const char* what) {
    fprintf(stderr, "config_fuzzer: %s: %s\n", what, strerror(errno));
    std::abort();
}

void write_case(const fuzz_case::DecodedCase& c) {
    remove_case_files();
    for (size_t f = 0; f < fuzz_case::kFileCount; ++f) {
        if (!c.present[f]) continue;
        const int fd = openat(g_case_fd, fuzz_case::kCaseFiles[f], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) fail_setup("cannot create a case file");
        const std::string& bytes = c.contents[f];
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) fail_setup("cannot write a case file");
            done += static_cast<size_t>(n);
        }
        close(fd);
    }
}

// The configuration path and, for small accepted cases, the run.
void run_case(const fuzz_case::DecodedCase& c) {
    const RunConfig cfg = read_scalar_inputs(c.dims);
    if (!check_scalar_inputs(cfg)) return;
    const DeviceChoice choice = choose_device_count(c.gpus, cfg.nX);
    if (choice.num_gpus < 1) return;
    const Decomposition dec = decompose_x(cfg.nX, choice.num_gpus);
    print_decomposition(dec);
    if (!check_decomposition(cfg, dec)) return;
    if (!arrays_small_enough(cfg)) return;
    const HostInputs in = read_array_inputs(cfg);
    if (!check_array_inputs(cfg, in)) return;
    if (!run_small_enough(cfg)) return;
    const int status = cfg.dims == 3 ? run_solver_stages_3d(cfg, dec, in) : run_solver_stages_2d(cfg, dec, in);
    if (status != 0) {
        // Nothing here can make genout.dat unwritable: a failed run is a finding.
        fprintf(stderr, "config_fuzzer: an accepted case ended with status %d\n", status);
        std::abort();
    }
}

}  // namespace

// The allocators, wrapped at link time (-Wl,--wrap=<mangled name>): each
// table is recorded for release_host_arrays.
extern "C" {
float** __real__Z13allocate_f_2dii(int nx, int ny);
int** __real__Z13allocate_i_2dii(int nx, int ny);
float*** __real__Z13allocate_f_3diii(int nx, int ny, int nz);
int*** __real__Z13allocate_i_3diii(int nx, int ny, int nz);

float** __wrap__Z13allocate_f_2dii(int nx, int ny) {
    float** a = __real__Z13allocate_f_2dii(nx, ny);
    g_tables.push_back({a, 2});
    return a;
}
int** __wrap__Z13allocate_i_2dii(int nx, int ny) {
    int** a = __real__Z13allocate_i_2dii(nx, ny);
    g_tables.push_back({a, 2});
    return a;
}
float*** __wrap__Z13allocate_f_3diii(int nx, int ny, int nz) {
    float*** a = __real__Z13allocate_f_3diii(nx, ny, nz);
    g_tables.push_back({a, 3});
    return a;
}
int*** __wrap__Z13allocate_i_3diii(int nx, int ny, int nz) {
    int*** a = __real__Z13allocate_i_3diii(nx, ny, nz);
    g_tables.push_back({a, 3});
    return a;
}
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // Read by the stand-in on its first call, which has not happened yet.
    setenv("HOSTGPU_DEVICE_COUNT", "3", 1);
    setenv("HOSTGPU_NO_PEER", "0>1,0>2,1>0,1>2,2>0,2>1", 1);
    unsetenv("HOSTGPU_FAIL");
    unsetenv("HOSTGPU_DEVICE_MEMORY");
    if (std::getenv("QUILLORE_FUZZ_VERBOSE") == nullptr && std::freopen("/dev/null", "w", stdout) == nullptr)
        fail_setup("cannot redirect stdout");

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quillore-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) fail_setup("cannot create the private directory");
    g_case_dir = pattern;
    g_case_fd = open(g_case_dir.c_str(), O_RDONLY | O_DIRECTORY);
    g_home_fd = open(".", O_RDONLY | O_DIRECTORY);
    if (g_case_fd < 0 || g_home_fd < 0) fail_setup("cannot open the working directories");
    std::atexit(remove_case_directory);
    g_tables.reserve(16);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz_case::DecodedCase c = fuzz_case::decode(data, size);
    write_case(c);
    // The programs read and write fixed names in the working directory; the
    // fuzzer's own paths (corpus, artifacts) stay relative to where it started.
    if (fchdir(g_case_fd) != 0) fail_setup("cannot enter the private directory");
    run_case(c);
    if (fchdir(g_home_fd) != 0) fail_setup("cannot return to the working directory");
    release_host_arrays();
    return 0;
}
