#!/usr/bin/env bash
# The module's boundary as a host sees it: exactly four exported functions,
# no libraries but the C library and our two host libraries, and no
# initialisers or writable data of its own.
#
#   check_module.sh MODULE FILTER_OBJECT SANITIZED
set -euo pipefail
module="$1"
object="$2"
sanitized="$3"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Defined dynamic symbols that a host can look up, with their types.
symbols="$(readelf --dyn-syms -W "$module" |
  awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $4 != "NOTYPE" { sub(/@.*/, "", $8); print $8, $4 }' |
  sort)"
exports="$(cut -d' ' -f1 <<<"$symbols")"
expected="$(printf '%s\n' _QUIM_Load fltInfo fltLoad fltSave | sort)"
if [ "$sanitized" != "ON" ] && [ "$exports" != "$expected" ]; then
  fail "exports are not exactly fltInfo, fltLoad, fltSave, _QUIM_Load:"
  echo "$exports"
fi
for name in $expected; do
  grep -qx "$name FUNC" <<<"$symbols" || fail "$name is not an exported function"
done

# Libraries the module needs.
needed="$(readelf -d -W "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)"
while read -r library; do
  [ -z "$library" ] && continue
  case "$library" in
    libc.so.*|libhostkernel.so|libhostcolor.so) ;;
    libasan.so.*|libubsan.so.*) [ "$sanitized" = "ON" ] || fail "needs $library" ;;
    *) fail "needs $library (only the C library and the host libraries are allowed)" ;;
  esac
done <<<"$needed"
grep -qx libhostkernel.so <<<"$needed" || fail "does not link the host kernel"

# The filter's own object: no static initialisers, no exit handlers, no
# writable data, no C++ runtime.
if [ "$sanitized" != "ON" ]; then
  sections="$(readelf -S -W "$object")"
  for section in .init_array .ctors .fini_array .dtors .tbss .tdata; do
    if grep -q " ${section}\b" <<<"$sections"; then fail "object has $section"; fi
  done
  for section in .data .bss; do
    size="$(awk -v s="$section" '$2 == s { print $6 } $3 == s { print $7 }' <<<"$sections" | head -1)"
    if [ -n "$size" ] && [ "$((16#$size))" -ne 0 ]; then fail "object has $((16#$size)) bytes of $section"; fi
  done
  undefined="$(nm -u -C "$object" | awk '{ print $2 }')"
  while read -r symbol; do
    [ -z "$symbol" ] && continue
    case "$symbol" in
      host*|clr*|memcpy|memset|_GLOBAL_OFFSET_TABLE_|__x86.get_pc_thunk.*|__stack_chk_fail*) ;;
      *) fail "object needs $symbol" ;;
    esac
  done <<<"$undefined"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures problem(s) with $module"
  exit 1
fi
echo "module boundary ok: $module"
