#!/usr/bin/env bash
# Builds the group thread tests with ThreadSanitizer in a build directory of their own and runs
# them (CTest label "threads"), and the aligner's sessions, whose tracks run as group members on
# threads of their own. Usage: scripts/tsan.sh [build-dir]   (default: build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build="${1:-build-tsan}"
jobs="${JOBS:-$(nproc)}"
cmake --preset tsan -B "$build" >/dev/null   # CMakePresets.json: Release with ThreadSanitizer
cmake --build "$build" --target plugin_thread_tests aligner_tests --parallel "$jobs"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
cd "$build"
ctest -L threads --output-on-failure
ctest -R '^AlignerSession\.' --output-on-failure
