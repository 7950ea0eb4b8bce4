# The Debian package, made by CPack from the built bundles and program (nothing is rebuilt):
#
#   cmake --build build --target brisquel_package_docs && cpack --config build/CPackConfig.cmake -B DIR
#
# scripts/release.sh does both. The package's files are the install component "Debian", which a
# plain `cmake --install build` leaves out (that one installs into ~/.vst3 and ~/.lv2):
#   /usr/lib/vst3/Brisquel.vst3, /usr/lib/lv2/Brisquel.lv2   the bundles, modules stripped
#   /usr/bin/brisquel-align, /usr/share/man/man1/brisquel-align.1.gz
#   /usr/share/doc/brisquel: README.md, CHANGELOG.md, changelog.gz, copyright
# Its dependencies are dpkg-shlibdeps' reading of the binaries.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT TARGET brisquel-align)
    return()
endif()

set(BRISQUEL_PACKAGE_MAINTAINER "Dunmoor <brisquel@dunmoor.invalid>" CACHE STRING
    "The Debian package's maintainer, \"Name <address>\"")

# The licence file at the project's root, whatever its name; a new one reconfigures the build.
file(GLOB brisquel_licence CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/LICEN[CS]E*" "${CMAKE_SOURCE_DIR}/COPYING*")
list(SORT brisquel_licence)
list(LENGTH brisquel_licence brisquel_licence_count)
if(brisquel_licence_count GREATER 1)
    message(WARNING "Several licence files at the root (${brisquel_licence}); the packages take the first")
endif()
set(BRISQUEL_LICENCE_FILE "")
if(brisquel_licence)
    list(GET brisquel_licence 0 BRISQUEL_LICENCE_FILE)
endif()

# The documents beside the README: not part of `all`, since a version without its CHANGELOG.md
# section must stop a release, not a developer's build.
set(brisquel_docs "${CMAKE_BINARY_DIR}/package")
configure_file("${CMAKE_SOURCE_DIR}/packaging/brisquel-align.1.in" "${brisquel_docs}/brisquel-align.1" @ONLY)
add_custom_command(
    OUTPUT "${brisquel_docs}/changelog.gz" "${brisquel_docs}/copyright" "${brisquel_docs}/brisquel-align.1.gz"
    COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/packaging/debian_docs.py" "${brisquel_docs}" "${PROJECT_VERSION}"
            "${BRISQUEL_PACKAGE_MAINTAINER}" "${CMAKE_SOURCE_DIR}/CHANGELOG.md" "${brisquel_docs}/brisquel-align.1"
            "${BRISQUEL_LICENCE_FILE}"
    DEPENDS "${CMAKE_SOURCE_DIR}/packaging/debian_docs.py" "${CMAKE_SOURCE_DIR}/CHANGELOG.md"
            "${brisquel_docs}/brisquel-align.1" ${BRISQUEL_LICENCE_FILE}
    VERBATIM)
add_custom_target(brisquel_package_docs
    DEPENDS "${brisquel_docs}/changelog.gz" "${brisquel_docs}/copyright" "${brisquel_docs}/brisquel-align.1.gz")

set(brisquel_artefacts "${CMAKE_BINARY_DIR}/Brisquel_artefacts/${CMAKE_BUILD_TYPE}")
install(DIRECTORY "${brisquel_artefacts}/VST3/Brisquel.vst3" DESTINATION lib/vst3
        COMPONENT Debian EXCLUDE_FROM_ALL USE_SOURCE_PERMISSIONS)
install(DIRECTORY "${brisquel_artefacts}/LV2/Brisquel.lv2" DESTINATION lib/lv2
        COMPONENT Debian EXCLUDE_FROM_ALL USE_SOURCE_PERMISSIONS)
install(TARGETS brisquel-align RUNTIME DESTINATION bin COMPONENT Debian EXCLUDE_FROM_ALL)
install(FILES "${brisquel_docs}/brisquel-align.1.gz" DESTINATION share/man/man1 COMPONENT Debian EXCLUDE_FROM_ALL)
install(FILES "${CMAKE_SOURCE_DIR}/README.md" "${CMAKE_SOURCE_DIR}/CHANGELOG.md" "${brisquel_docs}/changelog.gz"
              "${brisquel_docs}/copyright"
        DESTINATION share/doc/brisquel COMPONENT Debian EXCLUDE_FROM_ALL)
# Stripped as Debian strips binaries; the bundles' modules not executable (hosts load them,
# nobody runs them).
install(CODE "set(brisquel_strip \"${CMAKE_STRIP}\")" COMPONENT Debian EXCLUDE_FROM_ALL)
install(CODE [[
    set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    file(GLOB_RECURSE modules "${root}/lib/vst3/Brisquel.vst3/*.so" "${root}/lib/lv2/Brisquel.lv2/*.so")
    list(LENGTH modules count)
    if(NOT count EQUAL 2)
        message(FATAL_ERROR "expected the VST3 and the LV2 module under ${root}/lib, found: ${modules}")
    endif()
    foreach(binary IN LISTS modules ITEMS "${root}/bin/brisquel-align")
        execute_process(COMMAND "${brisquel_strip}" --strip-unneeded --remove-section=.comment
                                --remove-section=.note "${binary}" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
    foreach(module IN LISTS modules)
        file(CHMOD "${module}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endforeach()
]] COMPONENT Debian EXCLUDE_FROM_ALL)

# Libraries JUCE opens at run time for the window (dlopen), which dpkg-shlibdeps cannot see in
# the binaries: recommended, since the plug-in processes audio without them. The package test
# (scripts/package-test.sh) fails when the modules name one that is not here.
set(BRISQUEL_OPENED_AT_RUN_TIME
    libX11.so.6=libx11-6 libXext.so.6=libxext6 libXcursor.so.1=libxcursor1 libXinerama.so.1=libxinerama1
    libXrandr.so.2=libxrandr2 libXss.so.1=libxss1)
set(brisquel_recommends "")
foreach(pair IN LISTS BRISQUEL_OPENED_AT_RUN_TIME)
    string(REGEX REPLACE ".*=" "" package "${pair}")
    list(APPEND brisquel_recommends "${package}")
endforeach()
list(JOIN brisquel_recommends ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)
list(JOIN BRISQUEL_OPENED_AT_RUN_TIME "\n" brisquel_opened)
file(CONFIGURE OUTPUT "${brisquel_docs}/opened-at-run-time.txt" CONTENT "${brisquel_opened}\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brisquel)
set(CPACK_PACKAGE_VENDOR Dunmoor)
set(CPACK_PACKAGE_CONTACT "${BRISQUEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Brisquel;Debian;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[audio plug-in that aligns a track to a reference (VST3, LV2)
Brisquel lines a track up with a reference so that the two sum without comb
filtering. It removes the time offset (to a fraction of a sample), a polarity
inversion and, in its Time + Spectral mode, the remaining phase difference per
1/6-octave band. The reference comes from the side-chain input, from another
Brisquel instance in the same project (groups A-H, no routing needed), or from
the other channel of a stereo track.
.
This package holds the VST3 plug-in, the LV2 plug-in and brisquel-align, which
aligns audio files through the same plug-in from the command line.]])
include(CPack)
