#!/usr/bin/env bash
# Installs what the Windows cross-build and its Wine test run need (as root,
# or with sudo): the MinGW-w64 i686 compiler with POSIX threads, 32-bit Wine,
# and the zh_CN.UTF-8 locale under which Wine's ANSI code page is 936.
set -euo pipefail
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

# llvm: llvm-dlltool makes the MSVC-style vornu.lib; unzip: the release test.
packages=(g++-mingw-w64-i686-posix wine wine32 locales googletest cmake ninja-build llvm unzip)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# wine32 lives in the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
if ((${#missing[@]})); then
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Without the locale Wine falls back to code page 1252.
if ! locale -a 2>/dev/null | grep -qix 'zh_CN\.utf-\?8'; then
  if ! grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'zh_CN.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  fi
  "${sudo_cmd[@]}" locale-gen zh_CN.UTF-8 >/dev/null
fi
