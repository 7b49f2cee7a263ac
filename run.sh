#!/usr/bin/env bash
# One entry point for building, trying and testing the SCT filter.
#
#   ./run.sh build         build everything into build/
#   ./run.sh demo          build, then draw a picture, save it as SCT, inspect
#                          it and load it back
#   ./run.sh test          everything CI runs: the normal build and its tests,
#                          the tests under ASan+UBSan, a 32-bit x86 build of
#                          the filter, the kernel and the unit tests, the
#                          parallel conversions under ThreadSanitizer, a
#                          short fuzzing run, and the 32-bit Windows DLL
#                          with its tests under wine
#   ./run.sh package       a Debian package of the tool (build-package/)
#   ./run.sh bench         the load, save and conversion benchmarks (prints
#                          ratios beside their goals)
#   ./run.sh fuzz [SECS]   fuzz the probe and the loader for SECS seconds,
#                          then the tool's own readers as long
#
# Missing Debian packages are installed with apt-get (through sudo when not
# root); where that is impossible the command to run is printed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
JOBS="$(nproc 2>/dev/null || echo 2)"

log() { printf '\n== %s\n' "$*"; }

# Debian packages each stage needs.
BASE_PACKAGES=(cmake g++ make pkg-config googletest libpng-dev libtiff-dev liblcms2-dev libdeflate-dev zlib1g-dev
  libjpeg62-turbo-dev libexif-dev libgimp2.0-dev)
M32_PACKAGES=(g++-multilib)
# llvm-14 brings llvm-symbolizer, which turns a crash's addresses into
# function names and lines.
FUZZ_PACKAGES=(clang libclang-rt-14-dev llvm-14)
LOCALE_PACKAGES=(locales-all)
# What makes and checks the Debian package.
PACKAGE_PACKAGES=(dpkg-dev lintian file)
# Independent checkers of what the tool writes, and what reads the files the
# install gives the desktop and the shell, and GIMP, which runs the
# plug-in headless; lcms2's tificc is what
# separations are checked against, on ghostscript's CMYK profiles. The
# tests that use them skip where they are missing.
CHECKER_PACKAGES=(imagemagick pngcheck libtiff-tools man-db shared-mime-info libglib2.0-bin file
  liblcms2-utils libgs-common gimp)
# What the benchmarks compare the tool with.
BENCH_PACKAGES=(imagemagick libvips-tools util-linux)
# The Python module's suite runs in Debian's python3 with its numpy and
# Pillow (the package check reads a file through the unpacked module).
PYTHON_PACKAGES=(python3 python3-pytest python3-numpy python3-pil)

ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  # Several builds may install at once; each waits for the others' lock.
  local apt=(apt-get -o DPkg::Lock::Timeout=900 install -y
    --no-install-recommends "${missing[@]}")
  if [ "$(id -u)" -eq 0 ]; then
    apt-get -o DPkg::Lock::Timeout=900 update -qq || true
    DEBIAN_FRONTEND=noninteractive "${apt[@]}"
  elif command -v sudo >/dev/null &&
      { sudo -n true 2>/dev/null || [ -t 0 ]; }; then
    # Without a password cached, sudo asks for it at the terminal.
    sudo apt-get -o DPkg::Lock::Timeout=900 update -qq || true
    sudo DEBIAN_FRONTEND=noninteractive "${apt[@]}"
  else
    echo "run.sh: missing packages; install them with:" >&2
    echo "  sudo ${apt[*]}" >&2
    exit 1
  fi
}

# configure_and_build DIR [cmake options...]
configure_and_build() {
  local dir="$1"
  shift
  # Defaults first, so that a stage's own options win and an old cache
  # cannot turn a part of the build off unnoticed.
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSCT_BUILD_TOOLS=ON -DSCT_BUILD_TESTS=ON -DSCT_SANITIZE=OFF \
    -DSCT_SANITIZE_THREAD=OFF -DSCT_REQUIRE_HOSTS=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

run_ctest() {
  ctest --test-dir "$1" --output-on-failure -j "$JOBS" "${@:2}"
}

# The sanitizers' shadow memory needs a fixed layout, and kernels with more
# address randomisation than the runtime knows break it; sanitized tests
# therefore run without ASLR wherever the system allows that.
sanitized_ctest() {
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    setarch "$(uname -m)" -R ctest --test-dir "$1" --output-on-failure \
      -j "$JOBS" "${@:2}"
  else
    run_ctest "$@"
  fi
}

stage_build() {
  ensure_packages "${BASE_PACKAGES[@]}"
  log "build (build/)"
  configure_and_build "$ROOT/build"
}

stage_unit_tests() {
  ensure_packages "${BASE_PACKAGES[@]}" "${LOCALE_PACKAGES[@]}" "${CHECKER_PACKAGES[@]}" \
    "${PYTHON_PACKAGES[@]}"
  log "build and test (build/)"
  # GIMP and Python are installed above: their tests run, or the stage fails.
  configure_and_build "$ROOT/build" -DSCT_REQUIRE_HOSTS=ON
  run_ctest "$ROOT/build"
}

stage_sanitizers() {
  ensure_packages "${BASE_PACKAGES[@]}" "${LOCALE_PACKAGES[@]}"
  log "tests under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)"
  configure_and_build "$ROOT/build-asan" -DSCT_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    sanitized_ctest "$ROOT/build-asan"
}

stage_threads() {
  ensure_packages "${BASE_PACKAGES[@]}"
  log "parallel conversions under ThreadSanitizer (build-tsan/)"
  configure_and_build "$ROOT/build-tsan" -DSCT_SANITIZE_THREAD=ON
  TSAN_OPTIONS=halt_on_error=1 sanitized_ctest "$ROOT/build-tsan" \
    -R 'cli\..*Parallel|Thread'
}

stage_m32() {
  ensure_packages "${BASE_PACKAGES[@]}" "${M32_PACKAGES[@]}" "${LOCALE_PACKAGES[@]}"
  log "32-bit x86 build of the filter, the kernel and the unit tests (build-m32/)"
  configure_and_build "$ROOT/build-m32" -DCMAKE_C_FLAGS=-m32 \
    -DCMAKE_CXX_FLAGS=-m32 -DSCT_BUILD_TOOLS=OFF
  run_ctest "$ROOT/build-m32"
}

# The Debian package of a Release build of the tool: made by cpack, then
# checked by its contents, lintian and a run of the tool unpacked.
build_package() {
  ensure_packages "${BASE_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" "${PYTHON_PACKAGES[@]}"
  log "Debian package of a Release build (build-package/)"
  configure_and_build "$ROOT/build-package" -DCMAKE_BUILD_TYPE=Release \
    -DSCT_BUILD_TESTS=OFF
  rm -f "$ROOT"/build-package/*.deb
  (cd "$ROOT/build-package" && cpack >/dev/null)
}

stage_package() {
  build_package
  "$ROOT/tests/package/check.sh" "$ROOT/build-package"
}

stage_windows() {
  log "32-bit Windows DLL: export table, unit tests and host program under wine (build-win32/)"
  "$ROOT/tests/windows/run.sh"
}

# The fuzzers are clang's; the tool itself is not needed for them (the
# readers' fuzzer compiles the tool's sources on its own).
build_fuzz() {
  ensure_packages "${BASE_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
  CC=clang CXX=clang++ configure_and_build "$ROOT/build-fuzz" \
    -DSCT_BUILD_FUZZ=ON -DSCT_BUILD_TOOLS=OFF
}

stage_fuzz_smoke() {
  log "short fuzzing runs of the probe and the loader, and of the tool's readers (build-fuzz/)"
  build_fuzz
  sanitized_ctest "$ROOT/build-fuzz" -L fuzz
}

command="${1:-}"
case "$command" in
  build)
    stage_build
    ;;
  demo)
    # The demo needs the tool and the module, not the tests.
    ensure_packages "${BASE_PACKAGES[@]}"
    log "build (build/)"
    configure_and_build "$ROOT/build" -DSCT_BUILD_TESTS=OFF
    # The demo's separation uses ghostscript's CMYK profile.
    ensure_packages libgs-common
    "$ROOT/tools/demo.sh" "$ROOT/build" "$ROOT/demo"
    ;;
  test)
    stage_unit_tests
    stage_sanitizers
    stage_threads
    stage_m32
    stage_fuzz_smoke
    stage_package
    stage_windows
    log "all tests passed"
    ;;
  package)
    build_package
    ls "$ROOT"/build-package/*.deb
    ;;
  bench)
    # ImageMagick and libvips only for the comparisons the conversion
    # benchmark prints; taskset (util-linux) for its 8-core figures.
    ensure_packages "${BASE_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
    log "benchmarks (build-bench/)"
    configure_and_build "$ROOT/build-bench" -DCMAKE_BUILD_TYPE=Release \
      -DSCT_BUILD_BENCH=ON -DSCT_BUILD_TESTS=OFF
    "$ROOT/bench/run.sh" "$ROOT/build-bench" "${2:-$ROOT/build-bench/bench-data}"
    ;;
  fuzz)
    if [ -n "${2:-}" ] && ! [[ "$2" =~ ^[1-9][0-9]*$ ]]; then
      echo "usage: ./run.sh fuzz [SECONDS]: '$2' is not a number of seconds" >&2
      exit 2
    fi
    build_fuzz
    if [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
      export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
    fi
    "$ROOT/tests/fuzz/run.sh" "$ROOT/build-fuzz" "${2:-60}"
    "$ROOT/tests/fuzz/run.sh" --readers "$ROOT/build-fuzz" "${2:-60}"
    ;;
  *)
    echo "usage: ./run.sh build|demo|test|package|bench|fuzz [seconds]" >&2
    exit 2
    ;;
esac
