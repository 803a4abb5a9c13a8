#!/bin/sh
# The shell peer of a free-space cleanup: deletes the files below DIR oldest
# first until PERCENT of DIR's file system is free.
# Usage: bench/oldest_first.sh DIR PERCENT
set -eu
dir=$1
percent=$2
set -- $(stat -f -c '%b %a %S' "$dir")
need=$(( $1 / 100 * percent * $3 - $2 * $3 ))
[ "$need" -gt 0 ] || exit 0
find "$dir" -type f -printf '%T@ %s %p\n' | sort -n 2>/dev/null |
  awk -v need="$need" '{ if (got >= need) exit; got += $2; sub(/^[^ ]+ [^ ]+ /, ""); print }' |
  xargs -d '\n' rm -f
