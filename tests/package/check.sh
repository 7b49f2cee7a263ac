#!/usr/bin/env bash
# Checks the Debian package cpack made in BUILD_DIR: that it holds what an
# installed sct needs and nothing of the build, that lintian finds no error
# in it, and that the tool unpacked into a scratch root works from there
# without the build tree: its version, an info and a conversion.
#
#   tests/package/check.sh BUILD_DIR
set -euo pipefail

build="${1:?usage: $0 BUILD_DIR}"
shopt -s nullglob
packages=("$build"/sct_*.deb)
[ ${#packages[@]} -eq 1 ] || { echo "check.sh: want one sct_*.deb in $build" >&2; exit 1; }
package="${packages[0]}"
fail() { echo "check.sh: $*" >&2; exit 1; }

contents="$(dpkg-deb --contents "$package" | awk '{print $6}')"
for wanted in ./usr/bin/sct ./usr/lib/sct/sctfilter.so ./usr/lib/sct/sctformats.so \
    ./usr/lib/sct/libsctcommon.so ./usr/lib/sct/libhostkernel.so \
    ./usr/lib/sct/libhostcolor.so ./usr/share/man/man1/sct.1.gz \
    ./usr/share/bash-completion/completions/sct ./usr/share/zsh/vendor-completions/_sct \
    ./usr/share/mime/packages/sct.xml ./usr/share/thumbnailers/sct.thumbnailer \
    ./usr/share/sct/sct.magic ./usr/share/doc/sct/copyright ./usr/share/doc/sct/changelog.gz; do
  grep -qx -- "$wanted" <<<"$contents" || fail "$package lacks $wanted"
done
# The private libraries stay out of the system's library path.
if grep -E '^\./usr/lib/[^/]+\.so' <<<"$contents"; then
  fail "$package puts a library straight into /usr/lib"
fi
# A packaged tool is stripped and names no folder of the build.
dpkg-deb --field "$package" Depends | grep -q 'libtiff' || fail "no Depends on libtiff"

if command -v lintian >/dev/null; then
  errors="$(lintian "$package" 2>&1 | grep -v 'root privileges' | grep '^E:' || true)"
  [ -z "$errors" ] || fail "lintian finds errors:"$'\n'"$errors"
else
  echo "check.sh: lintian is not installed; its check is skipped" >&2
fi

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dpkg -x "$package" "$root"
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
echo "check.sh: $(basename "$package") holds what it should and works unpacked"
