#!/usr/bin/env bash
# Cross-builds the 64-bit Windows plug-in with mingw-w64 and tests it under Wine.
#
#   bash scripts/windows-build.sh [-jN] [--module-only]
#
# Result: build-win/brisquel/Brisquel_artefacts/Release/VST3/Brisquel.vst3, whose module is
# Contents/x86_64-win/Brisquel.vst3. The script checks the module's version resource, entry
# points and imports, then builds the host-level tests for Windows (tests/host without the
# editor test, VST3 only) and runs them on it under wine64; --module-only stops after the
# module's check (scripts/release.sh, which packages it). Needs root or sudo for apt-get.
# Later runs reuse everything already built.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
module_only=0
for argument in "$@"; do
    case $argument in
        -j*) jobs=${argument#-j} ;;
        --module-only) module_only=1 ;;
        *) echo "usage: bash scripts/windows-build.sh [-jN] [--module-only]" >&2; exit 2 ;;
    esac
done

out=$root/build-win
deps=$out/deps/prefix          # static MinGW libpng, libjpeg and GoogleTest
juce=$out/juce                 # Debian's JUCE, copied and patched for MinGW
toolchain=$root/cmake/mingw-w64-x86_64.cmake
export CCACHE_BASEDIR=$root
step() { echo "== windows-build: $*"; }
quietly() {     # quietly LOG COMMAND...: the output goes to LOG, and its errors to the screen on failure
    local log=$1
    shift
    "$@" >"$log" 2>&1 && return
    grep -E -A5 'error|FAILED' "$log" | head -n 80 || tail -n 40 "$log"
    echo "windows-build: failed, see $log" >&2
    exit 1
}

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

# --- Packages: the cross compiler, MinGW's zlib, Wine, and dpkg-dev for `apt-get source`.
bash scripts/setup.sh
packages=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev wine64 dpkg-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    step "installing ${missing[*]}"
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Debian's own sources of libpng and libjpeg: a deb-src entry for the main archive (the
# security archive's source files are not always served).
srclist=/etc/apt/sources.list.d/brisquel-deb-src
if [ ! -f $srclist.sources ] && [ ! -f $srclist.list ]; then
    step "adding deb-src entries"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        awk -v RS= -v ORS='\n\n' '!/debian-security/' /etc/apt/sources.list.d/debian.sources \
            | sed 's/^Types: deb$/Types: deb-src/' | $SUDO tee $srclist.sources >/dev/null
    else
        grep '^deb ' /etc/apt/sources.list | grep -v security | sed 's/^deb /deb-src /' \
            | $SUDO tee $srclist.list >/dev/null
    fi
    $SUDO apt-get update -qq
fi

# --- Static MinGW builds of the libraries Debian's JUCE expects from the system.
mingw_root=/usr/x86_64-w64-mingw32
cmake_deps=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain"
            -DCMAKE_INSTALL_PREFIX="$deps" -DCMAKE_C_COMPILER_LAUNCHER=ccache
            -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -Wno-dev)

build_dep() {   # build_dep NAME DEBIAN_SOURCE_OR_DIR INSTALLED_FILE CMAKE_ARGS...
    local name=$1 source=$2 installed=$3
    shift 3
    [ -f "$deps/$installed" ] && return
    step "building $name"
    local log=$out/deps/$name.log src=$source
    mkdir -p "$out/deps/src"
    if [ ! -d "$source" ]; then
        (cd "$out/deps/src" && { ls -d "$source"-*/ || apt-get source "$source"; }) >"$log" 2>&1 \
            || { cat "$log"; exit 1; }
        src=$(ls -d "$out/deps/src/$source"-*/ | head -n 1)
    fi
    { cmake -S "$src" -B "$out/deps/build-$name" "${cmake_deps[@]}" "$@" \
        && cmake --build "$out/deps/build-$name" --parallel "$jobs" \
        && cmake --install "$out/deps/build-$name"; } >>"$log" 2>&1 || { cat "$log"; exit 1; }
}

build_dep libpng libpng1.6 lib/libpng16.a \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DZLIB_LIBRARY="$mingw_root/lib/libz.a" -DZLIB_INCLUDE_DIR="$mingw_root/include"
build_dep libjpeg libjpeg-turbo lib/libjpeg.a \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF
# JUCE includes libjpeg's internal header too, which Debian installs along with the others.
cp "$(ls -d "$out"/deps/src/libjpeg-turbo-*/ | head -n 1)/jpegint.h" "$deps/include/"
build_dep googletest /usr/src/googletest lib/libgtest.a \
    -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON

# --- A copy of Debian's JUCE with one compile fix for GCC on Windows: with the system
# libjpeg, `boolean` is the global one from <rpcndr.h>, as with MSVC and Clang there.
if [ ! -f "$juce/patched" ]; then
    step "copying and patching JUCE"
    rm -rf "$juce"
    mkdir -p "$juce"
    cp -r /usr/share/juce/modules "$juce/modules"
    cp -r /usr/lib/x86_64-linux-gnu/cmake/JUCE-7.0.5 "$juce/cmake"
    sed -i "s|/usr/share/juce/modules|$juce/modules|g" "$juce/cmake/JUCEConfig.cmake"
    loader=$juce/modules/juce_graphics/image_formats/juce_JPEGLoader.cpp
    sed -i 's/^   #if ! (JUCE_WINDOWS \&\& (JUCE_MSVC || JUCE_CLANG))\(\r\?\)$/   #if ! JUCE_WINDOWS\1/' "$loader"
    grep -q '^   #if ! JUCE_WINDOWS.\?$' "$loader" || { echo "JPEG loader fix did not apply" >&2; exit 1; }
    touch "$juce/patched"
fi

# --- The plug-in.
step "building the plug-in (-j$jobs)"
cmake --preset windows >/dev/null   # CMakePresets.json: build-win/brisquel with the toolchain, JUCE and deps above
quietly "$out/plugin-build.log" cmake --build "$out/brisquel" --target Brisquel_VST3 --parallel "$jobs"
bundle=$out/brisquel/Brisquel_artefacts/Release/VST3/Brisquel.vst3
module=$bundle/Contents/x86_64-win/Brisquel.vst3

# --- What Windows sees of the module before loading it.
step "checking $module"
bash tests/windows/check-module.sh "$module"
[ $module_only -eq 1 ] && exit 0

# --- The host-level tests, built for Windows and run under Wine.
step "building the host tests (-j$jobs)"
cmake -S "$root/tests/windows" -B "$out/host-tests" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DJUCE_DIR="$juce/cmake" -DBRISQUEL_WINDOWS_DEPS="$deps" \
    -DBRISQUEL_WINDOWS_MODULE="$module" >/dev/null
# A Wine prefix of the build's own. Without a display Wine cannot create JUCE's hidden message
# window, and messages posted from other threads (timers, async updates) would be lost: its
# null graphics driver gives windows without one. A crash prints its backtrace and ends the
# test instead of waiting on a crash dialog nobody sees.
export WINEPREFIX=$out/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/.brisquel-headless" ]; then
    wine=/usr/lib/wine/wine64
    $wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    $wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
    /usr/lib/wine/wineserver -w
    touch "$WINEPREFIX/.brisquel-headless"
fi
quietly "$out/host-tests-build.log" cmake --build "$out/host-tests" --parallel "$jobs"

step "running the host tests under Wine"
ctest --test-dir "$out/host-tests" --output-on-failure --parallel "$jobs" --timeout 300
