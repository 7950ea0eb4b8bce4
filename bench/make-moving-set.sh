#!/usr/bin/env bash
# Makes the moving-source evaluation set (bench_accuracy --moving reads it): installs its Debian
# packages, then renders every case with its truth into FOLDER (default build/moving-set).
# Nothing it writes belongs in the repo. Does nothing when FOLDER already holds a set at least
# as new as the generator and the room simulator.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
folder="${1:-$here/../build/moving-set}"
generator="$here/evaluation/make_moving_cases.py"
# The real-material set's sources (fluidsynth with a General MIDI soundfont, espeak-ng, real
# guitar and drum samples, sox), and Debian's numpy and scipy for the room simulator.
bash "$here/../scripts/setup.sh" fluidsynth fluid-soundfont-gm espeak-ng sox hydrogen-drumkits sonic-pi-samples \
    python3-numpy python3-scipy
if [ -f "$folder/manifest.tsv" ] && [ "$folder/manifest.tsv" -nt "$generator" ] \
    && [ "$folder/manifest.tsv" -nt "$here/evaluation/room.py" ]; then
    exit 0
fi
rm -rf "$folder"
mkdir -p "$folder"
# Debian's python3, with the numpy and scipy the setup step installed; four cases at a time.
/usr/bin/python3 "$generator" --jobs "${BRISQUEL_SET_JOBS:-4}" "$folder"
