#!/bin/sh
# The sct tool is a program on libsct's public interface: its sources
# include <sct/sct.h> and the system's headers and nothing of the project,
# and the built tool needs libsct.so.1 and system libraries alone, holding
# none of the library's own code.
#
#   tool_boundary.sh TOOL_SOURCES TOOL COMPILER
set -u
sources="$1"
tool="$2"
compiler="$3"
status=0

# A header the compiler finds without any of the project's folders is the
# system's; a quoted include is the project's by definition.
for file in "$sources"/*.c "$sources"/*.cpp "$sources"/*.h; do
  [ -f "$file" ] || continue
  grep -n '^[[:space:]]*#[[:space:]]*include' "$file" | while IFS= read -r line; do
    header=$(printf '%s\n' "$line" | sed -n 's/.*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/\1/p')
    if [ -z "$header" ]; then
      echo "$file: ${line%%:*}: not a public or system header: ${line#*:}"
      echo failed
    elif [ "$header" != "sct/sct.h" ] &&
         ! printf '#include <%s>\n' "$header" |
           "$compiler" -std=c++17 -fsyntax-only -x c++ - 2>/dev/null; then
      echo "$file: ${line%%:*}: <$header> is neither sct/sct.h nor a system header"
      echo failed
    fi
  done
done > boundary.log
if grep -q '^failed$' boundary.log; then
  grep -v '^failed$' boundary.log
  status=1
fi
rm -f boundary.log

# Every library the tool needs beside libsct.so.1 is one the system's loader
# knows; the private ones (the kernel, colour and common libraries) are not.
known=$(/sbin/ldconfig -p 2>/dev/null || ldconfig -p)
for needed in $(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  [ "$needed" = "libsct.so.1" ] && continue
  if ! printf '%s\n' "$known" | grep -q "^[[:space:]]*$needed "; then
    echo "$tool: needs $needed, which is not a system library"
    status=1
  fi
done
if ! readelf -d "$tool" | grep -q '(NEEDED).*\[libsct\.so\.1\]'; then
  echo "$tool: does not need libsct.so.1"
  status=1
fi
# Nor is the library's code linked in statically.
private=$(nm -C --defined-only "$tool" | grep -E ' (sct|clr)::' | head -5)
if [ -n "$private" ]; then
  echo "$tool: holds the library's own code:"
  printf '%s\n' "$private"
  status=1
fi
exit $status
