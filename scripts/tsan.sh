#!/usr/bin/env bash
# Builds the group thread tests with ThreadSanitizer in a build directory of their own and runs
# them (CTest label "threads"), and the aligner's sessions, whose tracks run as group members on
# threads of their own. Usage: scripts/tsan.sh [build-dir]   (default: build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build="${1:-build-tsan}"
jobs="${JOBS:-$(nproc)}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRISQUEL_SANITIZE=thread \
      -DBRISQUEL_TOOLS=ON -DBRISQUEL_BENCH=OFF >/dev/null
cmake --build "$build" --target plugin_thread_tests aligner_tests --parallel "$jobs"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
cd "$build"
ctest -L threads --output-on-failure
ctest -R '^AlignerSession\.' --output-on-failure
