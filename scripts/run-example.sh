#!/usr/bin/env bash
# Builds the module and runs the example host in a fresh working directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
work="$(mktemp -d)"
build/release/bin/vornu_example_host "$work"
