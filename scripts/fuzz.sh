#!/usr/bin/env bash
# Builds the libFuzzer targets (saved states; parameter values and block sequences) with clang (address and undefined-behaviour
# sanitizers, coverage on all code) in a build directory of its own, and runs it.
# Usage: scripts/fuzz.sh [seconds] [build-dir]   (defaults: 30 s, build-fuzz)
# Each runs for the given time from its committed seeds (tests/fuzz/corpus, parameter_seeds); new inputs are kept in the build
# directory. This compiles JUCE a second time, with clang, so CI runs it as a job of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
seconds="${1:-30}"
build="${2:-build-fuzz}"
jobs="${JOBS:-$(nproc)}"
cmake --preset fuzz -B "$build" >/dev/null   # CMakePresets.json: clang, coverage, ASan and UBSan
cmake --build "$build" --target state_fuzzer parameter_fuzzer --parallel "$jobs"
mkdir -p "$build/tests/fuzz/state_corpus" "$build/tests/fuzz/parameter_corpus"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 ${UBSAN_OPTIONS:-}"
export ASAN_OPTIONS="detect_leaks=0 ${ASAN_OPTIONS:-}"
echo "== saved states, $seconds s"
"$build/tests/fuzz/state_fuzzer" -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 \
    -dict=tests/fuzz/state.dict "$build/tests/fuzz/state_corpus" tests/fuzz/corpus
echo "== parameter values and block sequences, $seconds s"
"$build/tests/fuzz/parameter_fuzzer" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    "$build/tests/fuzz/parameter_corpus" tests/fuzz/parameter_seeds
