#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the command-line program.
# Arguments are passed to tallowmere-cli (default: "status").
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
"$here/setup.sh"
"$here/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release
if [ "$#" -eq 0 ]; then set -- status; fi
exec "$root/build/bin/tallowmere-cli" "$@"
