#!/usr/bin/env bash
# What `tallowmere-cli transcribe` costs on top of the speech program it starts: wall
# time of the command on the test recordings next to the speech program's own
# `transcribe` on the same samples (as the command hands them over: 32-bit floats,
# no language), with the session saved and with --no-save.
# Usage: [RUNS=n] bench/cli_transcribe_overhead.sh [BUILD_DIR]   (needs hyperfine, sox,
# pocketsphinx-testdata; runs in a temporary HOME so no real database is touched)
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
cli="$build/bin/tallowmere-cli"
speech="$build/bin/tallowmere-apple-speech"
data=/usr/share/pocketsphinx/test/data
runs="${RUNS:-20}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tallowmere-cli-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_STATE_HOME="$work/home/.state"
mkdir -p "$HOME"

printf '%-10s %8s %-8s %12s %10s %10s %10s\n' sample "audio s" figure "program ms" "cli ms" "no-save ms" "added ms"
for name in goforward numbers; do
  raw="$data/$name.raw"
  sox -t raw -r 16000 -e signed -b 16 -c 1 "$raw" "$work/$name.wav"
  sox -t raw -r 16000 -e signed -b 16 -c 1 "$raw" -t raw -e float -b 32 "$work/$name.f32"
  seconds=$(python3 -c "import os; print(f'{os.path.getsize(\"$raw\") / 32000:.1f}')")
  hyperfine --style none -N --warmup 3 --runs "$runs" --export-json "$work/$name.json" \
    -n program "$speech transcribe $work/$name.f32" \
    -n cli "$cli transcribe $work/$name.wav" \
    -n no-save "$cli transcribe $work/$name.wav --no-save" > /dev/null
  python3 - "$work/$name.json" "$name" "$seconds" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
for figure in ("min", "median"):
    ms = lambda name: results[name][figure] * 1000
    print(f"{sys.argv[2]:<10} {sys.argv[3]:>8} {figure:<8} {ms('program'):>12.1f} {ms('cli'):>10.1f} "
          f"{ms('no-save'):>10.1f} {ms('cli') - ms('program'):>10.1f}")
PY
done
# The command's fixed part alone: start-up, and start-up with the database opened.
hyperfine --style none -N --warmup 3 --runs "$runs" --export-json "$work/fixed.json" \
  -n start-up "$cli --version" -n database "$cli history --limit 0" > /dev/null
python3 - "$work/fixed.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f"{r['command']:<10} min {r['min'] * 1000:.1f} ms, median {r['median'] * 1000:.1f} ms")
PY
echo "($runs runs each; 'added' = cli - program; the database grows by one session per saved run)"
