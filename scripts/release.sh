#!/usr/bin/env bash
# Makes every release artefact of this version into one folder:
#
#   bash scripts/release.sh [FOLDER]        # default: dist/
#
#   brisquel_<version>_amd64.deb                the Debian package: VST3, LV2, brisquel-align
#   Brisquel-<version>-windows-x64-setup.exe    the Windows installer (/S for a silent install)
#   Brisquel-<version>-vst3-linux-x64.zip       each bundle alone, for copying by hand
#   Brisquel-<version>-lv2-linux-x64.zip
#   Brisquel-<version>-vst3-windows-x64.zip
#   SHA256SUMS
#
# Builds what is missing first (build/ with the release preset, build-win/ through
# scripts/windows-build.sh) and packages what is built: nothing is built twice. Other files in
# FOLDER stay. bash scripts/package-test.sh [FOLDER] checks the artefacts.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$(realpath -m "${1:-dist}")
jobs=$(nproc)
step() { echo "== release: $*"; }

bash scripts/setup.sh dpkg-dev file nsis zip
version=$(cmake -P cmake/ProjectVersion.cmake)

step "building Brisquel $version for Linux"
cmake --preset release >/dev/null
cmake --build build --parallel "$jobs" --target Brisquel_VST3 Brisquel_LV2 brisquel-align brisquel_package_docs
step "building Brisquel $version for Windows"
bash scripts/windows-build.sh -j"$jobs" --module-only
windows_bundle=$root/build-win/brisquel/Brisquel_artefacts/Release/VST3/Brisquel.vst3

mkdir -p "$out"
deb=brisquel_${version}_$(dpkg --print-architecture).deb
setup=Brisquel-$version-windows-x64-setup.exe
zips=(Brisquel-$version-vst3-linux-x64.zip Brisquel-$version-lv2-linux-x64.zip Brisquel-$version-vst3-windows-x64.zip)
(cd "$out" && rm -f "$deb" "$setup" "${zips[@]}" SHA256SUMS)

step "Debian package"
staging=$root/build/package/cpack
rm -rf "$staging"
cpack --config build/CPackConfig.cmake -B "$staging" >"$root/build/package/cpack.log" 2>&1 \
    || { cat "$root/build/package/cpack.log"; exit 1; }
cp "$staging/$deb" "$out/"

step "Windows installer"
licence=()
[ -f build/package/licence.txt ] && licence=(-DLICENCE="$root/build/package/licence.txt")
makensis -V2 -DVERSION="$version" -DBUNDLE="$windows_bundle" -DOUTFILE="$out/$setup" "${licence[@]}" \
    packaging/Brisquel.nsi

# The Linux bundles as the package holds them (stripped), the Windows one as built (stripped
# when linked); each zip holds the bundle's folder alone, to unpack into a VST3 or LV2 folder.
step "zips"
unpacked=$root/build/package/zip-root
rm -rf "$unpacked"
dpkg-deb -x "$out/$deb" "$unpacked"
zip_bundle() {   # zip_bundle ZIP FOLDER BUNDLE
    (cd "$2" && zip -q -X -r "$out/$1" "$3")
}
zip_bundle "${zips[0]}" "$unpacked/usr/lib/vst3" Brisquel.vst3
zip_bundle "${zips[1]}" "$unpacked/usr/lib/lv2" Brisquel.lv2
zip_bundle "${zips[2]}" "$(dirname "$windows_bundle")" Brisquel.vst3

(cd "$out" && sha256sum "$deb" "$setup" "${zips[@]}" >SHA256SUMS)
[ -f build/package/licence.txt ] || echo "release: there is no licence file at the root (LICENSE): the packages state no licence terms" >&2
step "done: $out"
(cd "$out" && ls -l "$deb" "$setup" "${zips[@]}" SHA256SUMS)
