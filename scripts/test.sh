#!/usr/bin/env bash
# Sets up the machine, builds everything the tests need and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
cmake --preset release   # CMakePresets.json: build/, Ninja, Release, tests on
cmake --build build --parallel "$jobs"
cd build
ctest --output-on-failure --parallel "$jobs" --timeout 900
