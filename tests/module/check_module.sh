#!/usr/bin/env bash
# The module's boundary as a host and the dynamic loader see it: exactly four
# exported functions, no libraries but the C library and our two host
# libraries, and nothing that runs when the module is loaded or unloaded.
#
# - the linked module has no .init or .fini code, no constructor or
#   destructor tables, no DT_INIT/DT_FINI tags, no thread-local storage and
#   no writable data, and asks the loader for nothing but the host's calls,
#   memcpy and memset;
# - each of the filter's object files has no static initialisers, no exit
#   handlers, no writable data and needs no C++ runtime.
#
# A sanitizer's instrumentation brings its own constructor, data and calls;
# in such a build (SANITIZED is ON) only the exports and libraries are held.
#
#   check_module.sh MODULE SANITIZED FILTER_OBJECT...
#
# An argument may hold several objects with ";" between them, as CMake
# hands a target's object list to a test.
set -euo pipefail
module="$1"
sanitized="$2"
shift 2
objects=()
for argument in "$@"; do
  IFS=';' read -r -a listed <<<"$argument"
  objects+=("${listed[@]}")
done
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# "NAME SIZE" for each section, the size in hex as readelf prints it.
section_sizes() {
  readelf -S -W "$1" | sed -n 's/^ *\[ *[0-9]*\] *//p' | awk 'NF >= 6 { print $1, $5 }'
}

# Sections that hold code or tables run at load or unload time, or
# thread-local storage.
startup_sections=".init .fini .init_array .fini_array .preinit_array .ctors .dtors .tdata .tbss"

# check_sections FILE WHAT: none of the start-up sections, no bytes of
# writable data.
check_sections() {
  local file="$1" what="$2" name size
  while read -r name size; do
    [ -z "$name" ] && continue
    for section in $startup_sections; do
      if [ "$name" = "$section" ]; then fail "$what has a $name section"; fi
    done
    case "$name" in
      .data | .bss)
        [ "$((16#$size))" -eq 0 ] || fail "$what has $((16#$size)) bytes of $name"
        ;;
    esac
  done <<<"$(section_sizes "$file")"
}

# --- Exports -----------------------------------------------------------------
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

# --- Where the loader looks for them -----------------------------------------
# Beside the module only: an empty entry in the run path is the current
# folder, where anyone may have put a library of the same name.
runpath="$(readelf -d -W "$module" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')"
[ -z "$runpath" ] || case ":$runpath:" in
  *::*) fail "the run path \"$runpath\" has an empty entry (the current folder)" ;;
esac

# --- Libraries the module needs ----------------------------------------------
needed="$(readelf -d -W "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)"
while read -r library; do
  [ -z "$library" ] && continue
  case "$library" in
    libc.so.*|libhostkernel.so|libhostcolor.so) ;;
    libasan.so.*|libubsan.so.*|libtsan.so.*) [ "$sanitized" = "ON" ] || fail "needs $library" ;;
    *) fail "needs $library (only the C library and the host libraries are allowed)" ;;
  esac
done <<<"$needed"
grep -qx libhostkernel.so <<<"$needed" || fail "does not link the host kernel"

if [ "$sanitized" != "ON" ]; then
  # --- The linked module: nothing runs on load or unload ---------------------
  check_sections "$module" "the module"
  tags="$(readelf -d -W "$module" | sed -n 's/^ *0x[0-9a-f]* *(\([A-Z_]*\)).*/\1/p')"
  for tag in INIT FINI INIT_ARRAY FINI_ARRAY PREINIT_ARRAY; do
    if grep -qx "$tag" <<<"$tags"; then fail "the module has a DT_$tag tag"; fi
  done
  if readelf -l -W "$module" | awk '$1 == "TLS"' | grep -q .; then
    fail "the module has a thread-local storage segment"
  fi
  # Every symbol the loader must find elsewhere, weak ones included (the
  # start-up files ask for __cxa_finalize, __gmon_start__ and the
  # transactional-memory hooks).
  imports="$(readelf --dyn-syms -W "$module" |
    awk '$7 == "UND" && $8 != "" { sub(/@.*/, "", $8); print $8 }' | sort -u)"
  while read -r symbol; do
    [ -z "$symbol" ] && continue
    case "$symbol" in
      host*|clr*|memcpy|memset|__stack_chk_fail) ;;
      *) fail "the module asks the loader for $symbol" ;;
    esac
  done <<<"$imports"

  # --- The filter's object files ---------------------------------------------
  # What one of them defines for another is the filter's own.
  defined="$(nm --defined-only "${objects[@]}" | awk 'NF == 3 { print $3 }')"
  for object in "${objects[@]}"; do
    what="$(basename "$object")"
    check_sections "$object" "$what"
    undefined="$(nm -u "$object" | awk '{ print $2 }' |
      grep -vxF -f <(echo "$defined") | c++filt || true)"
    while read -r symbol; do
      [ -z "$symbol" ] && continue
      case "$symbol" in
        host*|clr*|memcpy|memset|_GLOBAL_OFFSET_TABLE_|__x86.get_pc_thunk.*|__stack_chk_fail*) ;;
        *) fail "$what needs $symbol" ;;
      esac
    done <<<"$undefined"
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures problem(s) with $module"
  exit 1
fi
echo "module boundary ok: $module"
