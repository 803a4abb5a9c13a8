#!/usr/bin/env bash
# Gives the Wine prefix of the test run the places the Windows-semantics
# tests need: drive V: and the UNC share \\vornu-test\share, each on a fresh
# folder below dir. As root the share is a 4 MiB tmpfs, for real free-space
# figures. "remove" takes them away again.
set -euo pipefail
action="$1"
dir="$2"
prefix="${WINEPREFIX:-$HOME/.wine}"
drive_link="$prefix/dosdevices/v:"
share_link="$prefix/dosdevices/unc/vornu-test/share"

if mountpoint -q "$dir/share" 2>/dev/null; then umount -l "$dir/share"; fi
rm -rf "$dir" "$drive_link" "$share_link"
[[ "$action" == remove ]] && exit 0

mkdir -p "$dir/drive" "$dir/share" "$(dirname "$share_link")"
if [[ $(id -u) -eq 0 ]]; then
  mount -t tmpfs -o size=4m tmpfs "$dir/share" || true
fi
ln -s "$dir/drive" "$drive_link"
ln -s "$dir/share" "$share_link"
