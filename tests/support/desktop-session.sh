#!/usr/bin/env bash
# Runs one command inside a headless desktop of its own: an X server (Xvfb,
# 1920x1080x24, display picked by the server itself so parallel runs never collide),
# a private D-Bus session bus, the accessibility bus, a private PulseAudio server with
# a null sink for the microphone and one for the system output, and fresh HOME and XDG
# folders. The microphone is a virtual source over its sink's monitor, as a real one
# is a source of its own (monitors are not microphones). Exits with the command's status.
#
#   tests/support/desktop-session.sh COMMAND [ARGUMENT...]
#
# TALLOWMERE_KEEP_DESKTOP=1 keeps the session's folder (its path goes to stderr).
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: $0 COMMAND [ARGUMENT...]" >&2
  exit 2
fi

# Waits up to $2 seconds for the test command $1 to succeed.
wait_for() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    if ((SECONDS >= deadline)); then return 1; fi
    sleep 0.05
  done
}

if [[ "${TALLOWMERE_DESKTOP_STAGE:-}" != "inner" ]]; then
  # Sanitizer builds: what GTK and WebKit keep until exit is not ours to report.
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan-desktop.supp:print_suppressions=0"
  base="${TMPDIR:-/tmp}"
  root="$(mktemp -d "$base/tallowmere-desktop-XXXXXX")"
  mkdir -p "$root"/{home,config,state,data,cache,tmp,run,pulse}
  chmod 700 "$root/run"
  cleanup() {
    if [[ -n "${xvfb_pid:-}" ]]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
    if [[ "${TALLOWMERE_KEEP_DESKTOP:-}" == 1 ]]; then
      echo "desktop session kept in $root" >&2
    else
      # A web process of the test may still be on its way out.
      rm -rf "$root" 2>/dev/null || { sleep 0.5; rm -rf "$root" 2>/dev/null || true; }
    fi
  }
  trap cleanup EXIT

  # The X server names its display on file descriptor 3 once it accepts clients.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$root/display" 2>"$root/xvfb.log" &
  xvfb_pid=$!
  if ! wait_for "[[ -s '$root/display' ]] || ! kill -0 $xvfb_pid 2>/dev/null" 30 || [[ ! -s "$root/display" ]]; then
    echo "desktop-session: Xvfb did not start" >&2
    cat "$root/xvfb.log" >&2 || true
    exit 1
  fi
  display=":$(tr -d '[:space:]' <"$root/display")"

  status=0
  env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY \
    DISPLAY="$display" GDK_BACKEND=x11 MESA_SHADER_CACHE_DISABLE=true \
    HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_STATE_HOME="$root/state" \
    XDG_DATA_HOME="$root/data" XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run" \
    TMPDIR="$root/tmp" TALLOWMERE_DESKTOP_ROOT="$root" TALLOWMERE_DESKTOP_STAGE=inner \
    dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi

# Inside the session bus.
root="$TALLOWMERE_DESKTOP_ROOT"
unset TALLOWMERE_DESKTOP_STAGE
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$root/at-spi.log" 2>&1 &
atspi_pid=$!

cat >"$root/pulse/pa.pa" <<PA
load-module module-null-sink sink_name=virtmic_sink sink_properties=device.description=VirtMicSink rate=16000 channels=1
load-module module-null-sink sink_name=system_sink sink_properties=device.description=SystemOutput
load-module module-native-protocol-unix auth-anonymous=1 socket=$root/pulse/native
load-module module-remap-source master=virtmic_sink.monitor source_name=virtmic source_properties=device.description=VirtualMicrophone
set-default-sink system_sink
set-default-source virtmic
PA
pulseaudio -n -F "$root/pulse/pa.pa" --exit-idle-time=-1 --daemonize=no \
  --log-target="file:$root/pulse/pa.log" >/dev/null 2>&1 &
pulse_pid=$!
stop_services() {
  kill "$pulse_pid" "$atspi_pid" 2>/dev/null || true
  wait "$pulse_pid" "$atspi_pid" 2>/dev/null || true
}
trap stop_services EXIT
if ! wait_for "[[ -S '$root/pulse/native' ]]" 30; then
  echo "desktop-session: PulseAudio did not start" >&2
  cat "$root/pulse/pa.log" >&2 || true
  exit 1
fi
export PULSE_SERVER="unix:$root/pulse/native"

status=0
"$@" || status=$?
exit "$status"
