#!/usr/bin/env bash
# Checks the Debian packages cpack made in BUILD_DIR, sct, libsct-dev and
# python3-sct (and gimp-plugin-sct, where the plug-in was built):
# that they hold what an installed sct and a program using libsct need and
# nothing of the build, that lintian finds no error in them, and that the
# tool unpacked into a scratch root works from there without the build
# tree (its version, an info, a conversion, a thumbnail), as does a program
# built against the unpacked library through pkg-config; the plug-in's
# package puts it in GIMP's folder and finds libsct where sct puts it; and
# the Python module finds the unpacked libsct beside itself.
#
#   tests/package/check.sh BUILD_DIR
set -euo pipefail

build="${1:?usage: $0 BUILD_DIR}"
shopt -s nullglob
packages=("$build"/sct_*.deb)
developers=("$build"/libsct-dev_*.deb)
pythons=("$build"/python3-sct_*.deb)
fail() { echo "check.sh: $*" >&2; exit 1; }
[ ${#packages[@]} -eq 1 ] || fail "want one sct_*.deb in $build"
[ ${#developers[@]} -eq 1 ] || fail "want one libsct-dev_*.deb in $build"
[ ${#pythons[@]} -eq 1 ] || fail "want one python3-sct_*.deb in $build"
package="${packages[0]}"
developer="${developers[0]}"
plugins=("$build"/gimp-plugin-sct_*.deb)
[ ${#plugins[@]} -le 1 ] || fail "want at most one gimp-plugin-sct_*.deb in $build"
if grep -q '^SCT_GIMP_PLUGIN_DIR:' "$build/CMakeCache.txt" 2>/dev/null; then
  [ ${#plugins[@]} -eq 1 ] || fail "the plug-in was built but $build holds no gimp-plugin-sct_*.deb"
fi
plugin="${plugins[0]:-}"
python="${pythons[0]}"

contents="$(dpkg-deb --contents "$package" | awk '{print $6}')"
for wanted in ./usr/bin/sct ./usr/lib/libsct.so.1 ./usr/lib/sct/sctfilter.so ./usr/lib/sct/sctformats.so \
    ./usr/lib/sct/libsctcommon.so ./usr/lib/sct/libhostkernel.so \
    ./usr/lib/sct/libhostcolor.so ./usr/lib/sct/hostcolor_icc.so ./usr/share/man/man1/sct.1.gz \
    ./usr/share/bash-completion/completions/sct ./usr/share/zsh/vendor-completions/_sct \
    ./usr/share/mime/packages/sct.xml ./usr/share/thumbnailers/sct.thumbnailer \
    ./usr/share/sct/sct.magic ./usr/share/doc/sct/copyright ./usr/share/doc/sct/changelog.gz; do
  grep -qx -- "$wanted" <<<"$contents" || fail "$package lacks $wanted"
done
# The private libraries stay out of the system's library path: libsct is
# the one library there.
if grep -E '^\./usr/lib/[^/]+\.so' <<<"$contents" | grep -v '/libsct\.so\.1'; then
  fail "$package puts a library other than libsct straight into /usr/lib"
fi
headers="$(dpkg-deb --contents "$developer" | awk '{print $6}')"
for wanted in ./usr/include/sct/sct.h ./usr/lib/libsct.so ./usr/lib/pkgconfig/sct.pc \
    ./usr/lib/cmake/Sct/SctConfig.cmake ./usr/share/doc/libsct-dev/copyright; do
  grep -qx -- "$wanted" <<<"$headers" || fail "$developer lacks $wanted"
done
if [ -n "$plugin" ]; then
  plugged="$(dpkg-deb --contents "$plugin" | awk '{print $6}')"
  for wanted in ./usr/lib/gimp/2.0/plug-ins/file-sct/file-sct \
      ./usr/share/doc/gimp-plugin-sct/copyright ./usr/share/doc/gimp-plugin-sct/changelog.gz; do
    grep -qx -- "$wanted" <<<"$plugged" || fail "$plugin lacks $wanted"
  done
  dpkg-deb --field "$plugin" Depends | grep -q 'sct (= ' || fail "$plugin does not depend on sct"
  dpkg-deb --field "$plugin" Depends | grep -q 'libgimp2.0' || fail "$plugin: no Depends on libgimp2.0"
fi
modules="$(dpkg-deb --contents "$python" | awk '{print $6}')"
for wanted in ./usr/lib/python3/dist-packages/sct/__init__.py \
    ./usr/lib/python3/dist-packages/sct/pillow.py ./usr/share/doc/python3-sct/copyright \
    ./usr/share/doc/python3-sct/changelog.gz; do
  grep -qx -- "$wanted" <<<"$modules" || fail "$python lacks $wanted"
done
dpkg-deb --field "$python" Depends | grep -q "sct (>= " || fail "python3-sct does not depend on sct"
dpkg-deb --field "$python" Recommends | grep -q "python3-numpy, python3-pil" ||
  fail "python3-sct does not recommend numpy and Pillow"
# A packaged tool is stripped and names no folder of the build.
dpkg-deb --field "$package" Depends | grep -q 'libtiff' || fail "no Depends on libtiff"

if command -v lintian >/dev/null; then
  errors="$(lintian "$package" "$developer" "$python" ${plugin:+"$plugin"} 2>&1 | grep -v 'root privileges' |
    grep '^E:' || true)"
  [ -z "$errors" ] || fail "lintian finds errors:"$'\n'"$errors"
else
  echo "check.sh: lintian is not installed; its check is skipped" >&2
fi

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dpkg -x "$package" "$root"
dpkg -x "$developer" "$root"
dpkg -x "$python" "$root"
sct="$root/usr/bin/sct"
if command -v file >/dev/null; then
  file "$sct" | grep -q 'stripped' && ! file "$sct" | grep -q 'not stripped' ||
    fail "the packaged sct is not stripped"
fi
if grep -q -- "$(cd "$build" && pwd)" "$sct" "$root"/usr/lib/sct/*.so; then
  fail "a packaged file names the build folder"
fi
"$sct" --version | grep -q "^module: $root/usr/lib/sct/sctfilter.so$" ||
  fail "the unpacked sct does not find its own module: $("$sct" --version)"
"$sct" testcard --model cmyk "$root/card.sct"
"$sct" info "$root/card.sct" | grep -q 'CMYK (4 separations)' || fail "info"
"$sct" convert "$root/card.sct" "$root/card.png" 2>/dev/null
"$sct" thumbnail "$root/card.sct" "$root/thumb.png"
[ -s "$root/card.png" ] && [ -s "$root/thumb.png" ] || fail "no conversion"

# A program of its own against the unpacked library.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export PKG_CONFIG_PATH="$root/usr/lib/pkgconfig"
cc -o "$root/sct_size" "$here/../../examples/sct_size.c" \
  $(pkg-config --cflags --libs sct) -Wl,-rpath,"$(pkg-config --variable=libdir sct)"
"$root/sct_size" "$root/card.sct" | grep -q ': 640 x 480, CMYK, 72 x 72 ppi$' ||
  fail "a program on the unpacked libsct: $("$root/sct_size" "$root/card.sct" 2>&1)"
if [ -n "$plugin" ]; then
  dpkg -x "$plugin" "$root"
  file_sct="$root/usr/lib/gimp/2.0/plug-ins/file-sct/file-sct"
  grep -q -- "$(cd "$build" && pwd)" "$file_sct" && fail "the packaged plug-in names the build folder"
  # Its run path leads from GIMP's folder to the libsct beside it.
  found="$(ldd "$file_sct" | awk '$1 == "libsct.so.1" {print $3}')"
  [ -n "$found" ] && [ "$(realpath "$found")" = "$(realpath "$root/usr/lib/libsct.so.1")" ] ||
    fail "the unpacked plug-in does not find the unpacked libsct: $(ldd "$file_sct" | grep sct)"
fi
# The module from the unpacked tree, on the unpacked libsct (no
# SCT_LIBRARY: it finds the library two folders up), in Debian's python3.
if /usr/bin/python3 -c 'import PIL' 2>/dev/null; then
  size="$(env -u SCT_LIBRARY PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c '
import sys, PIL.Image, sct, sct.pillow
assert sct._lib._name == sys.argv[2], sct._lib._name
image = sct.read(sys.argv[1])
with PIL.Image.open(sys.argv[1]) as opened:
    print(image.width, image.height, image.mode, opened.mode, opened.info["dpi"])
' "$root/card.sct" "$root/usr/lib/libsct.so.1" 2>&1)" || fail "the unpacked Python module: $size"
  [ "$size" = "640 480 CMYK CMYK (72.0, 72.0)" ] || fail "the unpacked Python module reads: $size"
else
  echo "check.sh: python3-pil is not installed; the unpacked module is not tried" >&2
fi
echo "check.sh: $(basename "$package"), $(basename "$developer"), $(basename "$python")${plugin:+ and $(basename "$plugin")} hold what they should and work unpacked"
