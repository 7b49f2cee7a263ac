#!/usr/bin/env bash
# The module DLL's boundary as a Windows host and the system loader see it:
#
# - its export table holds exactly fltInfo @1, fltLoad @2, fltSave @3 and
#   _QUIM_Load@0 @4, by name, and nothing else;
# - it imports only from our two host DLLs and the system's KERNEL32 and C
#   library, and every name it imports from a host DLL is one that DLL
#   exports, so the loader resolves them all;
# - the host DLLs need nothing but the system's DLLs (the GCC, C++ and thread
#   runtimes are linked in);
# - the filter's own object has no initialisers, no thread-local or writable
#   data, and calls nothing but the host, memcpy, memset and
#   WideCharToMultiByte.
#
#   check_exports.sh OBJDUMP MODULE.dll KERNEL.dll COLOR.dll FILTER_OBJECT
set -euo pipefail
objdump="$1"
module="$2"
kernel="$3"
color="$4"
object="$5"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# "ORDINAL NAME" for each named export, ordered by ordinal.
named_exports() {
  "$objdump" -p "$1" | awk '
    /^Export Address Table -- Ordinal Base/ { base = $NF }
    /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
    names && NF == 0 { names = 0 }
    names && match($0, /\+base\[ *[0-9]+\]/) {
      ordinal = substr($0, RSTART + 6, RLENGTH - 7) + 0
      print ordinal, $NF
      next
    }
    names && match($0, /\[ *[0-9]+\]/) {
      print substr($0, RSTART + 1, RLENGTH - 2) + base, $NF
    }' | sort -n
}

# Entries of the export address table, named or not.
export_slots() {
  "$objdump" -p "$1" | awk '
    /^Export Address Table -- Ordinal Base/ { slots = 1; next }
    slots && NF == 0 { slots = 0 }
    slots && /Export RVA|Forwarder RVA/ { count++ }
    END { print count + 0 }'
}

# "DLL NAME" for every import by name.
imports() {
  "$objdump" -p "$1" | awk '
    /DLL Name:/ { dll = $NF; next }
    dll != "" && NF == 0 { dll = "" }
    dll != "" && $1 ~ /^[0-9a-f]+$/ && NF >= 3 { print dll, $3 }'
}

imported_dlls() { imports "$1" | awk '{ print $1 }' | sort -u; }

is_system_dll() {
  case "$(tr '[:upper:]' '[:lower:]' <<<"$1")" in
    kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll) return 0 ;;
  esac
  return 1
}

# --- The module's exports ----------------------------------------------------
expected_exports="1 fltInfo
2 fltLoad
3 fltSave
4 _QUIM_Load@0"
actual_exports="$(named_exports "$module")"
if [ "$actual_exports" != "$expected_exports" ]; then
  fail "the exports of $module are not exactly fltInfo @1, fltLoad @2, fltSave @3, _QUIM_Load@0 @4:"
  sed 's/^/  @/' <<<"$actual_exports"
fi
slots="$(export_slots "$module")"
[ "$slots" -eq 4 ] || fail "$module has $slots export slots, not 4 (an export by ordinal only?)"

# --- The module's imports ----------------------------------------------------
module_dlls="$(imported_dlls "$module")"
while read -r dll; do
  [ -z "$dll" ] && continue
  case "$dll" in
    "$(basename "$kernel")" | "$(basename "$color")") ;;
    *) is_system_dll "$dll" || fail "$module imports from $dll (only the host DLLs, KERNEL32 and the C library are allowed)" ;;
  esac
done <<<"$module_dlls"
grep -qx "$(basename "$kernel")" <<<"$module_dlls" || fail "$module does not import the host kernel"

# Each name the module takes from a host DLL must be in that DLL's exports,
# or the loader refuses the module.
for library in "$kernel" "$color"; do
  exported="$(named_exports "$library" | awk '{ print $2 }')"
  while read -r dll name; do
    [ -z "$name" ] && continue
    [ "$dll" = "$(basename "$library")" ] || continue
    grep -qxF "$name" <<<"$exported" || fail "$module imports $name, which $(basename "$library") does not export"
  done <<<"$(imports "$module")"
done

# --- The host DLLs need only the system -------------------------------------
for library in "$kernel" "$color"; do
  while read -r dll; do
    [ -z "$dll" ] && continue
    [ "$dll" = "$(basename "$kernel")" ] && [ "$library" = "$color" ] && continue
    is_system_dll "$dll" || fail "$(basename "$library") imports from $dll"
  done <<<"$(imported_dlls "$library")"
done

# --- The filter's own object --------------------------------------------------
sections="$("$objdump" -h "$object" | awk 'NF >= 7 && $1 ~ /^[0-9]+$/ { print $2, $3 }')"
while read -r name size; do
  case "$name" in
    .ctors* | .dtors* | .CRT\$X* | .tls*) fail "the filter object has a $name section" ;;
    .data | .bss) [ "$((16#$size))" -eq 0 ] || fail "the filter object has $((16#$size)) bytes of $name" ;;
  esac
done <<<"$sections"
while read -r symbol; do
  [ -z "$symbol" ] && continue
  case "$symbol" in
    __imp__host*@* | __imp__clr*@* | __imp__WideCharToMultiByte@32 | _memcpy | _memset) ;;
    *) fail "the filter object needs $symbol" ;;
  esac
done <<<"$("${objdump%objdump}nm" -u "$object" | awk '{ print $NF }')"

if [ "$failures" -ne 0 ]; then
  echo "$failures problem(s) with $module"
  exit 1
fi
echo "module exports and imports ok: $module"
