#!/usr/bin/env bash
# Checks what Windows and a host see of the built module before loading it: the version
# resource, the VST3 entry points, and that it needs no DLL outside Windows itself.
#
#   bash tests/windows/check-module.sh build-win/.../Contents/x86_64-win/Brisquel.vst3 [VERSION]
#
# VERSION defaults to the project's (cmake/ProjectVersion.cmake).
set -euo pipefail
module=$1
here=$(dirname "$0")
version=${2:-$(cmake -P "$here/../../cmake/ProjectVersion.cmake")}
failed=0
fail() { echo "FAIL: $*"; failed=1; }

resource=$(python3 "$here/version_resource.py" "$module") || fail "no version resource"
for expected in CompanyName=Dunmoor FileDescription=Brisquel ProductName=Brisquel \
                "FileVersion=$version" "ProductVersion=$version"; do
    grep -qx "$expected" <<<"$resource" || fail "version resource lacks $expected"
done

headers=$(x86_64-w64-mingw32-objdump -p "$module")
for entry in GetPluginFactory InitDll ExitDll; do
    grep -qE "^\s+\[ *[0-9]+\] $entry$" <<<"$headers" || fail "does not export $entry"
done

# Every import must be a DLL that ships with Windows, none of MinGW's runtimes.
windows_dlls=" advapi32 comctl32 comdlg32 d2d1 dwmapi dwrite dxgi gdi32 imm32 kernel32 msvcrt ole32
    oleaut32 rpcrt4 shell32 shlwapi user32 uuid version wininet winmm ws2_32 wsock32 "
imports=$(awk '/DLL Name:/ { print tolower($3) }' <<<"$headers" | sort -u)
for dll in $imports; do
    [[ $windows_dlls == *" ${dll%.dll}"[[:space:]]* ]] || fail "imports $dll, which Windows does not ship"
done

if [ $failed -eq 0 ]; then
    echo "module ok: $(tr '\n' ' ' <<<"$resource")"
    echo "imports: $(tr '\n' ' ' <<<"$imports")"
fi
exit $failed
