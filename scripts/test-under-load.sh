#!/usr/bin/env bash
# The whole suite (scripts/test.sh) several times in a row while a build
# loop keeps every core busy: one flaky test in any run fails it. Every run
# is made, and each failed one names its failed tests.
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

failed=0
for run in $(seq 1 "$runs"); do
  started=$SECONDS
  if scripts/test.sh >"$logs/run-$run.log" 2>&1; then
    echo "run $run of $runs passed in $((SECONDS - started)) s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  else
    failed=$((failed + 1))
    echo "run $run of $runs FAILED after $((SECONDS - started)) s; see $logs/run-$run.log"
    grep -E '^[[:space:]]+[0-9]+ - .*\((Failed|Timeout)\)' "$logs/run-$run.log" || true
  fi
done
((failed == 0)) || { echo "$failed of $runs runs failed"; exit 1; }
echo "$runs runs in a row under load: no failure"
