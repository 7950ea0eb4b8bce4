#!/usr/bin/env bash
# Builds the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer in its own
# build directory and runs it. Any report fails the run: UBSan halts on its first finding and
# ASan on every error, leaks included. GCC's "undefined" set leaves out float-cast-overflow
# (clang's includes it): a NaN or an out-of-range float converted to an integer, so it is added.
#
#   bash scripts/sanitize.sh [-j JOBS] [-B BUILD_DIR] [ctest arguments...]
#
# JOBS defaults to the number of cores; BUILD_DIR to build-asan. Extra arguments go to ctest,
# e.g. `-L engine` or `-R Group`.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
build=build-asan
while [ $# -gt 0 ]; do
    case "$1" in
        -j) jobs="$2"; shift 2 ;;
        -j*) jobs="${1#-j}"; shift ;;
        -B) build="$2"; shift 2 ;;
        *) break ;;
    esac
done

bash scripts/setup.sh

export CCACHE_BASEDIR="$PWD"
start=$(date +%s)
cmake --preset asan -B "$build" >/dev/null   # CMakePresets.json: RelWithDebInfo, the sanitizers, every test
cmake --build "$build" --parallel "$jobs"
built=$(date +%s)

# The suppression files list the only exceptions: process-lifetime allocations of system
# libraries and a leak of the framework's LV2 hosting, the tests' host (LeakSanitizer), and
# framework code that the compilers define (UBSan).
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$PWD/scripts/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

cd "$build"
status=0
ctest --output-on-failure --parallel "$jobs" --timeout 1800 "$@" || status=$?
done_at=$(date +%s)
echo "sanitize: build $((built - start)) s, tests $((done_at - built)) s with $jobs jobs"
exit $status
