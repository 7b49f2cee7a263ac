#!/usr/bin/env bash
# The whole cycle on a picture the project draws itself: save it as SCT,
# show what the probe reports, load it back and compare the pixels.
#
#   tools/demo.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build="$1"
out="$2"
sct="$build/bin/sct"
mkdir -p "$out"

echo "Drawing a test picture (gradients and colour bars): $out/testcard.ppm"
"$sct" testcard --width 640 --height 480 "$out/testcard.ppm"

echo "Saving it as SCT through the filter's writer: $out/testcard.sct"
"$sct" convert "$out/testcard.ppm" "$out/testcard.sct"

echo "What the filter's probe reports:"
"$sct" info "$out/testcard.sct"
"$sct" info --json "$out/testcard.sct"

echo "Loading it back through the filter's loader: $out/testcard.png, $out/roundtrip.ppm"
"$sct" convert "$out/testcard.sct" "$out/testcard.png"
"$sct" convert "$out/testcard.sct" "$out/roundtrip.ppm"

if cmp -s "$out/testcard.ppm" "$out/roundtrip.ppm"; then
  echo "The pixels came back equal: $out/testcard.ppm and $out/roundtrip.ppm are identical."
else
  echo "The pixels differ after the round trip." >&2
  exit 1
fi
echo "Files are in $out"
