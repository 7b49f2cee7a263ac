#!/bin/sh
# Runs a Windows test program under wine for CTest and GoogleTest discovery.
#
#   wine-emulator.sh DEFAULT_PREFIX PROGRAM.exe [ARGUMENTS...]
#
# Uses $WINEPREFIX when set, DEFAULT_PREFIX otherwise. Wine's own debug
# channels stay quiet, and the .NET and HTML engines it would offer to
# install into a new prefix are not wanted.
#
# Wine itself now and then dies of SIGSEGV (status 139) just as a program
# exits while many others start, after the program has done all its work. A
# fault in the program comes back as its Windows exception code instead, so
# a run that ends in 139 is wine's and is repeated once. Its output is held
# back until the run counts, so that a repeated run is not seen twice.
default_prefix="$1"
shift
export WINEPREFIX="${WINEPREFIX:-$default_prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
mkdir -p "$WINEPREFIX" || exit 1

output="$(mktemp)" || exit 1
errors="$(mktemp)" || exit 1
trap 'rm -f "$output" "$errors"' EXIT
trap 'exit 143' TERM INT

attempt=1
while :; do
  status=0
  wine "$@" >"$output" 2>"$errors" || status=$?
  if [ "$status" -ne 139 ] || [ "$attempt" -ge 2 ]; then
    break
  fi
  echo "wine-emulator.sh: wine died of SIGSEGV running $1; running it again" >&2
  attempt=$((attempt + 1))
done
cat "$output"
cat "$errors" >&2
exit "$status"
