# Toolchain for the 64-bit Windows build, cross-compiled on Debian with mingw-w64.
# Used by scripts/windows-build.sh, which also builds the static libraries named below.
#
#   BRISQUEL_WINDOWS_DEPS  prefix holding the static MinGW builds of libpng, libjpeg and
#                          GoogleTest (include/ and lib/); optional while building those.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: std::thread and std::mutex need it with this GCC.
set(mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw} ${BRISQUEL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)   # build tools (juceaide) are the Linux ones
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)    # so JUCE is found only through JUCE_DIR

# Test programs run under Wine; ctest and gtest_discover_tests go through this.
find_program(BRISQUEL_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(BRISQUEL_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${BRISQUEL_WINE})
endif()

# The module may depend on Windows' own DLLs only: no libgcc, libstdc++ or winpthread DLLs.
# Stripped, as the static runtime brings debug sections of its own.
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -s")
endforeach()

# Debian ships JUCE without its bundled image codecs, so they come from the static builds in
# BRISQUEL_WINDOWS_DEPS. MinGW ignores JUCE's #pragma comment(lib), so every Windows system
# library JUCE uses is named here; the order is the order static linking needs.
if(BRISQUEL_WINDOWS_DEPS)
    foreach(lang C CXX)
        set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES ${BRISQUEL_WINDOWS_DEPS}/include)
        set(CMAKE_${lang}_STANDARD_LIBRARIES
            "-L${BRISQUEL_WINDOWS_DEPS}/lib -lpng16 -ljpeg -lz \
-lgdi32 -luser32 -lkernel32 -ladvapi32 -lshell32 -lole32 -loleaut32 -luuid -lcomdlg32 \
-lcomctl32 -limm32 -lwinmm -lversion -lwininet -lws2_32 -lwsock32 -lshlwapi -lrpcrt4 \
-ld2d1 -ldwrite -ldxgi -ldwmapi")
    endforeach()
endif()
