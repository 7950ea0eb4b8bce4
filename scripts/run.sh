#!/usr/bin/env bash
# Sets up the machine, builds and installs the plug-in into ~/.vst3 (and ~/.lv2 on Linux), and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release   # CMakePresets.json: build/, Ninja, Release
cmake --build build --parallel "$(nproc)"
cmake --install build
echo "Installed: $HOME/.vst3/Brisquel.vst3 and $HOME/.lv2/Brisquel.lv2"
if [ -x build/tools/brisquel-align ]; then
    # The demo session, and its picture for the README.
    build/tools/brisquel-align --demo --plot docs/aligner-demo.png "$@"
fi
