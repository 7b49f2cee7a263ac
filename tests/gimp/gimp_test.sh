#!/usr/bin/env bash
# The GIMP plug-in inside the real GIMP, headless, in one run of
# gimp-console: SCT files opened through gimp-file-load by their signature
# (names without .sct too) keep their size, mode, resolution and name
# field, and GIMP's PNG export of them has the pixels `sct convert` gives;
# images made in GIMP (RGB, indexed, gray with alpha over two layers)
# exported as SCT read back right with `sct info` and `sct convert`; and
# the file dialog's preview is scaled; damaged files end in GIMP's error with the library's message, not in a
# crash of the plug-in.
#
#   tests/gimp/gimp_test.sh SCT PLUGIN
set -euo pipefail

sct="${1:?usage: $0 SCT PLUGIN}"
plugin="${2:?usage: $0 SCT PLUGIN}"
gimp="$(command -v gimp-console-2.10 || true)"
if [ -z "$gimp" ]; then
  echo "gimp_test.sh: gimp-console-2.10 is not installed (Debian package gimp); skipped"
  exit 77
fi

work="$(mktemp -d)"
trap "rm -rf \"\$work\"" EXIT; [ -n "${KEEP:-}" ] && trap - EXIT
fail() { echo "gimp_test.sh: $*" >&2; exit 1; }

# A GIMP folder of the test's own, the plug-in in its plug-ins folder and
# the data folders GIMP wants to write present.
home="$work/gimp"
mkdir -p "$home/plug-ins/file-sct" "$home"/{brushes,dynamics,fonts,gradients,palettes,patterns,tool-presets}
cp "$plugin" "$home/plug-ins/file-sct/file-sct"

# What GIMP opens: name, file, width, height, GIMP's base type (0 RGB,
# 1 gray), x and y resolution.
in="$work/in"
mkdir "$in"
"$sct" testcard --width 64 --height 48 --model gray --resolution 300 --format sct "$in/gray-card"
"$sct" testcard --width 50 --height 30 --model rgb --resolution 200x100 "$in/rgb.sct"
"$sct" testcard --width 40 --height 36 --model cmyk --resolution 150 --format sct "$in/cmyk-card"
"$sct" testcard --width 40 --height 36 --model cmyk --resolution 72 "$in/cmyk.ct"
opens=(
  "gray $in/gray-card 64 48 1 300.0 300.0"
  "rgb $in/rgb.sct 50 30 0 200.0 100.0"
  "cmyk $in/cmyk-card 40 36 0 150.0 150.0"
  "cmyk-ct $in/cmyk.ct 40 36 0 72.0 72.0"
)
# Damaged files, without the .sct name: cut short in the data area, and a
# units byte that is neither millimetres nor inches.
head -c 1500 "$in/rgb.sct" >"$in/short"
cp "$in/rgb.sct" "$in/units"
printf '\x02' | dd of="$in/units" bs=1 seek=1024 conv=notrunc status=none
damaged=(short units)

out="$work/out"
mkdir "$out"
script="(define (report . words) (gimp-message (apply string-append \"sct-check:\" words)))
(define (text n) (string-append \" \" (if (string? n) n (number->string n))))
(define (hundredths n) (/ (round (* 100 n)) 100))
(define (comment image)
  (let ((parasite (catch #f (car (gimp-image-get-parasite image \"gimp-comment\")))))
    (if (pair? parasite) (caddr parasite) \"-\")))
(define (open name file)
  (let* ((image (car (gimp-file-load RUN-NONINTERACTIVE file file)))
         (resolution (gimp-image-get-resolution image)))
    (report \"open\" (text name) (text (car (gimp-image-width image)))
            (text (car (gimp-image-height image)))
            (text (car (gimp-image-base-type image)))
            (text (hundredths (car resolution))) (text (hundredths (cadr resolution)))
            (text (comment image)))
    (file-png-save2 RUN-NONINTERACTIVE image (car (gimp-image-get-active-drawable image))
                    (string-append \"$out/\" name \".png\") name 0 9 0 0 0 0 0 0 0)
    (gimp-image-delete image)))
(define (export image name)
  (let ((drawable (car (gimp-image-get-active-drawable image))))
    (gimp-file-save RUN-NONINTERACTIVE image drawable
                    (string-append \"$out/\" name \".sct\") name)
    ; GIMP's PNG export takes one drawable: the visible layers merged in
    ; a copy, transparent pixels keeping their colour.
    (let* ((copy (car (gimp-image-duplicate image)))
           (merged (car (gimp-image-merge-visible-layers copy CLIP-TO-IMAGE))))
      (gimp-layer-resize-to-image-size merged)
      (file-png-save2 RUN-NONINTERACTIVE copy merged
                      (string-append \"$out/\" name \"-gimp.png\") name 0 9 0 0 0 0 0 0 1)
      (gimp-image-delete copy))
    (report \"exported \" name)))
(define (made type layer-type)
  (let* ((image (car (gimp-image-new 41 29 type)))
         (layer (car (gimp-layer-new image 41 29 layer-type \"made\" 100 LAYER-MODE-NORMAL))))
    (gimp-image-insert-layer image layer 0 0)
    (gimp-context-set-foreground '(200 30 90))
    (gimp-drawable-fill layer FILL-FOREGROUND)
    (gimp-image-select-rectangle image CHANNEL-OP-REPLACE 5 4 20 11)
    (gimp-context-set-foreground '(20 180 250))
    (gimp-drawable-edit-fill layer FILL-FOREGROUND)
    (gimp-selection-none image)
    (gimp-image-set-resolution image 240 120)
    image))
"
for entry in "${opens[@]}"; do
  read -r name file _ <<<"$entry"
  script+="(open \"$name\" \"$file\")
"
done
script+="(let ((image (made RGB RGB-IMAGE)))
  (gimp-image-attach-parasite image '(\"gimp-comment\" 1 \"made in GIMP\"))
  (export image \"made-rgb\")
  (gimp-image-convert-indexed image CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE 16 FALSE FALSE \"\")
  (export image \"made-indexed\"))
(let* ((image (made GRAY GRAYA-IMAGE))
       (top (car (gimp-layer-new image 10 8 GRAYA-IMAGE \"top\" 100 LAYER-MODE-NORMAL))))
  (gimp-image-insert-layer image top 0 0)
  (gimp-layer-set-offsets top 30 20)
  (gimp-context-set-foreground '(60 60 60))
  (gimp-drawable-fill top FILL-FOREGROUND)
  (gimp-image-select-rectangle image CHANNEL-OP-REPLACE 0 0 3 2)
  (gimp-drawable-edit-clear (car (gimp-image-get-layer-by-name image \"made\")))
  (gimp-selection-none image)
  (export image \"made-gray\"))
"
script+="(let ((thumb (file-sct-load-thumb \"$in/cmyk-card\" 16)))
  (report \"thumb\" (text (car (gimp-image-width (car thumb))))
          (text (car (gimp-image-height (car thumb)))) (text (cadr thumb)) (text (caddr thumb))))
"
batches=(-b "$script")
for name in "${damaged[@]}"; do
  batches+=(-b "(gimp-message \"sct-check:damaged $name\") (gimp-file-load RUN-NONINTERACTIVE \"$in/$name\" \"$name\")")
done
batches+=(-b "(gimp-quit 0)")

log="$work/gimp.log"
GIMP2_DIRECTORY="$home" timeout 120 "$gimp" -i -d -f --batch-interpreter plug-in-script-fu-eval \
  "${batches[@]}" >"$log" 2>&1 || { cat "$log"; fail "gimp-console failed"; }
if grep -qi 'crashed\|wire' "$log"; then cat "$log"; fail "a plug-in crashed"; fi
reported="$(sed -n 's/^.*sct-check://p' "$log")"

# The opened files: size, mode, resolution and the name field as the
# comment, and the pixels GIMP writes to a PNG those of `sct convert`.
same_pixels() {  # same_pixels WHAT PNG_OR_SCT PNG_OR_SCT
  "$sct" convert -q --format pnm "$2" "$work/a.pnm"
  "$sct" convert -q --format pnm "$3" "$work/b.pnm"
  cmp -s "$work/a.pnm" "$work/b.pnm" || fail "$1: the pixels differ ($2, $3)"
}
for entry in "${opens[@]}"; do
  read -r name file width height base x y <<<"$entry"
  want="open $name $width $height $base $x $y $(basename "$file")"
  grep -qxF -- "$want" <<<"$reported" ||
    { cat "$log"; fail "opening $file: want '$want'"; }
  "$sct" convert -q "$file" "$work/$name-sct.png"
  same_pixels "$name" "$out/$name.png" "$work/$name-sct.png"
done

# The file dialog's preview: scaled to fit, with the full size beside it.
grep -qxF "thumb 16 14 40 36" <<<"$reported" || { cat "$log"; fail "the preview of cmyk-card"; }

# The exports: what sct info says of them, and the pixels of GIMP's own
# PNG of the same image with the colour of transparent pixels kept.
exports=(
  "made-rgb RGB (3 separations) made in GIMP"
  "made-indexed RGB (3 separations) made in GIMP"
  "made-gray gray (1 separation) made-gray.sct"
)
for entry in "${exports[@]}"; do
  read -r name model <<<"$entry"
  grep -qxF "exported $name" <<<"$reported" || { cat "$log"; fail "$name was not exported"; }
  file="$out/$name.sct"
  info="$("$sct" info "$file")"
  grep -qF "41 x 29, " <<<"$info" && grep -qF " 240 x 120 pixels per inch, " <<<"$info" &&
    grep -qF ", ${model% made*}, " <<<"$info" || fail "$name: sct info says $info"
  "$sct" info --json "$file" | grep -qF "\"name\":\"${model#*) }\"" ||
    fail "$name: the name field: $("$sct" info --json "$file")"
  same_pixels "$name" "$file" "$out/$name-gimp.png"
done

# Damaged files: GIMP's error carries the library's message.
for name in "${damaged[@]}"; do
  # What the tool says of the file: its conversion, or where that says no
  # more than that no format takes it, its account of the header.
  message="$("$sct" convert "$in/$name" "$work/damaged.png" 2>&1 || true)"
  if grep -q 'not a picture sct reads' <<<"$message"; then
    message="$("$sct" info "$in/$name" 2>&1 || true)"
  fi
  message="${message#sct: }"
  grep -qF "damaged $name" <<<"$reported" || { cat "$log"; fail "no damaged $name"; }
  grep -qF -- "${message#*: }" "$log" ||
    { cat "$log"; fail "$name: GIMP does not say '$message'"; }
done
echo "gimp_test.sh: GIMP opens, converts and exports SCT through the plug-in"
