#!/usr/bin/env bash
# What the desktop program costs while it waits, beside a floor program (bench/desktop_floor.cpp:
# bare GTK + WebKitGTK showing the same pages in related views, a stub for a bridge), both run
# side by side in one headless desktop session:
#   - idle CPU of each whole process tree over IDLE_SECONDS (default 60), reaped children
#     included, with the accessibility bus switched off and on, and the programs started
#     during that span;
#   - idle PSS summed over each tree at the end of the idle span (and right after start-up), and
#     the number of web processes;
#   - from the trigger of a new window (the program: the tray's "Start Capture…", which runs
#     open_capture_window; the floor: an action over the bus) to its first frame and its first
#     frame with content, interleaved, FRAME_RUNS times (default 5);
#   - the dictation's own share beside the recogniser alone, from the dictation test's
#     latency figures (DICTATION_FIGURES=0 leaves them out).
#
#   bench/desktop_idle.sh BUILD_DIR
#
# IDLE_SECONDS, FRAME_RUNS (0: no new windows) and ACCESSIBILITY (off, on or both) shorten a run.
# The floor paints as the program chose to (see its log); FLOOR=bare leaves it WebKit's default.
# BUILD_DIR needs the targets tallowmere, tallowmere-tray-host, desktop_floor and
# first_frame_probe (and test_dictation_desktop for the dictation figures).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)"
if [[ -z "${TALLOWMERE_DESKTOP_ROOT:-}" ]]; then
  "$here/../tests/support/desktop-session.sh" "$0" "$build"
  if [[ "${DICTATION_FIGURES:-1}" != 0 ]]; then
    echo "dictation, 10 runs per engine (release to text in the entry; the recogniser's transcription and save):"
    TALLOWMERE_DICTATION_FIGURES=1 "$here/../tests/support/dictation-session.sh" \
      "$build/bin/test_dictation_desktop" --gtest_filter='*LatencyFigures' 2>&1 |
      awk '/release to text in entry/ {
        print "  " $0
        total = $8; recogniser = $14
        printf "  %s own share (the difference): %.1f ms\n", $1, total - recogniser
      }'
  fi
  exit 0
fi
exec python3 "$here/desktop_idle.py" "$build" "$here/../ui/dist"
