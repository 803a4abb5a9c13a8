#!/usr/bin/env bash
# vornu.exe from the unpacked release, in the release test's clean Wine
# prefix (code page 936): `vornu serve` in a console, driven over its named
# pipe by add, list, run, backup, restore and watch, and stopped by Ctrl-C
# (Wine turns SIGINT into the console's Ctrl-C event) through vornu_deinit;
# meanwhile a second service installed in the prefix's service manager,
# started, used and stopped by it, and removed.
set -euo pipefail
root="$1"  # the unpacked release
wine="$2"
work="$3"  # a fresh folder
exe="$root/bin/vornu.exe"
fail() { echo "FAIL: $*" >&2; exit 1; }
# A Unix path as Wine's drive Z: names it.
win() { printf 'Z:%s' "$1" | sed 's|/|\\|g'; }
# The command's text output is in the ANSI code page: read as UTF-8 here.
utf8() { iconv -f GBK -t UTF-8; }
# Waits (up to a minute) until file holds text; the processes under test
# say what they did there, and nothing else tells.
said() {
  local file="$1" text="$2"
  for _ in $(seq 600); do
    [[ -f "$file" ]] && utf8 <"$file" 2>/dev/null | grep -qF -- "$text" && return 0
    sleep 0.1
  done
  echo "--- $file:" >&2
  utf8 <"$file" >&2 || true
  return 1
}

# The prefix's earlier session (its boot, the hosts) ends first: Wine may
# otherwise run a second service manager beside the one that lingers.
wineserver -w

svc="$work/svc"
mkdir -p "$work" "$svc"
vornu() { timeout 120 "$wine" "$exe" "$@" --dir "$(win "$svc")"; }

"$wine" "$exe" serve --dir "$(win "$svc")" >"$work/serve.out" 2>&1 &
serve_pid=$!
said "$work/serve.out" "listening on pipe:" || fail "the console service did not start"

# A cleanup rule on a folder with a Chinese name, given in UTF-8 and reaching
# the module in GBK.
junk="$work/垃圾"
mkdir -p "$junk"
echo old >"$junk/old.log"
echo new >"$junk/new.log"
touch -d '20 days ago' "$junk/old.log"
vornu add clean --path "$(win "$junk")" --ext .log --older-than 7d | utf8 | grep -q "added cleanup rule 1" ||
  fail "add clean"
vornu list | utf8 | grep -qF "$(win "$junk")" || fail "list does not show the rule's path"
vornu list --json | grep -qF '\\垃圾"' || fail "list --json is not UTF-8"

# Not under timeout, which does not hand the Ctrl-C's status on.
"$wine" "$exe" watch --dir "$(win "$svc")" >"$work/watch.out" 2>&1 &
watch_pid=$!
# The watcher is counted once it has subscribed.
for _ in $(seq 600); do
  vornu status --json | grep -q '"watchers":[1-9]' && break
  sleep 0.1
done

vornu run 1 >"$work/run.out" || fail "run 1 exited $?"
[[ ! -e "$junk/old.log" && -e "$junk/new.log" ]] || fail "run 1 did not delete just the old file"
said "$work/watch.out" "$(win "$junk")\\old.log" || fail "watch did not see the deletion"

src="$work/源"
mkdir -p "$src/sub" "$work/archives" "$work/restored"
echo hello >"$src/sub/a.txt"
printf '\0\1\2' >"$src/b.bin"
archive="$work/archives/release.bkp"
vornu backup "$(win "$src")" "$(win "$archive")" >"$work/backup.out" || fail "backup exited $?"
timeout 60 "$wine" "$exe" archive check "$(win "$archive")" >/dev/null || fail "the archive is not whole"
vornu restore "$(win "$archive")" "$(win "$work/restored")" >"$work/restore.out" ||
  fail "restore exited $?"
diff -r "$src" "$work/restored/源" || fail "the restored tree differs"

kill -INT "$watch_pid"
wait "$watch_pid" || fail "watch did not end cleanly on Ctrl-C"

# A second service, from the service manager, beside the console one: its
# own directory, its own pipe.
managed="$work/managed"
mkdir -p "$managed"
managed_vornu() { timeout 120 "$wine" "$exe" "$@" --dir "$(win "$managed")"; }
timeout 60 "$wine" "$exe" service install --name vornu-release --dir "$(win "$managed")" |
  utf8 | grep -q 'service run --name "vornu-release" --dir "' || fail "service install"
# sc asks the manager and returns; the service's log says when it serves.
# The service starts automatically, so the manager may have started it
# already when it started itself (sc then fails: it runs).
timeout 120 "$wine" sc start vornu-release >"$work/sc-start.out" 2>&1 || true
said "$managed/log/service.log" "listening on pipe:" ||
  fail "the managed service did not start: $(utf8 <"$work/sc-start.out")"
managed_vornu add clean --path "$(win "$junk")" --ext .tmp --disabled >/dev/null ||
  fail "add to the managed service"
managed_vornu list | utf8 | grep -q "\.tmp" || fail "the managed service lists no rule"
timeout 120 "$wine" sc stop vornu-release >"$work/sc-stop.out" 2>&1 ||
  fail "the service manager did not stop it: $(utf8 <"$work/sc-stop.out")"
said "$managed/log/service.log" "stopping (service stop)" || fail "no stop through the service's requests"
said "$managed/log/service.log" "stopped" || fail "the managed service did not stop cleanly"
[[ -s "$managed/data/vornu.dat" ]] || fail "the managed service wrote no rule file at its stop"
timeout 60 "$wine" "$exe" service remove --name vornu-release | utf8 | grep -q "removed the service" ||
  fail "service remove"

# Without --dir a client in the service's directory finds it by its pipe.
(cd "$svc" && timeout 60 "$wine" "$exe" status) | utf8 | grep -q "rules: *1 cleanup" ||
  fail "a client in the service's directory did not find it"

kill -INT "$serve_pid"
wait "$serve_pid" || fail "the console service exited $? on Ctrl-C"
said "$work/serve.out" "stopping (Ctrl-C)" || fail "the Ctrl-C was not the stop"
said "$work/serve.out" "stopped" || fail "the console service did not stop cleanly"
[[ -s "$svc/data/vornu.dat" ]] || fail "no rule file after the stop"
echo "vornu.exe served in a console and as a service; add, list, run, backup, restore and watch worked over its pipe"
