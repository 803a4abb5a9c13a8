#!/usr/bin/env bash
# Builds everything and runs every test: the debug build, the whole suite
# again under AddressSanitizer with UndefinedBehaviorSanitizer, the 32-bit
# Windows build under Wine, then the concurrency tests under
# ThreadSanitizer and each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs="${VORNU_JOBS:-$(nproc)}"
for preset in debug asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
scripts/test-windows.sh
scripts/test-reliability.sh
