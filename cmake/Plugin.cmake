# The VST3 plug-in, and on Linux the same plug-in as LV2. Its shared-code target `Brisquel` holds
# JUCE's modules and our plug-in sources; the tests and tools link it too, so JUCE is compiled once
# for all of them.
find_package(JUCE 7.0.5 CONFIG REQUIRED)

# LV2 is for Linux hosts; the Windows product is the VST3 alone.
set(BRISQUEL_FORMATS VST3)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(APPEND BRISQUEL_FORMATS LV2)
endif()
# The LV2 plug-in's URI. Saved sessions name it: never change it once released.
set(BRISQUEL_LV2_URI "urn:dunmoor:brisquel")

# FLAC reading is for the command-line tools only; the Windows build, which has no tools, goes without.
option(BRISQUEL_USE_FLAC "Read FLAC files (needs libflac)" ON)

juce_add_plugin(Brisquel
    PRODUCT_NAME "Brisquel"
    COMPANY_NAME "Dunmoor"
    VERSION ${PROJECT_VERSION}
    BUNDLE_ID com.dunmoor.brisquel
    PLUGIN_MANUFACTURER_CODE Dnmr
    PLUGIN_CODE Brsq
    FORMATS ${BRISQUEL_FORMATS}
    VST3_CATEGORIES Fx Tools
    LV2URI ${BRISQUEL_LV2_URI}
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT FALSE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS FALSE
    COPY_PLUGIN_AFTER_BUILD FALSE)

# JUCE 7 gives only apps a Windows version resource; the plug-in module gets the same one.
_juce_add_resources_rc(Brisquel Brisquel_VST3)

juce_add_binary_data(BrisquelResources
    HEADER_NAME BrisquelResources.h
    NAMESPACE BrisquelResources
    SOURCES ${CMAKE_SOURCE_DIR}/resources/logo.png)
set_target_properties(BrisquelResources PROPERTIES POSITION_INDEPENDENT_CODE ON)

target_sources(Brisquel PRIVATE
    plugin/BrisquelProcessor.cpp
    plugin/DryPath.cpp
    plugin/EngineDriver.cpp
    plugin/GroupProtocol.cpp
    plugin/OwnHistory.cpp
    plugin/Parameters.cpp
    plugin/State.cpp
    editor/BrisquelEditor.cpp
    editor/StatusDisplay.cpp
    editor/PhaseCorrectionPanel.cpp)

target_compile_definitions(Brisquel PUBLIC
    # Debian's JUCE 7.0.5 ignores LV2URI above: its settings check defines the URI as the bare
    # product name before the generated header is read, which no host can instantiate.
    JucePlugin_LV2URI="${BRISQUEL_LV2_URI}"
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_USE_FLAC=$<BOOL:${BRISQUEL_USE_FLAC}>
    JUCE_USE_OGGVORBIS=0
    JUCE_USE_MP3AUDIOFORMAT=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_MODAL_LOOPS_PERMITTED=0)

target_include_directories(Brisquel PUBLIC ${CMAKE_SOURCE_DIR})

# The modules are linked privately: their sources then compile into this target only, and
# brisquel_use_shared_code() gives the tests and tools the same headers and definitions.
target_link_libraries(Brisquel
    PRIVATE
        BrisquelResources
        juce::juce_audio_formats
        juce::juce_audio_processors
        juce::juce_recommended_config_flags
        juce::juce_recommended_warning_flags
    PUBLIC
        brisquel_engine
        $<$<BOOL:${BRISQUEL_USE_FLAC}>:FLAC>)

function(brisquel_use_shared_code target)
    target_link_libraries(${target} PRIVATE Brisquel)
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:Brisquel,INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:Brisquel,COMPILE_DEFINITIONS>)
endfunction()

# Install step: the bundle into the user's VST3 folder (~/.vst3 on Linux), and the LV2 bundle into ~/.lv2.
set(BRISQUEL_VST3_BUNDLE "${CMAKE_BINARY_DIR}/Brisquel_artefacts/$<CONFIG>/VST3/Brisquel.vst3")
install(DIRECTORY "${CMAKE_BINARY_DIR}/Brisquel_artefacts/${CMAKE_BUILD_TYPE}/VST3/Brisquel.vst3"
        DESTINATION "$ENV{HOME}/.vst3" USE_SOURCE_PERMISSIONS)
include(${CMAKE_CURRENT_LIST_DIR}/Vst3.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Lv2.cmake)
