#!/usr/bin/env bash
# Builds vornu and runs the service in the foreground (Ctrl-C stops it and
# writes the rule file). The service's directory is $VORNU_DIR, or
# ./vornu-service; it holds data/ (rule file, control socket) and log/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
dir="${VORNU_DIR:-$PWD/vornu-service}"
echo "client: $PWD/build/release/bin/vornu --dir $dir status"
exec build/release/bin/vornu serve --dir "$dir"
