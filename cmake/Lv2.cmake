# The LV2 bundle Brisquel.lv2 (Linux only): JUCE's LV2 helper writes its Turtle files when the
# module is linked, and cmake/lv2_turtle.py corrects them right after.
if(NOT TARGET Brisquel_LV2)
    return()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# JUCE 7.0.5's LV2 client, compiled from a copy with these corrections; each expects JUCE's text
# exactly once and stops the configuration when it is not there.
#  - run() resized its audio buffer to each block: after a shorter block, the next longer one
#    reallocated it on the audio thread. It now processes a view of the buffer prepared at the
#    maximum block length (a host past its bounded block length still gets the old resize).
#  - activate() did nothing, where LV2 requires it to reset everything that depends on the
#    history; it now prepares the processor again, as the VST3 client does when activated.
#  - The parameters are input control ports too (plugin/Lv2ParameterPorts.h): connected with the
#    others, read at the start of run(), and written back to the host by the window.
#  - The maximum block length is also read in the form Audacity 3.2 gives it (an atom:Int of eight
#    bytes), which JUCE's reader refused, so that no instance could be made there.
get_target_property(juce_module_path juce::juce_audio_plugin_client INTERFACE_JUCE_MODULE_PATH)
set(juce_lv2_client "${juce_module_path}/juce_audio_plugin_client/LV2/juce_LV2_Client.cpp")
file(READ "${juce_lv2_client}" client)
function(brisquel_patch_lv2_client old new)
    string(FIND "${client}" "${old}" at)
    string(FIND "${client}" "${old}" last REVERSE)
    if(at EQUAL -1 OR NOT at EQUAL last)
        message(FATAL_ERROR "JUCE's LV2 client (${juce_lv2_client}) is not the one these corrections are for: "
                            "not once \"${old}\"")
    endif()
    string(REPLACE "${old}" "${new}" client "${client}")
    set(client "${client}" PARENT_SCOPE)
endfunction()
brisquel_patch_lv2_client(
    [==[        audio.setSize (audio.getNumChannels(), static_cast<int> (numSteps), true, false, true);]==]
    [==[        if (static_cast<int> (numSteps) > this->audio.getNumSamples())
            this->audio.setSize (this->audio.getNumChannels(), static_cast<int> (numSteps), true, false, true);

        AudioBuffer<float> audio (this->audio.getArrayOfWritePointers(), this->audio.getNumChannels(), static_cast<int> (numSteps));]==])
brisquel_patch_lv2_client(
    [==[    void activate() {}]==]
    [==[    void activate() { prepare (processor->getSampleRate(), processor->getBlockSize()); }]==])

# The parameters as control ports.
brisquel_patch_lv2_client(
    [==[#include <fstream>
]==]
    [==[#include <fstream>
#include "plugin/Lv2ParameterPorts.h"
]==])
brisquel_patch_lv2_client(
    [==[        ports.connect ((int) port, data);]==]
    [==[        if (! parameterPorts.connect (port, data))
            ports.connect ((int) port, data);]==])
brisquel_patch_lv2_client(
    [==[        processor->setNonRealtime (ports.isFreeWheeling());]==]
    [==[        parameterPorts.takeHostChanges ([this] (LV2_URID property, float value) { parameters.setValueFromHost (property, value); });

        processor->setNonRealtime (ports.isFreeWheeling());]==])
brisquel_patch_lv2_client(
    [==[    lv2_shared::PatchSetHelper patchSetHelper { mapFeature, JucePlugin_LV2URI };]==]
    [==[    lv2_shared::PatchSetHelper patchSetHelper { mapFeature, JucePlugin_LV2URI };
    brisquel::lv2::ParameterPorts parameterPorts { *processor, (uint32_t) ports.indices.getPortIndexFor (PortKind::enabledInput) + 1, mapFeature };]==])
brisquel_patch_lv2_client(
    [==[        processor->editorBeingDeleted (editor);
    }
]==]
    [==[        processor->editorBeingDeleted (editor);
    }

    const brisquel::lv2::ParameterPorts& getParameterPorts() const { return parameterPorts; }
]==])
brisquel_patch_lv2_client(
    [==[        setVisible (true);

        editor->setScaleFactor (getScaleFactor());
        requestResize();
    }
]==]
    [==[        setVisible (true);

        editor->setScaleFactor (getScaleFactor());
        requestResize();

        portWriter = std::make_unique<brisquel::lv2::HostPortWriter> (plugin->getParameterPorts(), [this] (uint32_t port, float value)
        {
            write (port, sizeof (float), 0, &value);
        });
    }
]==])
brisquel_patch_lv2_client(
    [==[    bool hostRequestedResize = false;
]==]
    [==[    bool hostRequestedResize = false;
    std::unique_ptr<brisquel::lv2::HostPortWriter> portWriter;
]==])
# Audacity's maximum block length.
brisquel_patch_lv2_client(
    [==[            const auto blockSize = parser.parseNumericOption<int64_t> (findMatchingOption (options, blockLengthUrid));]==]
    [==[            const auto blockSize = brisquel::lv2::maxBlockLength (parser, findMatchingOption (options, blockLengthUrid), *mapFeature);]==])
file(WRITE "${CMAKE_BINARY_DIR}/juce_lv2_client/juce_LV2_Client.cpp.new" "${client}")
configure_file("${CMAKE_BINARY_DIR}/juce_lv2_client/juce_LV2_Client.cpp.new"
               "${CMAKE_BINARY_DIR}/juce_lv2_client/juce_LV2_Client.cpp" COPYONLY)
set_property(TARGET juce_audio_plugin_client_LV2 PROPERTY INTERFACE_SOURCES
             "${CMAKE_BINARY_DIR}/juce_lv2_client/juce_LV2_Client.cpp")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${juce_lv2_client}")
# The hooks' own code, in the module only.
target_sources(Brisquel_LV2 PRIVATE "${CMAKE_SOURCE_DIR}/plugin/Lv2ParameterPorts.h")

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
