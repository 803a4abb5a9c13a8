#!/bin/sh
# Takes the next unused copy of the benchmark tree from POOL (renaming
# copy.N to used.N, so every run gets a fresh tree) and runs the command
# with @DIR@ replaced by that copy. Usage: next_copy.sh POOL COMMAND [ARG ...]
pool=$1
shift
for copy in "$pool"/copy.*; do
  used="$pool/used.${copy##*.}"
  if mv "$copy" "$used" 2>/dev/null; then
    for arg in "$@"; do
      shift
      if [ "$arg" = "@DIR@" ]; then set -- "$@" "$used"; else set -- "$@" "$arg"; fi
    done
    exec "$@"
  fi
done
echo "next_copy.sh: no copy left in $pool" >&2
exit 1
