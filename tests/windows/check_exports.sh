#!/usr/bin/env bash
# The module DLL's boundary as a Windows host and the system loader see it:
#
# - its export table holds exactly fltInfo @1, fltLoad @2, fltSave @3 and
#   _QUIM_Load@0 @4, by name, and nothing else;
# - the image's entry point is the module's own DllMain, not a C runtime's
#   start-up code: there is no TLS directory, no .tls or .CRT section and no
#   writable data;
# - it imports exactly what the filter calls: the host's calls from our two
#   host DLLs, memcpy and memset from msvcrt.dll and WideCharToMultiByte
#   from KERNEL32, and every name it imports from a host DLL is one that DLL
#   exports, so the loader resolves them all;
# - the host DLLs need nothing but the system's DLLs (the GCC, C++ and thread
#   runtimes are linked in);
# - each of the filter's object files has no initialisers, no thread-local
#   or writable data, and calls nothing but the host, memcpy, memset and
#   WideCharToMultiByte.
#
#   check_exports.sh OBJDUMP MODULE.dll KERNEL.dll COLOR.dll FILTER_OBJECT...
#
# An argument may hold several objects with ";" between them, as CMake
# hands a target's object list to a test.
set -euo pipefail
objdump="$1"
module="$2"
kernel="$3"
color="$4"
shift 4
objects=()
for argument in "$@"; do
  IFS=';' read -r -a listed <<<"$argument"
  objects+=("${listed[@]}")
done
nm="${objdump%objdump}nm"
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

# --- The module's entry point and start-up --------------------------------
header="$("$objdump" -p "$module")"
entry="$(awk '$1 == "AddressOfEntryPoint" { print $2 }' <<<"$header")"
image_base="$(awk '$1 == "ImageBase" { print $2 }' <<<"$header")"
dllmain="$("$nm" "$module" | awk '$3 == "_DllMain@12" { print $1 }')"
if [ -z "$dllmain" ]; then
  fail "$module has no symbol _DllMain@12 (stripped?), so its entry point cannot be named"
elif [ "$((16#$dllmain - 16#$image_base))" -ne "$((16#$entry))" ]; then
  fail "the entry point of $module (RVA $entry) is not DllMain (RVA $(printf '%x' $((16#$dllmain - 16#$image_base))))"
fi
tls="$(awk '$1 == "Entry" && $2 == "9" { print $3, $4 }' <<<"$header")"
[ "$tls" = "00000000 00000000" ] || fail "$module has a TLS directory ($tls)"
while read -r name size; do
  case "$name" in
    .tls* | .CRT* | .ctors* | .dtors*) fail "$module has a $name section" ;;
    .data | .bss) [ "$((16#$size))" -eq 0 ] || fail "$module has $((16#$size)) bytes of $name" ;;
  esac
done <<<"$("$objdump" -h "$module" | awk 'NF >= 7 && $1 ~ /^[0-9]+$/ { print $2, $3 }')"

# --- The module's imports ----------------------------------------------------
# "DLL NAME", the DLL in lower case as the loader compares it.
expected_imports="kernel32.dll WideCharToMultiByte
libhostcolor.dll clrConvert@28
libhostcolor.dll clrCreate@16
libhostcolor.dll clrRelease@4
libhostkernel.dll hostAlloc@16
libhostkernel.dll hostClose@4
libhostkernel.dll hostFree@12
libhostkernel.dll hostGetBitmapRow@16
libhostkernel.dll hostInitBitmap@20
libhostkernel.dll hostOpen@12
libhostkernel.dll hostPrepareGrayBitmap@4
libhostkernel.dll hostRead@12
libhostkernel.dll hostRegisterModule@4
libhostkernel.dll hostSeek@16
libhostkernel.dll hostWrite@12
msvcrt.dll memcpy
msvcrt.dll memset"
actual_imports="$(imports "$module" | awk '{ print tolower($1), $2 }' | LC_ALL=C sort)"
if [ "$actual_imports" != "$(LC_ALL=C sort <<<"$expected_imports")" ]; then
  fail "the imports of $module are not exactly the filter's calls:"
  comm -23 <(LC_ALL=C sort <<<"$expected_imports") <(echo "$actual_imports") | sed 's/^/  missing: /'
  comm -13 <(LC_ALL=C sort <<<"$expected_imports") <(echo "$actual_imports") | sed 's/^/  extra:   /'
fi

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

# --- The filter's object files ---------------------------------------------
# What one of them defines for another is the filter's own.
defined="$("$nm" --defined-only "${objects[@]}" | awk 'NF == 3 { print $3 }')"
for object in "${objects[@]}"; do
  what="$(basename "$object")"
  while read -r name size; do
    case "$name" in
      .ctors* | .dtors* | .CRT\$X* | .tls*) fail "$what has a $name section" ;;
      .data | .bss) [ "$((16#$size))" -eq 0 ] || fail "$what has $((16#$size)) bytes of $name" ;;
    esac
  done <<<"$("$objdump" -h "$object" | awk 'NF >= 7 && $1 ~ /^[0-9]+$/ { print $2, $3 }')"
  while read -r symbol; do
    [ -z "$symbol" ] && continue
    case "$symbol" in
      __imp__host*@* | __imp__clr*@* | __imp__WideCharToMultiByte@32 | _memcpy | _memset) ;;
      *) fail "$what needs $symbol" ;;
    esac
  done <<<"$("$nm" -u "$object" | awk '{ print $NF }' | grep -vxF -f <(echo "$defined") || true)"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures problem(s) with $module"
  exit 1
fi
echo "module exports and imports ok: $module"
