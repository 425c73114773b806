#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: once in the Release
# build (the one scripts/run.sh builds, so its optimiser's warnings, errors here, are
# seen), once in a Debug build under AddressSanitizer and UndefinedBehaviorSanitizer
# (less the tests labelled pages_only, which run no program of ours); then the
# threaded job tests a third time under ThreadSanitizer. The layer order of
# src/ is checked by the LayerOrder test of the first two runs.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
jobs="${TALLOWMERE_JOBS:-$(nproc)}"  # TALLOWMERE_JOBS caps the parallel jobs on a shared machine
"$here/setup.sh" --with-tests

start=$(date +%s)
"$here/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" --timeout 300

# The benchmarks are built (and their warnings seen) in the first build only.
"$here/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTALLOWMERE_SANITIZE=ON -DTALLOWMERE_BUILD_BENCH=OFF
ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" --timeout 600 -LE '^pages_only$'
# ThreadSanitizer over the core, the job tests and the command layer: jobs, summaries,
# commands on the worker pool and their events cross threads while long-held locks are taken.
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLOWMERE_TSAN=ON \
  -DTALLOWMERE_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-tsan" -j "$jobs" --target test_pipeline test_jobs test_app
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  ctest --test-dir "$root/build-tsan" --output-on-failure -j "$jobs" --timeout 600 \
  -R '^(JobEvents|JobBookkeeping|AppStateSlots|FileJob|CaptureJob|WhisperJob|SummaryJob|TranscriberLoader|Dispatcher|UpdateSettings|AppStatus|Startup)\.'
echo "tests: all three builds passed, in $(( $(date +%s) - start )) s"
