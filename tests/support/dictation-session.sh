#!/usr/bin/env bash
# Runs a command inside a headless desktop of its own: an X server (Xvfb, display
# picked by the server itself so parallel runs never collide), a private D-Bus session
# bus, the accessibility bus (answering before the command starts), and fresh HOME and
# XDG folders, so that no two sessions share a settings database. Tests start their
# own sound server. Exits with the command's status; a desktop that does not come up
# is a failure (status 1, with the reason on stderr).
#
#   dictation-session.sh PROGRAM [ARGS...]
#
# TALLOWMERE_KEEP_DESKTOP=1 keeps the session's folder (its path goes to stderr).
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: $0 PROGRAM [ARGUMENT...]" >&2
  exit 2
fi

# Waits up to $2 seconds (scaled by the build's slowness) for the test command $1 to succeed.
wait_for() {
  local slowness="${TALLOWMERE_TEST_SLOWNESS:-1}"
  local deadline=$((SECONDS + $2 * ${slowness%%.*}))
  until eval "$1"; do
    if ((SECONDS >= deadline)); then return 1; fi
    sleep 0.05
  done
}

if [[ "${TALLOWMERE_DICTATION_STAGE:-}" != "inner" ]]; then
  root="$(mktemp -d "${TMPDIR:-/tmp}/tallowmere-dictation-XXXXXX")"
  mkdir -p "$root"/{home,config,state,data,cache,run}
  chmod 700 "$root/run"
  cleanup() {
    if [[ -n "${xvfb_pid:-}" ]]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
    if [[ "${TALLOWMERE_KEEP_DESKTOP:-}" == 1 ]]; then
      echo "dictation session kept in $root" >&2
    else
      rm -rf "$root" 2>/dev/null || { sleep 0.5; rm -rf "$root" 2>/dev/null || true; }
    fi
  }
  trap cleanup EXIT

  # The X server names its display on file descriptor 3 once it accepts clients.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$root/display" 2>"$root/xvfb.log" &
  xvfb_pid=$!
  if ! wait_for "[[ -s '$root/display' ]] || ! kill -0 $xvfb_pid 2>/dev/null" 30 || [[ ! -s "$root/display" ]]; then
    echo "dictation-session: Xvfb did not start" >&2
    cat "$root/xvfb.log" >&2 || true
    exit 1
  fi

  # TMPDIR stays the caller's: the tests make a fresh folder of their own in it, and a
  # deeper one would pass the length of a socket's path (Chromium's singleton socket).
  status=0
  env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY -u AT_SPI_BUS_ADDRESS \
    DISPLAY=":$(tr -d '[:space:]' <"$root/display")" GDK_BACKEND=x11 \
    HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_STATE_HOME="$root/state" \
    XDG_DATA_HOME="$root/data" XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run" \
    TALLOWMERE_DICTATION_ROOT="$root" TALLOWMERE_DICTATION_STAGE=inner \
    dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi

# Inside the session bus. The launcher owns org.a11y.Bus and starts the accessibility bus
# itself; the command starts once that bus gives its address, so no toolkit of the test asks
# for it first and has the session bus start a second launcher beside this one.
root="$TALLOWMERE_DICTATION_ROOT"
unset TALLOWMERE_DICTATION_STAGE
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$root/at-spi.log" 2>&1 &
launcher=$!
stop_launcher() {
  kill "$launcher" 2>/dev/null || true
  wait "$launcher" 2>/dev/null || true
}
trap stop_launcher EXIT
# (Asking the name's owner starts nothing; a call to a name nobody owns yet would.)
bus_answers() {
  [[ "$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
          --method org.freedesktop.DBus.NameHasOwner org.a11y.Bus 2>/dev/null)" == "(true,)" ]] &&
    gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
      --method org.a11y.Bus.GetAddress >/dev/null 2>&1
}
if ! wait_for "bus_answers || ! kill -0 $launcher 2>/dev/null" 30 ||
   ! kill -0 "$launcher" 2>/dev/null; then
  echo "dictation-session: the accessibility bus did not come up (at-spi-bus-launcher $(kill -0 "$launcher" 2>/dev/null && echo "runs but does not answer" || echo "ended"))" >&2
  cat "$root/at-spi.log" >&2 || true
  exit 1
fi

status=0
"$@" || status=$?
exit "$status"
