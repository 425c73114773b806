#!/bin/sh
# Runs a command inside a headless desktop: a virtual X screen, a private D-Bus
# session bus and the accessibility bus. Tests start their own sound server.
#   dictation-session.sh PROGRAM [ARGS...]
set -eu
exec xvfb-run -a -s "-screen 0 1920x1080x24" \
  dbus-run-session -- sh -c '/usr/libexec/at-spi-bus-launcher --launch-immediately & launcher=$!
"$@"; status=$?
kill "$launcher" 2>/dev/null || true
exit $status' sh "$@"
