#!/bin/sh
# The cleanup benchmark of issue 3: a manual run of one cleanup rule
# (keep_days 30) over 100,000 files in 1,000 directories, against
# `find DIR -type f -mtime +30 -delete` on identical copies of the tree.
#
# Usage: bench/run_cleanup_bench.sh BUILD_DIR POOL [COPIES]
#   BUILD_DIR  a build with -DVORNU_BUILD_BENCH=ON (bin/vornu_bench_*)
#   POOL       a scratch directory on the file system to measure (created)
#   COPIES     trees to prepare (default 12: one warm-up and five runs each)
#
# It prepares the copies, then runs the two commands in turn with GNU time
# so that each run's wall time and peak memory are printed; any
# whole-process timer can take the two commands below instead.
set -eu
build=$1
pool=$2
copies=${3:-12}
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$pool"
mkdir -p "$pool"
i=0
while [ "$i" -lt "$copies" ]; do
  "$build/bin/vornu_bench_tree" "$pool/copy.$i"
  i=$((i + 1))
done
sync
vornu_cmd="$here/next_copy.sh $pool $build/bin/vornu_bench_cleanup @DIR@ $pool/work"
find_cmd="$here/next_copy.sh $pool find @DIR@ -type f -mtime +30 -delete"
echo "A: $vornu_cmd"
echo "B: $find_cmd"
if [ "${PREPARE_ONLY:-0}" = 1 ]; then exit 0; fi
i=0
while [ "$i" -lt $((copies / 2)) ]; do
  /usr/bin/time -f "vornu wall %e s, max rss %M KiB" $vornu_cmd
  /usr/bin/time -f "find  wall %e s, max rss %M KiB" $find_cmd
  i=$((i + 1))
done
rm -rf "$pool"
