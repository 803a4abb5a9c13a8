#!/usr/bin/env bash
# Moves a rule file and an archive between the Linux and the Windows build of
# the module: each writes in a fresh directory and the other reads it back.
# Usage: both_ways.sh LINUX_TOOL WINDOWS_TOOL WINE
set -euo pipefail
linux_tool="$1" windows_tool="$2" wine="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/from-linux" "$work/from-windows"
win_path() { "$(dirname "$wine")/winepath" -w "$1" 2>/dev/null; }

echo "--- written by the Linux build, read by the Windows build"
"$linux_tool" write "$work/from-linux"
"$wine" "$windows_tool" read "$(win_path "$work/from-linux")"
echo "--- written by the Windows build, read by the Linux build"
"$wine" "$windows_tool" write "$(win_path "$work/from-windows")"
"$linux_tool" read "$work/from-windows"
