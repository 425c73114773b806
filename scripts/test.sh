#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: once in an optimised
# build, once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
jobs="$(nproc)"
"$here/setup.sh" --with-tests

start=$(date +%s)
"$here/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" --timeout 300

"$here/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTALLOWMERE_SANITIZE=ON
ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" --timeout 600
echo "tests: both builds passed in $(( $(date +%s) - start )) s"
