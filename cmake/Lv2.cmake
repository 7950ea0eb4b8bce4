# The LV2 bundle Brisquel.lv2 (Linux only): JUCE's LV2 helper writes its Turtle files when the
# module is linked, and cmake/lv2_turtle.py corrects them right after.
if(NOT TARGET Brisquel_LV2)
    return()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# LV2 versions: an even minor and micro version mark a release, and minor version 0 a development
# one. Twice (major * 100 + minor) and twice the patch number grow with the product's version.
math(EXPR BRISQUEL_LV2_MINOR_VERSION "2 * (${PROJECT_VERSION_MAJOR} * 100 + ${PROJECT_VERSION_MINOR})")
math(EXPR BRISQUEL_LV2_MICRO_VERSION "2 * ${PROJECT_VERSION_PATCH}")

add_custom_command(TARGET Brisquel_LV2 POST_BUILD
    COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/cmake/lv2_turtle.py" "$<TARGET_FILE_DIR:Brisquel_LV2>"
            ${BRISQUEL_LV2_MINOR_VERSION} ${BRISQUEL_LV2_MICRO_VERSION}
    VERBATIM)
# A changed correction relinks the module, so that the helper and the correction run again.
set_property(TARGET Brisquel_LV2 APPEND PROPERTY LINK_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/lv2_turtle.py")

set(BRISQUEL_LV2_BUNDLE "${CMAKE_BINARY_DIR}/Brisquel_artefacts/$<CONFIG>/LV2/Brisquel.lv2")
install(DIRECTORY "${CMAKE_BINARY_DIR}/Brisquel_artefacts/${CMAKE_BUILD_TYPE}/LV2/Brisquel.lv2"
        DESTINATION "$ENV{HOME}/.lv2" USE_SOURCE_PERMISSIONS)
