#!/usr/bin/env bash
# The whole cycle on pictures the project draws itself: save them as SCT in
# each colour model, show what the probe reports, load them back and compare.
#
#   tools/demo.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build="$1"
out="$2"
sct="$build/bin/sct"
mkdir -p "$out"

echo "Drawing a test picture at 300 pixels per inch (gradients and colour bars): $out/testcard.png"
"$sct" testcard --width 640 --height 480 --resolution 300 "$out/testcard.png"
"$sct" testcard --width 640 --height 480 "$out/testcard.ppm"

echo "Saving it as SCT through the filter's writer: $out/testcard.sct"
"$sct" convert --verbose "$out/testcard.png" "$out/testcard.sct"

echo "A gray card and a CMYK card (a separated TIFF of inks) as SCT: $out/gray.sct, $out/cmyk.sct"
"$sct" testcard --model gray "$out/gray.pgm"
"$sct" convert --verbose --resolution 300 "$out/gray.pgm" "$out/gray.sct"
"$sct" testcard --model cmyk --resolution 300 "$out/cmyk.tif"
"$sct" convert --verbose "$out/cmyk.tif" "$out/cmyk.sct"

echo "What the filter's probe reports:"
"$sct" info "$out/testcard.sct" "$out/gray.sct" "$out/cmyk.sct"
"$sct" info --json "$out/cmyk.sct"

echo "Loading them back through the filter's loader: $out/roundtrip.ppm, $out/gray-back.pgm, $out/cmyk-back.tif"
"$sct" convert "$out/testcard.sct" "$out/roundtrip.ppm"
"$sct" convert "$out/gray.sct" "$out/gray-back.pgm"
"$sct" convert --keep-cmyk "$out/cmyk.sct" "$out/cmyk-back.tif"
"$sct" convert "$out/cmyk-back.tif" "$out/cmyk-again.sct"

# A press separation: the RGB card into CMYK inks through ghostscript's
# CMYK profile (Debian's libgs-common), as an SCT file for the press.
press=/usr/share/color/icc/ghostscript/default_cmyk.icc
if [ -r "$press" ]; then
  echo "Separating the RGB card into CMYK through $press: $out/separated.sct"
  "$sct" convert --verbose --separate "$press" --intent relative \
    --black-point-compensation "$out/testcard.png" "$out/separated.sct"
  "$sct" info "$out/separated.sct"
else
  echo "No CMYK profile at $press (Debian: libgs-common); the separation is left out."
fi

same() {
  if cmp -s "$1" "$2"; then
    echo "  $3"
  else
    echo "The pictures differ after the round trip: $1 and $2." >&2
    exit 1
  fi
}
same "$out/testcard.ppm" "$out/roundtrip.ppm" "RGB: testcard.ppm and roundtrip.ppm are identical."
same "$out/gray.pgm" "$out/gray-back.pgm" "Gray: gray.pgm and gray-back.pgm are identical."
# The header's first 80 bytes hold each file's own name; the rest is the same.
same <(tail -c +81 "$out/cmyk.sct") <(tail -c +81 "$out/cmyk-again.sct") \
  "CMYK: cmyk.sct and cmyk-again.sct (by way of a TIFF) hold the same inks."
echo "Files are in $out"
