# bash completion for hlxpipe: subcommands, their options, the prefixes of
# the servers that run now (from `hlxpipe list`, which disturbs nothing),
# and the facilities and codes of a running server (from `hlxpipe
# describe`, which starts none and is bounded by its time-out).
#
# Words that come from a server (prefixes, facilities, codes) are matched
# literally and never handed to compgen -W, which would expand them: a
# name such as $(...) stays a name.

# The hlxpipe being completed: the one typed when it can be run, else the
# one on the search path.
_hlxpipe_program() {
  local typed="${COMP_WORDS[0]}"
  if [[ "$typed" == */* && -x "$typed" ]]; then
    printf '%s\n' "$typed"
  else
    printf '%s\n' hlxpipe
  fi
}

# Adds to COMPREPLY each line of standard input that begins with $1.
_hlxpipe_match() {
  local word
  while IFS= read -r word; do
    [[ -n "$word" && "$word" == "$1"* ]] && COMPREPLY+=("$word")
  done
}

_hlxpipe_prefixes() {
  "$(_hlxpipe_program)" list 2>/dev/null | cut -f1
}

# describe prints each facility on a line of its own, then each of its
# codes as "  facility.code  what it does".
_hlxpipe_facilities() {
  "$(_hlxpipe_program)" describe --timeout=1000 --prefix="$1" 2>/dev/null |
    awk '/^[^ ]/ { print $1 }'
}

_hlxpipe_codes() {
  "$(_hlxpipe_program)" describe --timeout=1000 --prefix="$1" 2>/dev/null |
    awk '/^  [^ ]/ { print $1 }'
}

_hlxpipe() {
  local cur prev command="" prefix="" word i
  local -a operands=()
  COMPREPLY=()
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  # bash splits "--opt=value" at "=": the option is then two words back.
  if [[ "$cur" == "=" ]]; then
    cur=""
  elif [[ "$prev" == "=" ]]; then
    prev="${COMP_WORDS[COMP_CWORD-2]}"
  fi
  for ((i = 1; i < COMP_CWORD; i++)); do
    word="${COMP_WORDS[i]}"
    case "$word" in
      -p|--prefix|-s|--server|-t|--timeout|-d|--data|-c|--count)
        [[ "${COMP_WORDS[i+1]}" == "=" ]] && ((i++))
        ((i++))
        if [[ "$word" == -p || "$word" == --prefix ]] && ((i < COMP_CWORD)); then
          prefix="${COMP_WORDS[i]}"
        fi
        ;;
      --) ;;
      -*) ;;
      *)
        if [[ -z "$command" ]]; then command="$word"; else operands+=("$word"); fi
        ;;
    esac
  done
  case "$prev" in
    -p|--prefix) _hlxpipe_match "$cur" < <(_hlxpipe_prefixes); return ;;
    -s|--server) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    -d|--data) COMPREPLY=($(compgen -W "@-" -- "$cur") $(compgen -f -P @ -- "${cur#@}")); return ;;
    -t|--timeout|-c|--count) return ;;
  esac
  local options
  case "$command" in
    call|send) options="--prefix --server --timeout --data --no-start --json --pretty --verbose --help" ;;
    list) options="--json --pretty --help" ;;
    describe) options="--prefix --json --pretty --timeout --verbose --help" ;;
    monitor) options="--prefix --json --pretty --count --timeout --verbose --help" ;;
    *) options="--help --version" ;;
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  case "$command" in
    "") COMPREPLY=($(compgen -W "call send list describe monitor" -- "$cur")) ;;
    call|send)
      ((${#operands[@]} == 0)) && _hlxpipe_match "$cur" < <(_hlxpipe_codes "${prefix:-hlxpipe}")
      ;;
    describe)
      if [[ -n "$prefix" ]]; then
        ((${#operands[@]} == 0)) && _hlxpipe_match "$cur" < <(_hlxpipe_facilities "$prefix")
      elif ((${#operands[@]} == 0)); then
        _hlxpipe_match "$cur" < <(_hlxpipe_prefixes)
      elif ((${#operands[@]} == 1)); then
        _hlxpipe_match "$cur" < <(_hlxpipe_facilities "${operands[0]}")
      fi
      ;;
    monitor)
      [[ -z "$prefix" ]] && ((${#operands[@]} == 0)) && _hlxpipe_match "$cur" < <(_hlxpipe_prefixes)
      ;;
  esac
  return 0
}
complete -F _hlxpipe hlxpipe
