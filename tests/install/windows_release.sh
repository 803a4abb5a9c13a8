#!/usr/bin/env bash
# The Windows release from outside: cpack makes the two archives; they are
# unpacked into a fresh folder; the DLLs are checked (stripped, debug files
# beside them that they name, the PE header's minimum Windows against what
# they import); a host is built against the packaged headers with each
# packaged import library and run beside the DLLs in a clean Wine prefix, and
# a host of tromvel.dll built with each of its import libraries serves and
# calls itself over a pipe.
set -euo pipefail
build="$1"      # the windows-i686 build
host_src="$2"   # tests/install/windows_host
version="$3"
wine="$4"
prefix_tool=i686-w64-mingw32

work="$(mktemp -d)"
export WINEPREFIX="$work/wine" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G ZIP -B "$work/packages" >/dev/null)
release="$work/packages/vornu-$version-win32.zip"
debug="$work/packages/vornu-$version-win32-debug.zip"
[[ -f "$release" && -f "$debug" ]] || fail "no archives in $work/packages"
mkdir "$work/unpacked"
unzip -q "$release" -d "$work/unpacked"
unzip -q "$debug" -d "$work/unpacked"
root="$work/unpacked"
for f in bin/vornu.dll bin/kelpra.dll bin/mirdel.dll bin/pemra.dll bin/tromvel.dll bin/vornu.exe \
         include/vornu.h include/vornu_ext.h lib/libvornu.dll.a lib/vornu.lib lib/vornu.def \
         lib/libtromvel.dll.a lib/tromvel.lib lib/tromvel.def vornu.ini doc/windows.md \
         doc/remote-protocol.md; do
  [[ -f "$root/$f" ]] || fail "$f is not in the release"
done

# Each X.dll and vornu.exe: no debug sections, a debug link to X.debug, which
# holds them.
# Its PE header's minimum Windows is the newest any of its imports needs.
declare -A since=([GetTickCount64]=6.0 [GetFileInformationByHandleEx]=6.0
  [SetFileInformationByHandle]=6.0 [InitializeConditionVariable]=6.0
  [SleepConditionVariableCS]=6.0 [WakeAllConditionVariable]=6.0 [InitializeSRWLock]=6.0
  [AcquireSRWLockExclusive]=6.0 [CreateSymbolicLinkA]=6.0 [GetFinalPathNameByHandleA]=6.0
  [CancelIoEx]=6.0 [GetQueuedCompletionStatusEx]=6.0 [InitOnceExecuteOnce]=6.0
  [GetUserDefaultLocaleName]=6.0 [GetSystemTimePreciseAsFileTime]=6.2 [CreateFile2]=6.2)
for dll in "$root"/bin/*.dll "$root"/bin/vornu.exe; do
  name="$(basename "$dll")"
  headers="$($prefix_tool-objdump -h "$dll")"
  grep -q '\.debug_' <<<"$headers" && fail "$name is not stripped"
  grep -q '\.gnu_debuglink' <<<"$headers" || fail "$name names no debug file"
  [[ -f "$dll.debug" ]] || fail "$name.debug is missing"
  $prefix_tool-objdump -h "$dll.debug" | grep -q '\.debug_info' || fail "$name.debug holds no debug information"
  link="$($prefix_tool-objcopy --dump-section .gnu_debuglink=/dev/stdout "$dll" 2>/dev/null | tr -d '\0' | head -c 64 || true)"
  [[ "$link" == "$name.debug"* ]] || fail "$name links to '$link'"
  info="$($prefix_tool-objdump -p "$dll")"
  need=5.1
  for function in $(sed -n '/The Import Tables/,/The Export Tables/p' <<<"$info" |
                    awk '/^\t[0-9a-f]+\t +[0-9]+  [A-Za-z_]/{print $3}'); do
    v="${since[$function]:-}"
    [[ -n "$v" ]] && [[ "$(printf '%s\n%s\n' "$need" "$v" | sort -V | tail -1)" == "$v" ]] && need="$v"
  done
  os="$(awk '/MajorOSystemVersion/{a=$2} /MinorOSystemVersion/{b=$2} END{print a"."b}' <<<"$info")"
  subsystem="$(awk '/MajorSubsystemVersion/{a=$2} /MinorSubsystemVersion/{b=$2} END{print a"."b}' <<<"$info")"
  [[ "$os" == "$need" && "$subsystem" == "$need" ]] ||
    fail "$name: header says Windows $os (subsystem $subsystem), its imports need $need"
  echo "$name: stripped, $name.debug linked, minimum Windows $os as its imports need"
done

# A host with each import library: MinGW's and the MSVC-style one.
for lib in libvornu.dll.a vornu.lib; do
  exe="$root/bin/host-${lib%%.*}.exe"
  $prefix_tool-gcc-posix -std=c11 -Wall -Werror -I"$root/include" "$host_src/host.c" \
    "$root/lib/$lib" -lversion -o "$exe"
done

# A host of tromvel.dll with each of its import libraries.
for lib in libtromvel.dll.a tromvel.lib; do
  exe="$root/bin/tromvel-host-${lib%%.*}.exe"
  $prefix_tool-gcc-posix -std=c11 -Wall -Werror "$host_src/tromvel_host.c" "$root/lib/$lib" -o "$exe"
done

mkdir -p "$WINEPREFIX"
timeout 300 wineboot -i >/dev/null 2>&1
bin_dir="$(cd "$root/bin" && pwd | sed 's|^|Z:|; s|/|\\|g')"
# Runs a host in a fresh folder whose vornu.ini turns the trace log on.
run_host() {
  local exe="$1" run="$2"
  mkdir "$run"
  printf '[vornu]\nlog=1\n' >"$run/vornu.ini"
  (cd "$run" && timeout 120 "$wine" "$exe" "$bin_dir" "$version") || fail "$(basename "$exe") failed"
}
for exe in "$root"/bin/host-*.exe; do
  run="$work/run-$(basename "$exe" .exe)"
  run_host "$exe" "$run"
  [[ -s "$run/log/vornu.log" ]] || fail "no trace log: mirdel.dll or pemra.dll was not found beside vornu.dll"
done

for exe in "$root"/bin/tromvel-host-*.exe; do
  (cd "$work" && timeout 120 "$wine" "$exe") || fail "$(basename "$exe") failed"
done

# The module shipped alone, with kelpra.dll but without the host libraries:
# it runs with the log switch off and writes no trace log.
mkdir "$work/alone"
cp "$root/bin/vornu.dll" "$root/bin/kelpra.dll" "$root/bin/host-libvornu.exe" "$work/alone/"
run_host "$work/alone/host-libvornu.exe" "$work/run-alone"
[[ ! -e "$work/run-alone/log/vornu.log" ]] || fail "the module alone wrote a trace log"
echo "release archives unpacked, DLLs stripped and linked to their debug files, hosts on both import libraries ran, the module alone too"

# The command from the same release, in the same prefix.
bash "$(dirname "$0")/windows_command.sh" "$root" "$wine" "$work/command"
