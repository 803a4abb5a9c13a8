#!/usr/bin/env bash
# `vornu help` for every command, `vornu --version`, and the man page the
# build wrote from the same help.
#   command_help.sh VORNU MAN_PAGE VERSION
set -euo pipefail
vornu=$1
man_page=$2
version=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
# Hang guards only: a loaded machine may take many seconds to start a process.

[ "$(timeout 120 "$vornu" --version)" = "vornu $version" ] || fail "vornu --version"

# Every command listed by the help of its parent, depth first. In this shell,
# not in a pipe: a help call that fails says so instead of cutting the list.
err=$(mktemp)
trap 'rm -f "$err"' EXIT
all=()
list_commands() {
  local out sub
  out=$(timeout 120 "$vornu" help "$@" </dev/null 2>"$err") ||
    fail "vornu help $* exited $?: $(head -c 2000 "$err")"
  for sub in $(sed -n '/^Subcommands:/,/^$/s/^  \([a-z]\+\) .*/\1/p' <<<"$out"); do
    all+=("${*:+$* }$sub")
    list_commands "$@" "$sub"
  done
}
list_commands
# The commands people rely on must all be there.
for expected in serve status list show "add clean" "add backup" update rm enable disable run \
    backup restore stop pause resume watch help; do
  printf '%s\n' "${all[@]}" | grep -qxF "$expected" || fail "no command '$expected' in the help"
done

for command in "${all[@]}"; do
  read -r -a words <<<"$command"
  help=$(timeout 120 "$vornu" help "${words[@]}") || fail "vornu help $command"
  grep -q "^Usage: vornu $command" <<<"$help" || fail "vornu help $command: $help"
  # The same text as the command's own --help.
  [ "$help" = "$(timeout 120 "$vornu" "${words[@]}" --help)" ] ||
    fail "vornu help $command differs from vornu $command --help"
  grep -qxF ".SS \"vornu ${command//-/\\-}\"" "$man_page" || fail "man page lacks $command"
done
! timeout 120 "$vornu" help no-such-command 2>/dev/null || fail "help of an unknown command"
[ "$(timeout 120 "$vornu" help)" = "$(timeout 120 "$vornu" --help)" ] || fail "vornu help"

# The man page renders without a warning and names the version.
[ "$(head -1 "$man_page")" = ".TH VORNU 1 \"\" \"vornu $version\" \"User Commands\"" ] ||
  fail "man page header: $(head -1 "$man_page")"
for section in "EXIT STATUS" FILES ENVIRONMENT EXAMPLES; do
  grep -qxF ".SH $section" "$man_page" || fail "man page lacks $section"
done
warnings=$(groff -man -Tutf8 -ww -z "$man_page" 2>&1)
[ -z "$warnings" ] || fail "groff: $warnings"
echo "help of ${#all[@]} commands, --version and the man page checked"
