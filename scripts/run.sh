#!/usr/bin/env bash
# Installs what is missing and builds everything. With an X11 display (DISPLAY set)
# it then starts the desktop application `tallowmere` (the wizard on first launch, the
# tray icon after). Without one it says so in one line and runs the command-line
# program's main job: it transcribes the sample recording "go forward ten meters" with
# the default engine, prints the text, the stored session and the status.
# With arguments, runs tallowmere-cli with them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
"$here/setup.sh"
"$here/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release
cli="$root/build/bin/tallowmere-cli"
if [ "$#" -gt 0 ]; then exec "$cli" "$@"; fi
if [ -n "${DISPLAY:-}" ]; then exec "$root/build/bin/tallowmere"; fi
echo "The desktop application needs an X11 display (DISPLAY is not set); running the command-line program instead."

# The sample ships as raw 16-bit 16 kHz mono; give it a WAV header.
sample="$root/build/goforward.wav"
python3 - /usr/share/pocketsphinx/test/data/goforward.raw "$sample" <<'PY'
import sys, wave
with open(sys.argv[1], "rb") as raw, wave.open(sys.argv[2], "wb") as out:
    out.setnchannels(1); out.setsampwidth(2); out.setframerate(16000); out.writeframes(raw.read())
PY

echo "== tallowmere-cli transcribe $sample"
errors="$(mktemp)"
trap 'rm -f "$errors"' EXIT
"$cli" transcribe "$sample" 2>"$errors" || { cat "$errors" >&2; exit 1; }
cat "$errors" >&2
session="$(sed -n 's/^saved session: //p' "$errors")"
echo "== the stored session ($session)"
"$cli" export "$session" --format json
echo "== tallowmere-cli status"
"$cli" status
