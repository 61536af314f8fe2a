# bash completion for hlxpipe: subcommands, their options, and the prefixes
# of the servers that run now (from `hlxpipe list`, which disturbs nothing).
_hlxpipe() {
  local cur prev command i
  COMPREPLY=()
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${COMP_WORDS[i]}" in
      -p|--prefix|-s|--server|-t|--timeout|-d|--data|-c|--count) ((i++)) ;;
      -*) ;;
      *) command="${COMP_WORDS[i]}"; break ;;
    esac
  done
  case "$prev" in
    -p|--prefix)
      COMPREPLY=($(compgen -W "$(hlxpipe list 2>/dev/null | cut -f1)" -- "$cur"))
      return ;;
    -s|--server) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    -d|--data) COMPREPLY=($(compgen -W "@-" -- "$cur") $(compgen -f -P @ -- "${cur#@}")); return ;;
    -t|--timeout|-c|--count) return ;;
  esac
  local options
  case "$command" in
    call|send) options="--prefix --server --timeout --data --no-start --json --verbose --help" ;;
    list) options="--json --help" ;;
    describe) options="--json --timeout --verbose --help" ;;
    monitor) options="--json --count --timeout --verbose --help" ;;
    *) options="--help --version" ;;
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  elif [[ -z "$command" ]]; then
    COMPREPLY=($(compgen -W "call send list describe monitor" -- "$cur"))
  elif [[ "$command" == describe || "$command" == monitor ]]; then
    COMPREPLY=($(compgen -W "$(hlxpipe list 2>/dev/null | cut -f1)" -- "$cur"))
  fi
}
complete -F _hlxpipe hlxpipe
