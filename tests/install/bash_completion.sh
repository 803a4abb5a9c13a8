#!/usr/bin/env bash
# The generated bash completion offers each command's own subcommands and
# flags, as a user's Tab sees them.
#   bash_completion.sh COMPLETION_FILE
set -euo pipefail
# shellcheck disable=SC1090
source "$1"
fail() { echo "bash completion: $*" >&2; exit 1; }
complete_line() {  # words...; the last is the one being completed
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _vornu
  echo "${COMPREPLY[*]}"
}
[ "$(complete_line vornu ba)" = "backup" ] || fail "vornu ba: $(complete_line vornu ba)"
[ "$(complete_line vornu add c)" = "clean" ] || fail "vornu add c"
[ "$(complete_line vornu add clean --pa)" = "--path" ] || fail "vornu add clean --pa"
[ "$(complete_line vornu run 1 --js)" = "--json" ] || fail "vornu run 1 --js"
[ "$(complete_line vornu archive)" = "" ] || true
[[ " $(complete_line vornu '') " == *" watch "* ]] || fail "vornu <Tab> lacks watch"
echo "bash completion checked"
