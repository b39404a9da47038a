// Runs one of the solver programs in a fresh working directory and collects
// what it printed, how it ended and what it wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "case_writer.h"

using case_writer::CaseSpec;
using case_writer::default_case;
using case_writer::write_case;

struct ProgramRun {
    int exit_code = -1;  // when the program exited
    int signal = 0;      // when it was killed (SIGABRT after a failed check)
    std::string out, err;
    std::vector<float> genout;
    bool genout_exists = false;
};

// A fresh, empty directory under the test temporary directory.
std::filesystem::path fresh_directory(const std::string& name);

// Runs the 2D or 3D program (dims) in `dir` with the environment assignments
// `env` (e.g. "HOSTGPU_DEVICE_COUNT=2").
ProgramRun run_program(int dims, const std::filesystem::path& dir, const std::string& env = "");

// Writes `spec` into a fresh directory and runs it with `gpus` emulated GPUs.
ProgramRun run_case(const CaseSpec& spec, int gpus, const std::string& name, const std::string& extra_env = "");

// The console output of a complete run of `spec` (written to `dir`) with
// every input file present: reader lines, echoes, the given decomposition
// lines, peer-access lines for `gpus` GPUs that all allow it, progress, Done.
std::string expected_console(const std::filesystem::path& dir, const CaseSpec& spec, int gpus,
                             const std::string& decomposition_lines);

// The decomposition lines of nX = 100 over one or two GPUs.
std::string decomposition_lines_nx100(int gpus);

bool any_nonzero(const std::vector<float>& values);

std::string read_text(const std::filesystem::path& file);
std::vector<float> read_floats(const std::filesystem::path& file);
void write_ints(const std::filesystem::path& file, const std::vector<int32_t>& values);
void write_floats(const std::filesystem::path& file, const std::vector<float>& values);
