#!/usr/bin/env bash
# Peak memory of a long transcription: the speech program's own `transcribe` on raw
# samples, and `tallowmere-cli transcribe --no-save` on the same speech as a WAV file
# and on an mp3 (which goes through the speech program's `decode`). The speech is the
# three test recordings one after another with short pauses, repeated to the length.
# Each figure is the peak resident size in MB: "time" is /usr/bin/time -f %M (for the
# command-line program the largest process of the run, its children included); "cli"
# and "program" are the peaks of the command-line program itself and of the largest
# speech program it started, read from /proc while the run goes on.
# Usage: [MINUTES="1 10 60"] [MP3_MINUTES="30"] [RUN="program cli"] bench/speech_memory.sh BUILD_DIR...
# (one row per build and input; needs sox, ffmpeg, pocketsphinx-testdata; runs in a
# temporary HOME so no real settings or database are touched)
set -euo pipefail
minutes="${MINUTES-1 10 60}"
mp3_minutes="${MP3_MINUTES-30}"
run="${RUN:-program cli}"
builds=()
for dir in "${@:-build}"; do builds+=("$(cd "$dir" && pwd)"); done
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/tallowmere-memory-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_STATE_HOME="$work/home/.state"
mkdir -p "$HOME"

# One round of speech (about 100 s) as raw samples, then each length cut from repeats.
python3 - "$work/round.f32" <<'PY'
import struct, sys
data = "/usr/share/pocketsphinx/test/data/"
out = bytearray()
for turn, name in enumerate(["goforward", "numbers", "something"] * 3):
    raw = open(data + name + ".raw", "rb").read()
    values = struct.unpack("<%dh" % (len(raw) // 2), raw[: len(raw) // 2 * 2])
    out += struct.pack("<%df" % len(values), *(v / 32768.0 for v in values))
    out += bytes(4 * (0, 4000, 16000)[turn % 3])
open(sys.argv[1], "wb").write(out)
PY
make_speech() {  # minutes -> $work/speech-N.f32 and .wav
  local n="$1" f32="$work/speech-$1.f32"
  python3 - "$work/round.f32" "$f32" "$n" <<'PY'
import sys
round_bytes = open(sys.argv[1], "rb").read()
want = int(sys.argv[3]) * 60 * 16000 * 4
with open(sys.argv[2], "wb") as out:
    while want > 0:
        piece = round_bytes[:want]
        out.write(piece)
        want -= len(piece)
PY
  sox -D -t raw -r 16000 -e float -b 32 -c 1 "$f32" -e signed -b 16 "$work/speech-$n.wav"
}

# Runs a command under /usr/bin/time and samples the peaks of its processes.
measure() {
  python3 "$here/speech_memory_peaks.py" "$@"
}

printf '%-28s %-22s %8s %8s %8s\n' build input "time MB" "cli MB" "prog MB"
for n in $minutes; do
  make_speech "$n"
  for build in "${builds[@]}"; do
    label="$(basename "$(dirname "$build")")/$(basename "$build")"
    if [[ " $run " == *" program "* ]]; then
      printf '%-28s %-22s %s\n' "$label" "program ${n} min f32" \
        "$(measure "$build/bin/tallowmere-apple-speech" transcribe "$work/speech-$n.f32")"
    fi
    if [[ " $run " == *" cli "* ]]; then
      printf '%-28s %-22s %s\n' "$label" "cli ${n} min wav" \
        "$(measure "$build/bin/tallowmere-cli" transcribe "$work/speech-$n.wav" --engine apple --no-save)"
    fi
  done
  rm -f "$work/speech-$n.f32" "$work/speech-$n.wav"
done
for n in $mp3_minutes; do
  make_speech "$n"
  ffmpeg -hide_banner -loglevel error -nostdin -y -i "$work/speech-$n.wav" -codec:a libmp3lame -b:a 64k \
    "$work/speech-$n.mp3"
  rm -f "$work/speech-$n.f32" "$work/speech-$n.wav"
  for build in "${builds[@]}"; do
    label="$(basename "$(dirname "$build")")/$(basename "$build")"
    printf '%-28s %-22s %s\n' "$label" "cli ${n} min mp3" \
      "$(measure "$build/bin/tallowmere-cli" transcribe "$work/speech-$n.mp3" --engine apple --no-save)"
  done
  rm -f "$work/speech-$n.mp3"
done
