#!/usr/bin/env bash
# Start-up of `tallowmere --hidden` until both configured windows exist and start-up
# ran (its "started" log line), median of 10 runs, and the resident memory once the
# pages have loaded. Runs itself inside a headless desktop session.
#   bench/desktop_startup.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)"
if [[ -z "${TALLOWMERE_DESKTOP_ROOT:-}" ]]; then
  exec "$here/../tests/support/desktop-session.sh" "$0" "$build"
fi
program="$build/bin/tallowmere"
log="$XDG_STATE_HOME/org.tallowmere.Tallowmere/logs/Tallowmere.log"
times=()
for run in $(seq 10); do
  rm -f "$log"
  start=$(date +%s%N)
  "$program" --hidden >/dev/null 2>&1 &
  pid=$!
  until grep -q "started" "$log" 2>/dev/null; do sleep 0.002; done
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000 )))
  if [[ $run -eq 10 ]]; then
    # The pages load after start-up; give them time before reading the memory.
    sleep 3
    self_kb=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
    children_kb=0
    for child in $(pgrep -P "$pid" || true); do
      kb=$(awk '/VmRSS/ {print $2}' /proc/$child/status 2>/dev/null || echo 0)
      children_kb=$((children_kb + kb))
    done
    children=$(pgrep -P "$pid" | xargs -r ps -o comm= -p | sort | uniq -c | awk '{printf "%s %s; ", $1, $2}')
  fi
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
median=$(( (sorted[4] + sorted[5]) / 2 ))
echo "start-up to both windows created, 10 runs (ms): median $((median / 1000)).$(printf '%03d' $((median % 1000))), min $((sorted[0] / 1000)), max $((sorted[9] / 1000))"
echo "resident memory after start: tallowmere ${self_kb} KiB; its WebKit child processes (${children% }) ${children_kb} KiB"
