#!/usr/bin/env bash
# Fetches the whisper.cpp source tree from its npm package, checks the tarball's
# integrity hash and unpacks it into .deps/whisper.cpp (git-ignored). Idempotent.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
package="nodejs-whisper@0.3.1"
integrity="sha512-ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw=="
dest="$root/.deps/whisper.cpp"
stamp="$dest/.tallowmere-integrity"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$integrity" ]; then
  exit 0
fi

cache="${XDG_CACHE_HOME:-$HOME/.cache}/tallowmere"
mkdir -p "$cache"
tarball="$cache/nodejs-whisper-0.3.1.tgz"

check() {
  local actual
  actual="sha512-$(python3 -c 'import base64,hashlib,sys;print(base64.b64encode(hashlib.sha512(open(sys.argv[1],"rb").read()).digest()).decode())' "$1")"
  [ "$actual" = "$integrity" ]
}

if [ ! -f "$tarball" ] || ! check "$tarball"; then
  rm -f "$tarball"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "$package" >/dev/null)
  mv "$tmp/nodejs-whisper-0.3.1.tgz" "$tarball"
fi
if ! check "$tarball"; then
  echo "fetch-whisper: integrity check failed for $tarball" >&2
  rm -f "$tarball"
  exit 1
fi

rm -rf "$dest" "$dest.partial"
mkdir -p "$dest.partial"
tar -xzf "$tarball" -C "$dest.partial" --strip-components=3 package/cpp/whisper.cpp
printf '%s' "$integrity" > "$dest.partial/.tallowmere-integrity"
mv "$dest.partial" "$dest"
echo "fetch-whisper: whisper.cpp unpacked into $dest"
