#!/usr/bin/env bash
# Speed of the speech program next to the stock tools on the same input:
#   transcribe: 10 minutes of speech, against pocketsphinx_continuous with the same
#               settings (silence removal off, dither on with a fixed seed);
#   decode:     a 30-minute mp3, against ffmpeg writing the same mono 16 kHz floats.
# Usage: [RUNS=n] bench/speech_benchmark.sh [BUILD_DIR]   (needs ffmpeg, sox, pocketsphinx;
# each figure is the best of RUNS runs, 3 by default)
set -euo pipefail
build="${1:-build}"
program="$build/bin/tallowmere-apple-speech"
model=/usr/share/pocketsphinx/model/en-us
data=/usr/share/pocketsphinx/test/data
runs="${RUNS:-3}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tallowmere-speech-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# 10 minutes of read speech: the test recordings, one after another, repeated.
for f in "$data"/librivox/*.wav; do sox "$f" -t raw -r 16000 -e signed -b 16 -c 1 -; done > "$work/cycle.raw"
cat "$data"/goforward.raw "$data"/numbers.raw "$data"/something.raw >> "$work/cycle.raw"
: > "$work/speech.raw"
while [ "$(stat -c %s "$work/speech.raw")" -lt $((600 * 16000 * 2)) ]; do cat "$work/cycle.raw" >> "$work/speech.raw"; done
head -c $((600 * 16000 * 2)) "$work/speech.raw" > "$work/speech10.raw"
sox -t raw -r 16000 -e signed -b 16 -c 1 "$work/speech10.raw" "$work/speech.wav"
sox -t raw -r 16000 -e signed -b 16 -c 1 "$work/speech10.raw" -t raw -e float -b 32 "$work/speech.f32"
ffmpeg -hide_banner -loglevel error -nostdin -stream_loop 2 -i "$work/speech.wav" -ar 44100 -ac 2 -c:a libmp3lame -b:a 128k "$work/long.mp3"

best() {  # best wall time in seconds of $runs runs of the command
  local best_time=""
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N); "$@" > /dev/null 2>&1; end=$(date +%s.%N)
    best_time=$(python3 -c "t=$end-$start; b='$best_time'; print(min(t, float(b)) if b else t)")
  done
  echo "$best_time"
}

ours=$(best "$program" transcribe "$work/speech.f32" en-US)
theirs=$(best pocketsphinx_continuous -infile "$work/speech.wav" -hmm "$model/en-us" -lm "$model/en-us.lm.bin" \
  -dict "$model/cmudict-en-us.dict" -remove_silence no -dither yes -seed 1 -logfn /dev/null)
ours_decode=$(best "$program" decode "$work/long.mp3")
theirs_decode=$(best ffmpeg -hide_banner -loglevel error -nostdin -i "$work/long.mp3" -ac 1 -ar 16000 -f f32le -)

python3 - "$ours" "$theirs" "$ours_decode" "$theirs_decode" <<'PY'
import sys
ours, theirs, ours_d, theirs_d = map(float, sys.argv[1:])
print(f"transcribe 600 s of speech: ours {ours:.2f} s (RTF {ours/600:.3f}), "
      f"pocketsphinx_continuous {theirs:.2f} s (RTF {theirs/600:.3f}), ratio {ours/theirs:.2f}x")
print(f"decode 1800 s mp3:          ours {ours_d:.2f} s, ffmpeg {theirs_d:.2f} s, ratio {ours_d/theirs_d:.2f}x")
PY
