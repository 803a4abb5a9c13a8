#!/usr/bin/env bash
# The reliability runs beside the main suite: the concurrency tests under
# ThreadSanitizer, then each libFuzzer target for a bounded time from its
# committed seed corpus. FUZZ_SECONDS sets the time per target (default 45).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${VORNU_JOBS:-$(nproc)}"
fuzz_seconds="${FUZZ_SECONDS:-45}"

started=$SECONDS
# ThreadSanitizer: the load, race and remote tests; tests that fork and
# preload a shim run in the other builds.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target reliability_tests tromvel_tests remote_module_tests
ctest --test-dir build/tsan -j "$jobs" --output-on-failure --timeout 600 \
  -R '^(SwapRace|Load|WorkerSlotRace|ReentrantCallback|RemoteHostility|Tromvel|RemoteModule)' -E 'CrashSafety'
echo "tsan run done in $((SECONDS - started)) s"

started=$SECONDS
fuzz_dir=build/fuzz
cmake -S . -B "$fuzz_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -shared-libasan" \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -shared-libasan" \
  -DVORNU_SANITIZE=address,undefined -DVORNU_BUILD_FUZZ=ON -DVORNU_BUILD_TESTS=OFF >/dev/null
cmake --build "$fuzz_dir" -j "$jobs" --target fuzz_restore fuzz_rule_file fuzz_rule_check fuzz_frame
# The libraries are shared, so is the sanitizer runtime; libFuzzer's own
# runtime is linked first into each target.
LD_LIBRARY_PATH="$(dirname "$(clang -print-file-name=libclang_rt.asan-x86_64.so)")"
export LD_LIBRARY_PATH
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:verify_asan_link_order=0
for name in restore rule_file rule_check frame; do
  corpus="$(mktemp -d)"
  cp fuzz/corpus/"$name"/* "$corpus"/
  echo "fuzzing $name for $fuzz_seconds s"
  "$fuzz_dir"/bin/fuzz_"$name" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
  rm -rf "$corpus"
done
echo "fuzz runs done in $((SECONDS - started)) s"
