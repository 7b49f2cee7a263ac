#!/usr/bin/env bash
# Runs the load and save benchmarks and the whole-conversion benchmark
# (bench/convert_bench.cpp) of a build configured with
# -DSCT_BUILD_BENCH=ON and -DSCT_BUILD_TOOLS=ON (a Release build gives the
# figures that count).
#
#   bench/run.sh BUILD_DIR [DATA_DIR] [sct_bench options...]
#
# DATA_DIR (default BUILD_DIR/bench-data) receives the generated 6000 x 4000
# SCT files and the conversion inputs, kept for the next run, and the saved
# files; the large inputs of the memory and 1 GB figures take about 7 GB
# there (made once, skipped where the disk has less room). Builds nothing.
# Both benchmarks run on the cores this script was given (taskset -c ...)
# and say how many.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [DATA_DIR] [--repetitions N] [--size W H]" >&2
  exit 2
fi
build="$1"
shift
data="$build/bench-data"
if [ $# -ge 1 ] && [ "${1#-}" = "$1" ]; then
  data="$1"
  shift
fi
bench="$build/bin/sct_bench"
if [ ! -x "$bench" ]; then
  echo "$0: $bench is missing: configure $build with -DSCT_BUILD_BENCH=ON" \
       "-DSCT_BUILD_TOOLS=ON and build it first" >&2
  exit 1
fi
mkdir -p "$data"
"$bench" "$@" "$data"
# The whole conversions, sct beside the plain C program and ImageMagick.
"$build/bin/sct_convert_bench" "$data/conversions"
