#!/usr/bin/env bash
# Builds vornu and runs the service in the foreground (Ctrl-C stops it and
# writes the rule file). The service's directory is $VORNU_DIR, or
# ./vornu-service; it holds data/ (rule file, control socket) and log/.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what serving needs: no test toolchain, the tests off.
scripts/install-deps.sh scripts/packages-serve.txt
cmake --preset release -DVORNU_BUILD_TESTS=OFF >/dev/null
cmake --build --preset release -j "$(nproc)"
dir="${VORNU_DIR:-$PWD/vornu-service}"
# A line to paste into another terminal as it is, spaces and all.
printf 'client: %q --dir %q status\n' "$PWD/build/release/bin/vornu" "$dir"
exec build/release/bin/vornu serve --dir "$dir"
