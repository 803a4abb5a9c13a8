#!/usr/bin/env bash
# The Windows build: installs the cross toolchain and Wine, cross-builds the
# 32-bit DLLs and the test suite, and runs it under Wine with the ANSI code
# page 936, including the test that moves a rule file and an archive between
# this build and the Linux one and the test that makes the release archives
# and drives hosts linked against them in a clean prefix of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
jobs="${VORNU_JOBS:-$(nproc)}"

started=$SECONDS
scripts/install-windows-deps.sh
echo "windows dependencies ready in $((SECONDS - started)) s"

# A fresh 32-bit prefix per run; zh_CN.UTF-8 gives Wine code page 936.
WINEPREFIX="$(mktemp -d)/wine"
export WINEPREFIX WINEARCH=win32 WINEDEBUG=-all LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8
# No Mono or Gecko installers on first boot: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$(dirname "$WINEPREFIX")"
}
trap cleanup EXIT
started=$SECONDS
mkdir -p "$WINEPREFIX"
# One server for the whole run, instead of one started per test process.
wineserver -p
timeout 300 wineboot -i >/dev/null 2>&1
echo "wine prefix ready in $((SECONDS - started)) s"

# The Linux half of the portability test.
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs" --target vornu_portability

cmake --preset windows-i686 -DVORNU_LINUX_PORTABILITY_TOOL="$root/build/debug/bin/vornu_portability" >/dev/null
cmake --build --preset windows-i686 -j "$jobs"
started=$SECONDS
ctest --preset windows-i686 -j "$jobs"
echo "windows suite ran under wine in $((SECONDS - started)) s"
