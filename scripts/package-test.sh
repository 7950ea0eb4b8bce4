#!/usr/bin/env bash
# Checks the release artefacts that scripts/release.sh made, as their users meet them:
#
#   bash scripts/package-test.sh [FOLDER]        # default: dist/
#
# - The Debian package, unpacked with dpkg-deb -x into a scratch root (build/package/test-root):
#   its layout, stripped modules and dependencies (tests/package/check_deb.py); lilv finds the
#   LV2 plug-in there (scripts/lv2-bundle.sh); the host tests load both bundles from there, the
#   window too under Xvfb; lintian reports no errors.
# - The Windows installer under Wine, in the Windows build's prefix: /S puts Brisquel.vst3 into
#   the common VST3 folder and registers the uninstaller; the Windows host tests load the module
#   from there; the uninstaller's /S removes the bundle, itself and its registry key.
# - The zips hold the bundles byte for byte as the package and the Windows build have them.
# - Every version agrees with the project's (tests/package/check_versions.py).
# Needs the Linux host tests (bash scripts/test.sh) and the Windows ones
# (bash scripts/windows-build.sh) built.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$(realpath -m "${1:-dist}")
version=$(cmake -P cmake/ProjectVersion.cmake)
step() { echo "== package-test: $*"; }
failed=0
fail() { echo "FAIL - $*"; failed=1; }

bash scripts/setup.sh dpkg-dev file lintian unzip
deb=$out/brisquel_${version}_$(dpkg --print-architecture).deb
setup=$out/Brisquel-$version-windows-x64-setup.exe
linux_tests=$root/build/tests/host/brisquel_host_tests_artefacts/Release/brisquel_host_tests
windows_tests=$root/build-win/host-tests/brisquel_host_tests_artefacts/Release/brisquel_host_tests.exe
for file in "$deb" "$setup" "$linux_tests" "$windows_tests"; do
    [ -f "$file" ] || { echo "package-test: no $file (bash scripts/release.sh, scripts/test.sh and scripts/windows-build.sh make it)" >&2; exit 1; }
done

step "Debian package: unpacked, its files and dependencies"
scratch=$root/build/package/test-root
python3 tests/package/check_deb.py "$deb" "$scratch" build/package/opened-at-run-time.txt || failed=1

step "Debian package: lilv finds the LV2 plug-in in the unpacked root"
bash scripts/lv2-bundle.sh "$scratch/usr/lib/lv2/Brisquel.lv2" || failed=1

step "Debian package: lintian"
lintian --fail-on error "$deb" || failed=1

# Beside the Windows steps below (each suite runs on one core); its output follows them.
step "Debian package: the host tests load both bundles from the unpacked root (in the background)"
linux_log=$root/build/package/test-root-host-tests.log
BRISQUEL_TEST_VST3=$scratch/usr/lib/vst3/Brisquel.vst3 BRISQUEL_TEST_LV2=$scratch/usr/lib/lv2/Brisquel.lv2 \
    xvfb-run -a "$linux_tests" --gtest_brief=1 >"$linux_log" 2>&1 &
linux_tests_pid=$!

step "Windows installer under Wine: silent install"
export WINEPREFIX=$root/build-win/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
drive=$WINEPREFIX/drive_c
installed_bundle="$drive/Program Files/Common Files/VST3/Brisquel.vst3"
uninstaller="$drive/Program Files/Dunmoor/Brisquel/Uninstall Brisquel.exe"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Brisquel'
$wine "$setup" /S || fail "the installer's /S exited with $?"
/usr/lib/wine/wineserver -w
built_bundle=$root/build-win/brisquel/Brisquel_artefacts/Release/VST3/Brisquel.vst3
diff -r "$built_bundle" "$installed_bundle" >/dev/null || fail "the common VST3 folder does not hold the built bundle"
[ -f "$uninstaller" ] || fail "no uninstaller at $uninstaller"
registered=$($wine reg query "$key" 2>/dev/null | tr -d '\r')
for entry in "DisplayName    REG_SZ    Brisquel" "DisplayVersion    REG_SZ    $version" \
             "QuietUninstallString    REG_SZ    \"C:\\Program Files\\Dunmoor\\Brisquel\\Uninstall Brisquel.exe\" /S"; do
    grep -qF "$entry" <<<"$registered" || fail "the uninstall key lacks: $entry"
done

step "Windows installer under Wine: the host tests load the installed module"
BRISQUEL_TEST_VST3='C:\Program Files\Common Files\VST3\Brisquel.vst3\Contents\x86_64-win\Brisquel.vst3' \
    $wine "$windows_tests" --gtest_brief=1 || failed=1

step "versions"
python3 tests/package/check_versions.py "$version" --deb "$deb" --align "$scratch/usr/bin/brisquel-align" \
    --lv2 "$scratch/usr/lib/lv2/Brisquel.lv2" --man "$scratch/usr/share/man/man1/brisquel-align.1.gz" \
    --changelog CHANGELOG.md --installer "$setup" \
    --windows-module "$installed_bundle/Contents/x86_64-win/Brisquel.vst3" || failed=1

step "Windows installer under Wine: silent uninstall"
# The uninstaller copies itself elsewhere and returns; wineserver -w waits for that copy.
$wine 'C:\Program Files\Dunmoor\Brisquel\Uninstall Brisquel.exe' /S || fail "the uninstaller's /S exited with $?"
/usr/lib/wine/wineserver -w
[ ! -e "$installed_bundle" ] || fail "the uninstaller left $installed_bundle"
[ ! -e "$drive/Program Files/Dunmoor" ] || fail "the uninstaller left $drive/Program Files/Dunmoor"
! $wine reg query "$key" >/dev/null 2>&1 || fail "the uninstaller left the registry key $key"

step "Debian package: the host tests on the unpacked root"
wait $linux_tests_pid || { cat "$linux_log"; fail "the host tests failed on the unpacked bundles"; }
tail -n 2 "$linux_log"

step "zips"
unzipped=$root/build/package/test-zips
check_zip() {   # check_zip ZIP EXPECTED_BUNDLE
    rm -rf "$unzipped" && mkdir -p "$unzipped"
    unzip -q "$1" -d "$unzipped"
    [ "$(ls "$unzipped")" = "$(basename "$2")" ] || fail "$(basename "$1") holds $(ls "$unzipped" | tr '\n' ' '), not the bundle alone"
    diff -r "$2" "$unzipped/$(basename "$2")" >/dev/null || fail "$(basename "$1") differs from $2"
}
check_zip "$out/Brisquel-$version-vst3-linux-x64.zip" "$scratch/usr/lib/vst3/Brisquel.vst3"
check_zip "$out/Brisquel-$version-lv2-linux-x64.zip" "$scratch/usr/lib/lv2/Brisquel.lv2"
check_zip "$out/Brisquel-$version-vst3-windows-x64.zip" "$built_bundle"
(cd "$out" && sha256sum --quiet --check SHA256SUMS) || fail "SHA256SUMS does not match"

if [ $failed -ne 0 ]; then
    echo "package-test: FAILED" >&2
    exit 1
fi
echo "package-test: all checks passed for Brisquel $version"
