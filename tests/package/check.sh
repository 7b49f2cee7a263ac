#!/usr/bin/env bash
# Checks the Debian packages cpack made in BUILD_DIR, sct and libsct-dev:
# that they hold what an installed sct and a program using libsct need and
# nothing of the build, that lintian finds no error in them, and that the
# tool unpacked into a scratch root works from there without the build
# tree (its version, an info, a conversion, a thumbnail), as does a program
# built against the unpacked library through pkg-config.
#
#   tests/package/check.sh BUILD_DIR
set -euo pipefail

build="${1:?usage: $0 BUILD_DIR}"
shopt -s nullglob
packages=("$build"/sct_*.deb)
developers=("$build"/libsct-dev_*.deb)
fail() { echo "check.sh: $*" >&2; exit 1; }
[ ${#packages[@]} -eq 1 ] || fail "want one sct_*.deb in $build"
[ ${#developers[@]} -eq 1 ] || fail "want one libsct-dev_*.deb in $build"
package="${packages[0]}"
developer="${developers[0]}"

contents="$(dpkg-deb --contents "$package" | awk '{print $6}')"
for wanted in ./usr/bin/sct ./usr/lib/libsct.so.1 ./usr/lib/sct/sctfilter.so ./usr/lib/sct/sctformats.so \
    ./usr/lib/sct/libsctcommon.so ./usr/lib/sct/libhostkernel.so \
    ./usr/lib/sct/libhostcolor.so ./usr/share/man/man1/sct.1.gz \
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
# A packaged tool is stripped and names no folder of the build.
dpkg-deb --field "$package" Depends | grep -q 'libtiff' || fail "no Depends on libtiff"

if command -v lintian >/dev/null; then
  errors="$(lintian "$package" "$developer" 2>&1 | grep -v 'root privileges' |
    grep '^E:' || true)"
  [ -z "$errors" ] || fail "lintian finds errors:"$'\n'"$errors"
else
  echo "check.sh: lintian is not installed; its check is skipped" >&2
fi

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dpkg -x "$package" "$root"
dpkg -x "$developer" "$root"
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
echo "check.sh: $(basename "$package") and $(basename "$developer") hold what they should and work unpacked"
