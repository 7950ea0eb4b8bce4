#!/usr/bin/env bash
# Builds the benchmarks in build-bench (the "bench" preset of CMakePresets.json) and runs them all.
# bench_accuracy also runs the real-material set that bench/make-evaluation-set.sh renders
# (installing its Debian packages first). Extra arguments go to bench_fft (Google Benchmark flags, e.g. --benchmark_filter=8192).
# BRISQUEL_BENCH_JOBS limits the build jobs. Timings are only comparable within one run,
# on an otherwise quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BRISQUEL_BENCH_BUILD:-build-bench}
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --parallel "${BRISQUEL_BENCH_JOBS:-$(nproc)}" --target bench_fft bench_engine bench_accuracy bench_session
echo
echo "== bench_fft =="
"$build/bench/bench_fft" "$@"
echo
echo "== bench_engine =="
"$build/bench/bench_engine"
echo
echo "== bench_accuracy =="
bash bench/make-evaluation-set.sh "$build/evaluation-set"
"$build/bench/bench_accuracy" --set "$build/evaluation-set"
echo
echo "== bench_session =="
"$build/bench/bench_session"

# Time against Time + Spectral on the real-material evaluation set, when it has been rendered.
set_folder=${BRISQUEL_EVALUATION_SET:-build/evaluation-set}
if [ -f "$set_folder/manifest.tsv" ]; then
    cmake --build "$build" --parallel "${BRISQUEL_BENCH_JOBS:-$(nproc)}" --target bench_spectral
    echo
    echo "== bench_spectral =="
    "$build/bench/bench_spectral" --set "$set_folder"
fi

# The moving-source set, when it has been rendered (bash bench/make-moving-set.sh).
moving_folder=${BRISQUEL_MOVING_SET:-build/moving-set}
if [ -f "$moving_folder/manifest.tsv" ]; then
    echo
    echo "== bench_accuracy, moving sources =="
    "$build/bench/bench_accuracy" --set-only --moving "$moving_folder"
fi
