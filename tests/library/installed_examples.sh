#!/bin/sh
# Installs BUILD_DIR into a scratch prefix and builds the examples against
# that tree alone, as a program outside the project would: write_cmyk
# through pkg-config, sct_size through CMake's find_package(Sct); then runs
# them on a file of their own.
#
#   installed_examples.sh BUILD_DIR EXAMPLES_DIR SCRATCH [CONFIG]
set -eu
build="$1"
examples="$2"
scratch="$3"
config="${4:-RelWithDebInfo}"
rm -rf "$scratch"
mkdir -p "$scratch"
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" --config "$config" >/dev/null

# pkg-config: the flags it gives, and a run path to the installed library.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
libdir="$(pkg-config --variable=libdir sct)"
cc -o "$scratch/write_cmyk" "$examples/write_cmyk.c" \
  $(pkg-config --cflags --libs sct) -Wl,-rpath,"$libdir"

# find_package(Sct), from a project of the examples' own.
cmake -S "$examples" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  >/dev/null
cmake --build "$scratch/cmake" >/dev/null

"$scratch/write_cmyk" "$scratch/ramps.sct"
line="$("$scratch/cmake/sct_size" "$scratch/ramps.sct")"
[ "$line" = "$scratch/ramps.sct: 256 x 64, CMYK, 300 x 300 ppi" ] || {
  echo "installed_examples.sh: sct_size said: $line" >&2
  exit 1
}
# The installed library finds the module in its own tree, not the build's.
if readelf -d "$prefix/lib/libsct.so.1" | grep -q "$build"; then
  echo "installed_examples.sh: libsct names the build tree" >&2
  exit 1
fi
echo "installed_examples.sh: both examples build and run against $prefix"
