#!/usr/bin/env bash
# Installs the build into a prefix under a temporary folder, checks the installed
# files, and runs the dictation road against the installed program (only the test's
# own text-target program comes from the build folder).
#
#   tests/e2e/installed.sh BUILD_DIR ARTEFACT_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
artefacts="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
prefix="$(mktemp -d "${TMPDIR:-/tmp}/tallowmere-prefix-XXXXXX")"
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log" >&2; rm -f "$prefix.log"; exit 1; }
rm -f "$prefix.log"
missing=0
for file in bin/tallowmere bin/tallowmere-cli bin/tallowmere-apple-speech bin/tallowmere-apple-llm \
  bin/tallowmere-system-audio share/applications/org.tallowmere.Tallowmere.desktop \
  share/icons/hicolor/32x32/apps/org.tallowmere.Tallowmere.png \
  share/icons/hicolor/128x128/apps/org.tallowmere.Tallowmere.png \
  share/icons/hicolor/256x256/apps/org.tallowmere.Tallowmere.png \
  share/icons/hicolor/scalable/status/org.tallowmere.Tallowmere-tray-idle-symbolic.svg \
  share/icons/hicolor/scalable/status/org.tallowmere.Tallowmere-tray-recording-symbolic.svg \
  share/icons/hicolor/scalable/status/org.tallowmere.Tallowmere-tray-transcribing-symbolic.svg \
  share/tallowmere/sounds/Tink.wav share/tallowmere/sounds/Pop.wav; do
  if [[ ! -s "$prefix/$file" ]]; then echo "not installed: $file" >&2; missing=1; fi
done
((missing == 0)) || exit 1
# Nothing the installed programs load may come from the build folder.
if ldd "$prefix/bin/tallowmere" | grep -F "$build"; then echo "the installed program loads from the build folder" >&2; exit 1; fi

# Not exec: the shell must stay to remove the prefix when the road ends.
"$here/../support/desktop-session.sh" python3 "$here/roads.py" --bin "$prefix/bin" --helpers "$build/bin" \
  --artefacts "$artefacts/installed" dictation
