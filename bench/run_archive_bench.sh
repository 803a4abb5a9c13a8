#!/bin/sh
# The archive benchmark of issue 4, side by side with tar in one run:
# backup of each tree (vornu_bench_archive backup / tar -cf) and restore of
# each archive (vornu_bench_archive restore / tar -xf), RUNS rounds, each
# command with GNU time (wall time and peak memory). Caches are dropped
# before every command when run as root.
#
# Usage: bench/run_archive_bench.sh BUILD_DIR POOL [RUNS]
set -eu
build=$1
pool=$2
runs=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
job=$build/bin/vornu_bench_archive
rm -rf "$pool"
mkdir -p "$pool/work"
python3 "$here/make_archive_trees.py" small "$pool/small"
python3 "$here/make_archive_trees.py" large "$pool/large"
sync

drop() {
  sync
  if [ "$(id -u)" = 0 ]; then echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true; fi
}
timed() {
  label=$1
  shift
  drop
  /usr/bin/time -f "$label wall %e s, user %U s, sys %S s, max rss %M KiB" "$@" >/dev/null
}

r=0
while [ "$r" -lt "$runs" ]; do
  for tree in small large; do
    rm -rf "$pool/out.v" "$pool/out.t" "$pool/$tree.bkp" "$pool/$tree.tar"
    mkdir -p "$pool/out.t"
    timed "$tree backup  vornu" "$job" backup "$pool/$tree" "$pool/$tree.bkp" "$pool/work"
    timed "$tree backup  tar  " tar -cf "$pool/$tree.tar" -C "$pool" "$tree"
    timed "$tree restore vornu" "$job" restore "$pool/$tree.bkp" "$pool/out.v" "$pool/work"
    timed "$tree restore tar  " tar -xf "$pool/$tree.tar" -C "$pool/out.t"
    diff -r "$pool/out.v/$tree" "$pool/out.t/$tree" >/dev/null && echo "$tree: restores agree"
  done
  r=$((r + 1))
done
rm -rf "$pool"
