# JUCE 7.0.5's VST3 client, compiled from a copy with one correction; each replacement expects
# JUCE's text exactly and stops the configuration when it is not there.
#  - A host bus with more channels than the bus's layout made the wrapper silence the whole
#    block. Ardour does so on a mono track with strict I/O: it asks for a mono output, which the
#    plug-in refuses (its input and output match), and then hands over two channels anyway. The
#    bus's own channels are now processed and the host's extra ones left silent.
get_target_property(juce_module_path juce::juce_audio_plugin_client INTERFACE_JUCE_MODULE_PATH)
set(juce_vst3_wrapper "${juce_module_path}/juce_audio_plugin_client/VST3/juce_VST3_Wrapper.cpp")
set(juce_vst3_common "${juce_module_path}/juce_audio_processors/format_types/juce_VST3Common.h")
set(vst3_copy "${CMAKE_BINARY_DIR}/juce_vst3_client")

function(brisquel_patch_text variable file old new)
    string(FIND "${${variable}}" "${old}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "JUCE's ${file} is not the one these corrections are for: no \"${old}\"")
    endif()
    string(REPLACE "${old}" "${new}" text "${${variable}}")
    set(${variable} "${text}" PARENT_SCOPE)
endfunction()

file(READ "${juce_vst3_common}" common)
brisquel_patch_text(common "${juce_vst3_common}"
    [==[        if (mapIterator->isHostActive() && (anyChannelIsNull || (int) mapIterator->size() != it->numChannels))]==]
    [==[        if (mapIterator->isHostActive() && (anyChannelIsNull || (int) mapIterator->size() > it->numChannels))]==])
brisquel_patch_text(common "${juce_vst3_common}"
    [==[                else
                {
                    for (size_t j = 0; j < mapping.size(); ++j)
                    {
                        auto* hostChannel = getAudioBusPointer (detail::Tag<FloatType>{}, bus)[j];
                        FloatVectorOperations::clear (hostChannel, (size_t) data.numSamples);
                    }
                }]==]
    [==[                else
                {
                    for (size_t j = 0; j < mapping.size(); ++j)
                    {
                        auto* hostChannel = getAudioBusPointer (detail::Tag<FloatType>{}, bus)[j];
                        FloatVectorOperations::clear (hostChannel, (size_t) data.numSamples);
                    }
                }

                for (auto j = (int) mapping.size(); j < bus.numChannels; ++j)
                    FloatVectorOperations::clear (getAudioBusPointer (detail::Tag<FloatType>{}, bus)[j], (size_t) data.numSamples);]==])

# The wrapper includes the corrected header, and its own neighbours by their module paths.
file(READ "${juce_vst3_wrapper}" wrapper)
brisquel_patch_text(wrapper "${juce_vst3_wrapper}"
    [==[#include <juce_audio_processors/format_types/juce_VST3Common.h>]==]
    [==[#include "juce_VST3Common.h"]==])
string(REPLACE "#include \"../utility/" "#include \"${juce_module_path}/juce_audio_plugin_client/utility/" wrapper "${wrapper}")

# Written only when the text changes, so that a configure run does not rebuild the client.
function(brisquel_write_copy name text)
    file(WRITE "${vst3_copy}/${name}.new" "${text}")
    configure_file("${vst3_copy}/${name}.new" "${vst3_copy}/${name}" COPYONLY)
endfunction()
brisquel_write_copy(juce_VST3Common.h "${common}")
brisquel_write_copy(juce_VST3_Wrapper.cpp "${wrapper}")
set_property(TARGET juce_audio_plugin_client_VST3 PROPERTY INTERFACE_SOURCES "${vst3_copy}/juce_VST3_Wrapper.cpp")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${juce_vst3_wrapper}" "${juce_vst3_common}")
