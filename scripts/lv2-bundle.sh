#!/usr/bin/env bash
# Finds the built LV2 bundle and checks that lilv sees Brisquel in it, for scripts that hand the
# bundle to a host (such as the Ardour session test):
#
#   bundle=$(bash scripts/lv2-bundle.sh [path/to/Brisquel.lv2])
#
# Prints the bundle's absolute path. Fails, saying why on stderr, when there is no bundle or
# lilv does not find the plug-in's URI (cmake/Plugin.cmake's BRISQUEL_LV2_URI) in its folder.
# A host then finds it through LV2_PATH="$(dirname "$bundle")".
set -euo pipefail
cd "$(dirname "$0")/.."
uri=urn:dunmoor:brisquel
bundle=$(realpath -m "${1:-build/Brisquel_artefacts/Release/LV2/Brisquel.lv2}")
if [ ! -f "$bundle/manifest.ttl" ] || ! ls "$bundle"/*.so >/dev/null 2>&1; then
    echo "lv2-bundle: no LV2 bundle at $bundle (build it first: bash scripts/test.sh)" >&2
    exit 1
fi
command -v lv2ls >/dev/null || bash scripts/setup.sh >&2
listed=$(LV2_PATH=$(dirname "$bundle") lv2ls)
if [ "$listed" != "$uri" ]; then
    echo "lv2-bundle: lilv finds '${listed:-nothing}' in $(dirname "$bundle"), not $uri" >&2
    exit 1
fi
echo "$bundle"
