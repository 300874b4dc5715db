#!/usr/bin/env bash
# The sign-in token at rest, for real. Run inside scripts/with_desktop_session.sh:
#   token_store_test.sh PATH/TO/token_store_probe
# 1. On a session bus where no Secret Service runs or can be started, the token lives in
#    memory for the run, the log says so, and the next run has none.
# 2. With gnome-keyring on the session's bus, a token saved by one run is read by the next,
#    for its own server only, and forgotten when asked.
# Neither writes the token in the clear into any file under the session's folders.
set -euo pipefail
probe=$1

work=$(mktemp -d)
keyring_pid=
cleanup() {
  if [[ -n "$keyring_pid" ]]; then
    kill "$keyring_pid" 2>/dev/null || true
    wait "$keyring_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

token="tok-$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
fail() {
  echo "token store: $*" >&2
  exit 1
}
# The token in no file, the runs' logs included.
nowhere_in_the_clear() {
  local found
  if found=$(grep -rlF -D skip -- "$token" "$HOME" "$XDG_RUNTIME_DIR" "$work" 2>/dev/null); then
    fail "the token is in the clear in: $found"
  fi
}

# 1. A bus of its own, with no services to start.
cat >"$work/bus.conf" <<'XML'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
XML
loaded=$(dbus-run-session --config-file="$work/bus.conf" -- \
  "$probe" load save "$token" load 2>"$work/memory.log")
[[ "$loaded" == $'\n'"$token" ]] || fail "in memory: loaded '$loaded'"
grep -qx "token store: no secret service; the sign-in token is kept in memory for this run" \
  "$work/memory.log" || fail "no log line about memory: $(cat "$work/memory.log")"
loaded=$(dbus-run-session --config-file="$work/bus.conf" -- "$probe" load 2>>"$work/memory.log")
[[ -z "$loaded" ]] || fail "a token outlived its run without a secret service"
nowhere_in_the_clear

# 2. gnome-keyring, its login keyring unlocked with a password of the test's.
gnome-keyring-daemon --foreground --unlock --components=secrets <<<"test-password" \
  >"$work/keyring.log" 2>&1 &
keyring_pid=$!
owned=
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'; then
    owned=1
    break
  fi
  sleep 0.1
done
[[ -n "$owned" ]] || fail "gnome-keyring did not start: $(cat "$work/keyring.log")"

"$probe" save "$token" 2>"$work/keyring-run.log" || fail "save: $(cat "$work/keyring-run.log")"
grep -qx "token store: the sign-in token is kept by the secret service" "$work/keyring-run.log" ||
  fail "the first run did not use the secret service: $(cat "$work/keyring-run.log")"
loaded=$("$probe" load 2>>"$work/keyring-run.log")
[[ "$loaded" == "$token" ]] || fail "the next run loaded '$loaded'"
# Another server has no token, and saving one there leaves the first server's alone.
loaded=$("$probe" server "http://127.0.0.1:8080" load save "other-$token" 2>>"$work/keyring-run.log")
[[ -z "$loaded" ]] || fail "another server loaded '$loaded'"
loaded=$("$probe" load server "http://127.0.0.1:8080" load forget 2>>"$work/keyring-run.log")
[[ "$loaded" == "$token"$'\n'"other-$token" ]] || fail "two servers loaded '$loaded'"
ls "$HOME"/.local/share/keyrings/*.keyring >/dev/null 2>&1 || fail "no keyring file written"
nowhere_in_the_clear
loaded=$("$probe" forget load 2>>"$work/keyring-run.log")
[[ -z "$loaded" ]] || fail "forget left '$loaded'"
loaded=$("$probe" load 2>>"$work/keyring-run.log")
[[ -z "$loaded" ]] || fail "a forgotten token came back in the next run"
nowhere_in_the_clear
echo "token store: kept by gnome-keyring across runs, in memory without a secret service, never in the clear"
