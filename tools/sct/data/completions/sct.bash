# bash completion for sct: commands, each command's options, their values
# (formats, intents, compressions, line layouts, card models) and files.
# Installed as share/bash-completion/completions/sct.

_sct() {
  local cur prev words cword
  _init_completion || return

  local commands="info convert testcard thumbnail help"
  local formats="sct ct tif tiff png jpg jpeg ppm pgm pnm"
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      --module) ((i++)) ;;
      -*) ;;
      *) command="${words[i]}"; break ;;
    esac
  done

  case "$prev" in
    --module) _filedir so; return ;;
    --to|--format) COMPREPLY=($(compgen -W "$formats" -- "$cur")); return ;;
    --intent)
      COMPREPLY=($(compgen -W "perceptual relative saturation absolute" -- "$cur"))
      return ;;
    --compression) COMPREPLY=($(compgen -W "none deflate zip lzw" -- "$cur")); return ;;
    --layout) COMPREPLY=($(compgen -W "padded unpadded" -- "$cur")); return ;;
    --model) COMPREPLY=($(compgen -W "rgb gray cmyk" -- "$cur")); return ;;
    --cmyk-profile|--rgb-profile|--input-profile|--separate)
      _filedir '@(icc|icm|ICC|ICM)'; return ;;
    --sampling) COMPREPLY=($(compgen -W "444 422 420" -- "$cur")); return ;;
    --background)
      COMPREPLY=($(compgen -W "white black gray red green blue yellow cyan magenta" -- "$cur"))
      return ;;
    --out-dir) _filedir -d; return ;;
    --compression-level) COMPREPLY=($(compgen -W "1 2 3 4 5 6 7 8 9" -- "$cur")); return ;;
    -j|--jobs|--quality|--resolution|--width|--height|--size|--name) return ;;
  esac

  local options
  case "$command" in
    "") options="--module --help --version"
        if [[ "$cur" != -* ]]; then
          COMPREPLY=($(compgen -W "$commands" -- "$cur")); return
        fi ;;
    info) options="--json --lenient --layout --module --help --version" ;;
    convert)
      options="--to --format --out-dir -j --jobs --no-clobber --keep-cmyk --rgb
               --resolution --allow-truncated --name --lenient --layout --quality
               --compression --compression-level --cmyk-profile --rgb-profile
               --input-profile --separate --intent --black-point-compensation
               --gray --background --sampling --ignore-embedded-profile
               --quiet -q --verbose -v
               --module --help --version" ;;
    testcard)
      options="--width --height --model --resolution --format --module --help
               --version" ;;
    thumbnail) options="--size --module --help --version" ;;
    help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    _filedir
  fi
}
complete -F _sct sct
