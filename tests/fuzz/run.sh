#!/usr/bin/env bash
# Runs a fuzzer of an already built fuzz build: the probe-and-loader one, or
# with --readers the one for the tool's own readers (PNG, TIFF, JPEG,
# Netpbm).
#
#   tests/fuzz/run.sh [--readers] BUILD_DIR [SECONDS] [-- LIBFUZZER_OPTIONS...]
#       fuzz for SECONDS (default 60), keeping what it finds in
#       BUILD_DIR/fuzz/corpus (fuzz-readers/ for the readers) for the next
#       run
#   tests/fuzz/run.sh [--readers] --runs N BUILD_DIR [-- LIBFUZZER_OPTIONS...]
#       exactly N inputs from a fresh corpus, with a fixed random seed (what
#       the tests run)
#
# The seed corpus is regenerated into BUILD_DIR/fuzz/seeds each time;
# crashing inputs land in BUILD_DIR/fuzz/artifacts. The readers' memory
# limits make a finding of any reader that allocates for a claim its input
# cannot hold: no input of at most 4 KB may need a block above 512 MB (the
# largest images such an input can rightly decode to need a fifth of that)
# or 2 GB in all. Builds nothing: configure BUILD_DIR with CC=clang
# CXX=clang++ -DSCT_BUILD_FUZZ=ON and build it first.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
usage() {
  echo "usage: $0 [--readers] BUILD_DIR [SECONDS] |" \
       "$0 [--readers] --runs N BUILD_DIR [-- LIBFUZZER_OPTIONS...]" >&2
  exit 2
}

readers=""
if [ "${1:-}" = "--readers" ]; then
  readers=1
  shift
fi
runs=""
if [ "${1:-}" = "--runs" ]; then
  [ $# -ge 3 ] || usage
  runs="$2"
  shift 2
fi
[ $# -ge 1 ] || usage
build="$1"
shift
seconds=60
if [ -z "$runs" ] && [ $# -ge 1 ] && [ "$1" != "--" ]; then
  seconds="$1"
  shift
fi
if [ "${1:-}" = "--" ]; then shift; fi
case "${runs:-$seconds}" in
  '' | *[!0-9]*) echo "$0: not a whole number: ${runs:-$seconds}" >&2; exit 2 ;;
esac

if [ -n "$readers" ]; then
  fuzzer="$build/bin/fuzz_sct_readers"
  seeder="$build/bin/fuzz_sct_reader_seeds"
  work="$build/fuzz-readers"
  options=(-max_len=4096 -rss_limit_mb=2048 -malloc_limit_mb=512)
else
  fuzzer="$build/bin/fuzz_sct_load"
  seeder="$build/bin/fuzz_sct_seeds"
  work="$build/fuzz"
  options=(-max_len=8192 -rss_limit_mb=2048 "-dict=$here/sct.dict")
fi
for program in "$fuzzer" "$seeder"; do
  if [ ! -x "$program" ]; then
    echo "$0: $program is missing: build $build with CC=clang CXX=clang++" \
         "-DSCT_BUILD_FUZZ=ON first" >&2
    exit 1
  fi
done

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

rm -rf "$work/seeds"
mkdir -p "$work/seeds" "$work/artifacts"
"$seeder" "$work/seeds"

options+=(-timeout=30 -print_final_stats=1 "-artifact_prefix=$work/artifacts/")
if [ -n "$runs" ]; then
  corpus="$work/smoke-corpus"
  rm -rf "$corpus"
  options+=(-runs="$runs" -seed=1)
else
  corpus="$work/corpus"
  options+=(-max_total_time="$seconds")
fi
mkdir -p "$corpus"
exec "$fuzzer" "${options[@]}" "$@" "$corpus" "$work/seeds"
