#!/usr/bin/env bash
# Builds the Debian package from the sources (prefix /usr, as released),
# unpacks it into a throw-away root and checks it there: the files, the
# maintainer scripts, the unit (systemd-analyze verify), then the service
# started by hand as the unit starts it, answering `vornu status`, and
# stopping cleanly on SIGTERM.
#   package.sh SOURCE_DIR PACKAGE_BUILD_DIR
set -euo pipefail
source_dir=$1
build=$2
work=$(mktemp -d)
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then kill -KILL "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
unset VORNU_LIBRARY_DIR VORNU_CONFIG VORNU_TRACE VORNU_DIR LD_LIBRARY_PATH

# The package build of its own, kept between runs so that it is incremental.
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr -DVORNU_BUILD_TESTS=OFF -DVORNU_SANITIZE= >"$work/configure.log" ||
  { cat "$work/configure.log" >&2; fail "configure"; }
cmake --build "$build" >"$work/build.log" || { tail -40 "$work/build.log" >&2; fail "build"; }
rm -f "$build"/vornu_*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
debs=("$build"/vornu_*_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single vornu_VERSION_ARCH.deb"
deb=${debs[0]}

# Control data: dependencies found by dpkg-shlibdeps, the scripts, the conffile.
dpkg-deb -f "$deb" Package | grep -qx vornu || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for need in adduser libc6 libinih1 libstdc++6; do
  grep -q "\b$need\b" <<<"$depends" || fail "Depends lacks $need: $depends"
done
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
grep -qx /etc/vornu/vornu.ini "$work/control/conffiles" || fail "vornu.ini is no conffile"

# Files, unpacked into the throw-away root.
root=$work/root
dpkg-deb -x "$deb" "$root"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
lib=usr/lib/$multiarch
for file in usr/bin/vornu usr/include/vornu.h usr/include/vornu_ext.h "$lib/libvornu.so.0" "$lib/libvornu.so" \
    "$lib/vornu/libkelpra.so.0" "$lib/vornu/libmirdel.so" "$lib/vornu/libpemra.so" \
    "$lib/vornu/libtromvel.so" "$lib/cmake/vornu/vornuConfig.cmake" "$lib/pkgconfig/vornu.pc" \
    usr/lib/systemd/system/vornu.service etc/vornu/vornu.ini usr/share/man/man1/vornu.1 \
    usr/share/bash-completion/completions/vornu; do
  [ -e "$root/$file" ] || fail "not in the package: /$file"
done
grep -qx 'prefix=/usr' "$root/$lib/pkgconfig/vornu.pc" || fail "vornu.pc prefix"
unit=$root/usr/lib/systemd/system/vornu.service

# The unit as systemd reads it; its command looked up in the unpacked root.
mkdir "$work/verify"
sed "s|/usr/bin/vornu|$root/usr/bin/vornu|g" "$unit" >"$work/verify/vornu.service"
systemd-analyze verify --man=no "$work/verify/vornu.service" >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze warns"; }
for line in 'Restart=on-failure' 'KillSignal=SIGTERM' 'WorkingDirectory=/var/lib/vornu' \
    'Environment=VORNU_CONFIG=/etc/vornu/vornu.ini' \
    'Environment=VORNU_TRACE=/var/log/vornu/vornu.log' \
    'ExecStart=/usr/bin/vornu serve --dir /var/lib/vornu --socket-group vornu'; do
  grep -qxF "$line" "$unit" || fail "unit lacks: $line"
done

# The service started by hand (systemd may not be PID 1 here): the unit's own
# lines, with paths moved into the root and a group of ours for vornu.
if [ "$(id -u)" = 0 ]; then group=4242; else group=$(id -g); fi
chmod 0755 "$work" "$root"
rewrite() {
  sed -e "s|/usr/bin/vornu|$root/usr/bin/vornu|g" -e "s|/var/|$root/var/|g" \
    -e "s|/etc/vornu|$root/etc/vornu|g" -e "s|-o root ||" -e "s|-g vornu|-g $group|" \
    -e "s|--socket-group vornu|--socket-group $group|"
}
value() { sed -n "s/^$1=//p" "$unit" | rewrite; }
while read -r command; do
  eval "$command" || fail "ExecStartPre: $command"
done < <(value ExecStartPre)
environment=()
while read -r assignment; do environment+=("$assignment"); done < <(value Environment)
state=$(value WorkingDirectory)
log_dir=$(dirname "$(sed -n 's/^VORNU_TRACE=//p' <<<"$(printf '%s\n' "${environment[@]}")")")
[ "$(stat -c %a:%g "$state/data")" = "750:$group" ] || fail "data/ is not 0750 to the group"
(cd "$state" && umask 0027 && exec env "${environment[@]}" $(value ExecStart) \
  >"$work/service.out" 2>&1) &
service_pid=$!
socket=$state/data/vornu.sock
for _ in $(seq 100); do
  [ -S "$socket" ] && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.out" >&2; fail "service ended"; }
  sleep 0.1
done
[ -S "$socket" ] || fail "no socket at $socket"
[ "$(stat -c %a:%g "$socket")" = "660:$group" ] || fail "socket is $(stat -c %a:%g "$socket")"
vornu=$root/usr/bin/vornu
timeout 10 "$vornu" status --dir "$state" --json >"$work/status.json" ||
  fail "vornu status did not answer"
grep -q '"scheduler"' "$work/status.json" || fail "status: $(cat "$work/status.json")"
mkdir "$work/logs"
timeout 10 "$vornu" add clean --dir "$state" --path "$work/logs" --ext .log --older-than 7d \
  --every 1h >/dev/null || fail "vornu add clean"

# Root can try the group rule with the real command: a member gets in, an
# outsider does not.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  as() { setpriv --reuid=65534 --regid="$1" --clear-groups timeout 10 "$vornu" status --dir "$state"; }
  as "$group" >/dev/null 2>&1 || fail "a member of the socket group was refused"
  as 4343 >/dev/null 2>&1 && fail "a user outside the socket group got in"
fi

# SIGTERM: a clean stop that writes the rule file and takes the socket away.
kill -TERM "$service_pid"
status=0
for _ in $(seq 100); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
wait "$service_pid" || status=$?
service_pid=
[ "$status" = 0 ] || { cat "$work/service.out" >&2; fail "service exit $status after SIGTERM"; }
grep -q 'stopping (SIGTERM)' "$work/service.out" || fail "no clean stop"
[ ! -e "$socket" ] || fail "socket left behind"
[ -s "$state/data/vornu.dat" ] || fail "the rule was not kept in $state/data"
[ -d "$log_dir" ] || fail "no log folder $log_dir"
echo "package $(basename "$deb"): files, unit and service checked in $root"
