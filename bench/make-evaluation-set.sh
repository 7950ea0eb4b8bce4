#!/usr/bin/env bash
# Makes the real-material evaluation set of the estimator (bench_accuracy --set reads it):
# installs its Debian packages, then renders every case with its truth into FOLDER
# (default build/evaluation-set). Nothing it writes belongs in the repo.
# Does nothing when FOLDER already holds a set at least as new as the generator.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
folder="${1:-$here/../build/evaluation-set}"
generator="$here/evaluation/make_cases.py"
# Instruments rendered from MIDI by fluidsynth with a General MIDI soundfont, speech from
# espeak-ng, real drum and guitar samples, sox to decode and resample them, and Debian's
# numpy and scipy for the generator.
bash "$here/../scripts/setup.sh" fluidsynth fluid-soundfont-gm espeak-ng sox hydrogen-drumkits sonic-pi-samples \
    python3-numpy python3-scipy
if [ -f "$folder/manifest.tsv" ] && [ "$folder/manifest.tsv" -nt "$generator" ] && [ "$folder/manifest.tsv" -nt "$here/evaluation/room.py" ]; then
    exit 0
fi
rm -rf "$folder"
mkdir -p "$folder"
# Debian's python3, with the numpy and scipy the setup step installed.
/usr/bin/python3 "$generator" "$folder"
