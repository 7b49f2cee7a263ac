#!/usr/bin/env bash
# Runs the probe-and-loader fuzzer of an already built fuzz build.
#
#   tests/fuzz/run.sh BUILD_DIR [SECONDS] [-- LIBFUZZER_OPTIONS...]
#       fuzz for SECONDS (default 60), keeping what it finds in
#       BUILD_DIR/fuzz/corpus for the next run
#   tests/fuzz/run.sh --runs N BUILD_DIR [-- LIBFUZZER_OPTIONS...]
#       exactly N inputs from a fresh corpus, with a fixed random seed (what
#       the tests run)
#
# The seed corpus is regenerated into BUILD_DIR/fuzz/seeds each time;
# crashing inputs land in BUILD_DIR/fuzz/artifacts. Builds nothing: configure
# BUILD_DIR with CC=clang CXX=clang++ -DSCT_BUILD_FUZZ=ON and build it first.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
usage() {
  echo "usage: $0 BUILD_DIR [SECONDS] | $0 --runs N BUILD_DIR" \
       "[-- LIBFUZZER_OPTIONS...]" >&2
  exit 2
}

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

fuzzer="$build/bin/fuzz_sct_load"
seeder="$build/bin/fuzz_sct_seeds"
for program in "$fuzzer" "$seeder"; do
  if [ ! -x "$program" ]; then
    echo "$0: $program is missing: build $build with CC=clang CXX=clang++" \
         "-DSCT_BUILD_FUZZ=ON first" >&2
    exit 1
  fi
done

work="$build/fuzz"
rm -rf "$work/seeds"
mkdir -p "$work/seeds" "$work/artifacts"
"$seeder" "$work/seeds"

options=(-max_len=8192 -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
         "-dict=$here/sct.dict" "-artifact_prefix=$work/artifacts/")
if [ -n "$runs" ]; then
  corpus="$work/smoke-corpus"
  rm -rf "$corpus"
  options+=(-runs="$runs" -seed=1)
else
  corpus="$work/corpus"
  options+=(-max_total_time="$seconds")
fi
mkdir -p "$corpus"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$fuzzer" "${options[@]}" "$@" "$corpus" "$work/seeds"
