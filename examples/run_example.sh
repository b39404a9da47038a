#!/usr/bin/env bash
# Runs both solvers on a small generated case and says where their output is.
#
#   examples/run_example.sh BUILD_DIR
#
# BUILD_DIR is a configured and built tree (e.g. build/host): the script
# builds nothing, it uses BUILD_DIR/bin/make_case and the solver programs
# there. Each run gets a fresh directory, BUILD_DIR/example-3d and
# BUILD_DIR/example-2d, holding the inputs, the console log (run.log) and the
# receiver traces "genout.dat" (frames of ncoordsout floats).
set -euo pipefail

if [[ $# -ne 1 || "$1" == -h || "$1" == --help ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
if [[ ! -d "$1" ]]; then
  echo "$0: \"$1\" is not a directory" >&2
  exit 2
fi
build_dir=$(cd "$1" && pwd)
bin=$build_dir/bin
make_case=$bin/make_case
if [[ ! -x "$make_case" ]]; then
  echo "$0: $make_case not found; build the make_case target first" >&2
  exit 1
fi

# The CPU build emulates this many GPUs, so the example also exercises the
# split over devices and the halo exchange; a real-GPU build ignores it.
export HOSTGPU_DEVICE_COUNT=2

# run_case DIMS PROGRAM REQUIRED MAKE_CASE_ARGS...
run_case() {
  local dims=$1 program=$bin/$2 required=$3
  shift 3
  local dir=$build_dir/example-${dims}d
  if [[ ! -x "$program" ]]; then
    if [[ $required == yes ]]; then
      echo "$0: $program not found; build it first" >&2
      exit 1
    fi
    echo "== ${dims}D: $program not built, skipped"
    return 0
  fi
  echo "== ${dims}D example in $dir"
  rm -rf "$dir"
  mkdir -p "$dir"
  "$make_case" --dims "$dims" --out "$dir" "$@"
  # The programs read their inputs from, and write genout.dat to, the
  # working directory.
  if ! (cd "$dir" && "$program") >"$dir/run.log" 2>&1; then
    echo "$0: $(basename "$program") failed; the end of $dir/run.log:" >&2
    tail -n 20 "$dir/run.log" >&2
    exit 1
  fi
  local genout=$dir/genout.dat
  if [[ ! -f "$genout" ]]; then
    echo "$0: $(basename "$program") wrote no $genout (log: $dir/run.log)" >&2
    exit 1
  fi
  local receivers bytes
  receivers=$(od -An -t d4 -N4 "$dir/ncoordsout.dat" | tr -d ' ')
  bytes=$(wc -c <"$genout" | tr -d ' ')
  if [[ $receivers -gt 0 ]]; then
    echo "   $genout: $bytes bytes = $((bytes / (4 * receivers))) frames of $receivers receivers" \
         "(log: $dir/run.log)"
  else
    echo "   $genout: $bytes bytes, no receivers (log: $dir/run.log)"
  fi
}

run_case 3 quillore2_3d_exponential_attenuation_multi_gpu yes --nx 64 --ny 32 --nz 32 --nt 60
run_case 2 quillore2_2d_exponential_attenuation_multi_gpu no --nx 256 --ny 128 --nt 200
