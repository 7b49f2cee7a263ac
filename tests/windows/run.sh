#!/usr/bin/env bash
# The Windows stage: the module, the kernel and the colour library as 32-bit
# Windows DLLs, cross-built with MinGW-w64 and tested under wine.
#
#   tests/windows/run.sh
#
# 1. installs what is missing (MinGW-w64, wine with wine32);
# 2. builds build-win32/ with cmake/toolchain-mingw32.cmake;
# 3. runs its tests under wine in a throw-away prefix: the DLL's export and
#    import tables, the filter's unit tests against the test host, the
#    kernel's and the colour library's tests;
# 4. builds sct_module_host for Linux too (build-win-reference/), runs both
#    builds on the same input files and compares what they decoded and
#    saved, byte for byte (the name field of a saved file aside).
#
# Exits non-zero on any failure. Missing Debian packages are installed with
# apt-get (through sudo when not root); where that is impossible the command
# to run is printed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
JOBS="$(nproc 2>/dev/null || echo 2)"
BUILD="$ROOT/build-win32"
REFERENCE="$ROOT/build-win-reference"

log() { printf '\n== %s\n' "$*"; }

# The 32-bit wine loader comes from the i386 architecture.
PACKAGES=(cmake make g++ googletest g++-mingw-w64-i686-posix
          gcc-mingw-w64-i686-posix wine wine32:i386)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    sudo "$@"
  else
    return 1
  fi
}

ensure_packages() {
  local missing=()
  local package
  for package in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  local add_i386=()
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    add_i386=(dpkg --add-architecture i386)
  fi
  local install=(apt-get install -y --no-install-recommends "${missing[@]}")
  if ! as_root true; then
    echo "tests/windows/run.sh: missing packages; install them with:" >&2
    [ ${#add_i386[@]} -gt 0 ] && echo "  sudo ${add_i386[*]}" >&2
    echo "  sudo apt-get update" >&2
    echo "  sudo ${install[*]}" >&2
    exit 1
  fi
  [ ${#add_i386[@]} -gt 0 ] && as_root "${add_i386[@]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive "${install[@]}"
}

ensure_packages

# A throw-away wine prefix and work folder. The prefix's server is started
# once and kept for the whole stage, with wine's own background processes
# (started by wineboot) detached from this script's output; every test
# program then starts into a ready prefix.
WORK="$(mktemp -d)"
export WINEPREFIX="$WORK/prefix"
# The wine server keeps its socket in a folder under TMPDIR; inside WORK it
# goes with the rest.
export TMPDIR="$WORK/tmp"
mkdir -p "$TMPDIR"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# File names with characters beyond ASCII reach Linux as UTF-8.
export LC_ALL=C.UTF-8
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

log "wine prefix ($WINEPREFIX)"
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot --init </dev/null >/dev/null 2>&1

# Debian has no lcms2 for MinGW-w64: the colour library is built without
# ICC colour management, and its tests test that variant.
log "cross build for 32-bit Windows (build-win32/)"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw32.cmake" \
  -DSCT_BUILD_TOOLS=OFF -DSCT_BUILD_TESTS=ON -DSCT_SANITIZE=OFF \
  -DSCT_SANITIZE_THREAD=OFF -DSCT_COLOR_ICC=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"

log "export table and unit tests under wine"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300

log "Linux reference build of the module host (build-win-reference/)"
cmake -S "$ROOT" -B "$REFERENCE" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSCT_BUILD_TOOLS=OFF -DSCT_BUILD_TESTS=ON -DSCT_SANITIZE=OFF \
  -DSCT_SANITIZE_THREAD=OFF >/dev/null
cmake --build "$REFERENCE" -j "$JOBS" --target sct_module_host sctfilter

log "the module host on Linux and on Windows, on the same files"
mkdir -p "$WORK/input" "$WORK/linux" "$WORK/windows"
"$REFERENCE/bin/sct_module_host" generate "$WORK/input"
echo "-- Linux"
"$REFERENCE/bin/sct_module_host" run "$REFERENCE/lib/sctfilter.so" \
  "$WORK/input" "$WORK/linux"
echo "-- Windows"
"$ROOT/cmake/wine-emulator.sh" "$WINEPREFIX" "$BUILD/bin/sct_module_host.exe" \
  run "$(winepath -w "$BUILD/lib/sctfilter.dll")" \
  "$(winepath -w "$WORK/input")" "$(winepath -w "$WORK/windows")"

# The long names hold the folder's path, whose length differs between the
# two runs: they are matched by their prefix.
counterpart() {
  local leaf="$1"
  case "$leaf" in
    long79-* | long80-*)
      local matches=("$WORK/windows/${leaf%%-*}"-*)
      echo "${matches[0]}"
      ;;
    *) echo "$WORK/windows/$leaf" ;;
  esac
}

differences=0
compared=0
linux_count=0
for reference in "$WORK/linux"/*; do
  leaf="$(basename "$reference")"
  linux_count=$((linux_count + 1))
  windows="$(counterpart "$leaf")"
  if [ ! -f "$windows" ]; then
    echo "DIFFERENT: the Windows build wrote no $leaf"
    differences=$((differences + 1))
    continue
  fi
  case "$leaf" in
    # Bytes 0 to 79 are the name field: the path in each system's own form,
    # checked by the module host itself.
    *.sct) skip=80 ;;
    *) skip=0 ;;
  esac
  if [ "$(stat -c %s "$reference")" != "$(stat -c %s "$windows")" ] ||
    ! cmp -s -i "$skip" "$reference" "$windows"; then
    echo "DIFFERENT: $leaf (Linux and Windows builds)"
    cmp -i "$skip" "$reference" "$windows" || true
    differences=$((differences + 1))
  fi
  compared=$((compared + 1))
done
windows_count="$(find "$WORK/windows" -mindepth 1 -maxdepth 1 | wc -l)"
if [ "$windows_count" -ne "$linux_count" ]; then
  echo "DIFFERENT: the Windows build wrote $windows_count files, the Linux build $linux_count"
  differences=$((differences + 1))
fi
if [ "$compared" -eq 0 ] || [ "$differences" -ne 0 ]; then
  echo "$differences difference(s) between the Linux and the Windows builds"
  exit 1
fi
echo "$compared files equal between the Linux and the Windows builds"
log "Windows stage passed"
