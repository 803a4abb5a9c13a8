#!/usr/bin/env bash
# The whole suite (scripts/test.sh) several times in a row while a build
# loop keeps every core busy: one flaky test in any run fails it.
#   RUNS        runs in a row (default 3)
#   LOAD_JOBS   jobs of the load build (default: every core)
#   VORNU_JOBS  jobs of the suite's own builds and tests (default: every core)
# Each run's output goes to build/under-load/run-N.log.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${RUNS:-3}"
load_jobs="${LOAD_JOBS:-$(nproc)}"
logs=build/under-load
mkdir -p "$logs"

# The load: a release build of the whole tree, cleaned and built again and
# again, in a build directory of its own.
cmake -S . -B build/load -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
setsid bash -c "while :; do cmake --build build/load --clean-first -j $load_jobs >/dev/null 2>&1; done" &
load_pid=$!
trap 'kill -- -"$load_pid" 2>/dev/null || true' EXIT

for run in $(seq 1 "$runs"); do
  started=$SECONDS
  if scripts/test.sh >"$logs/run-$run.log" 2>&1; then
    echo "run $run of $runs passed in $((SECONDS - started)) s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  else
    echo "run $run of $runs FAILED after $((SECONDS - started)) s; see $logs/run-$run.log"
    grep -E '\(Failed\)|\(Timeout\)|\*\*\*Failed|FAILED' "$logs/run-$run.log" | head -20 || true
    exit 1
  fi
done
echo "$runs runs in a row under load: no failure"
