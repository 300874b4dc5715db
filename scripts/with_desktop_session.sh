#!/usr/bin/env bash
# Runs CMD... inside a desktop session of its own: an Xvfb display on a free number, a
# private D-Bus session bus, and a throw-away HOME and XDG_RUNTIME_DIR (mode 0700). Everything
# it started is gone when it returns, and it returns the command's exit status.
#   scripts/with_desktop_session.sh CMD [ARGS...]
set -euo pipefail

if (($# == 0)); then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

session=$(mktemp -d /tmp/desktop-session.XXXXXX)
chmod 0700 "$session"
mkdir -m 0700 "$session/home" "$session/runtime"
xvfb_pid=
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$session"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Xvfb picks a free display itself and writes its number once it accepts clients.
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1280x1024x24 -nolisten tcp -noreset \
  >"$session/xvfb.log" 2>&1 &
xvfb_pid=$!
if ! read -r -u "$display_fd" display_number; then
  echo "with_desktop_session: Xvfb did not start:" >&2
  cat "$session/xvfb.log" >&2
  exit 1
fi
exec {display_fd}<&-

export DISPLAY=":$display_number"
export HOME="$session/home"
export XDG_RUNTIME_DIR="$session/runtime"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache"
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
export NO_AT_BRIDGE=1  # no accessibility bus to look for

# dbus-run-session ends its bus daemon when the command returns. The command runs in a
# process group of its own so that whatever it leaves behind is ended with it.
status=0
dbus-run-session -- setsid --wait "$@" || status=$?
exit "$status"
