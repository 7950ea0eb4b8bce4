#pragma once

// The ten parameters as LV2 input control ports, the convention that generic editors,
// automation, presets and command-line hosts read. JUCE 7.0.5's LV2 client knows only patch
// properties; cmake/Lv2.cmake compiles it with hooks into this file, and cmake/lv2_turtle.py
// writes the ports into dsp.ttl from the parameters JUCE describes there, in the same order.
//
// A port is the host's: the plug-in takes a port's value when it differs from the last value it
// took from that port, starting from the parameter's default. A port left at its default (a
// session saved before the ports existed holds no port values) or left where it was (a preset
// or state that holds none restored into a running instance) does not overwrite what a restore
// set; a port the host moved does, in a new instance too. The plug-in's own changes, from its
// window or a restore, go back to the host through the window's port writes (HostPortWriter),
// which is how LV2 lets a UI move a control port.
//
// Included by the LV2 client only, after JUCE's LV2 headers.
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace brisquel::lv2
{
class ParameterPorts
{
public:
    // firstPort: the index of the first parameter port (after JUCE's own ports); the ports follow
    // the processor's parameter order. Message thread, at instantiation.
    ParameterPorts (juce::AudioProcessor& processorIn, uint32_t firstPortIn, LV2_URID_Map map)
        : parameters (processorIn.getParameters()),
          firstPort (firstPortIn),
          count ((size_t) parameters.size()),
          buffers (count, nullptr),
          held (new std::atomic<float>[count]),
          urids (count, 0)
    {
        for (size_t i = 0; i < count; ++i)
        {
            held[i].store (plainDefault ((int) i));
            const auto uri = juce::String (JucePlugin_LV2URI) + ":" + parameterId ((int) i);
            urids[i] = map.map (map.handle, uri.toRawUTF8());
        }
    }

    // connect_port: false for a port that is not a parameter's.
    bool connect (uint32_t port, void* data)
    {
        if (port < firstPort || port - firstPort >= count)
            return false;
        buffers[port - firstPort] = static_cast<const float*> (data);
        return true;
    }

    // Audio thread, at the start of run(): the ports the host has moved since the last block, as
    // `set (property, plainValue)` (the client's setter for a host's change). Allocates nothing.
    template <typename Set>
    void takeHostChanges (Set&& set)
    {
        for (size_t i = 0; i < count; ++i)
        {
            if (buffers[i] == nullptr)
                continue;
            const float value = *buffers[i];
            if (! std::isfinite (value) || value == held[i].load (std::memory_order_relaxed))
                continue;
            set (urids[i], value);
            // After the parameter: a window that sees the host's new value sees the parameter's too,
            // and never writes the old one back.
            held[i].store (value, std::memory_order_release);
        }
    }

    size_t size() const { return count; }
    uint32_t portIndex (size_t i) const { return firstPort + (uint32_t) i; }

    // What the host last set port i to (its default before the host set it). Any thread.
    float hostValue (size_t i) const { return held[i].load (std::memory_order_acquire); }

    // The parameter's value in the port's terms (a choice's index, the percent). Any thread.
    float pluginValue (size_t i) const { return toPlain ((int) i, parameters[(int) i]->getValue()); }

    // The value the plug-in makes of a port value: a host that holds 37.4 for a parameter in whole
    // percents agrees with a plug-in that holds 37.
    float pluginValueFor (size_t i, float portValue) const
    {
        if (auto* ranged = dynamic_cast<const juce::RangedAudioParameter*> (parameters[(int) i]))
            return ranged->convertFrom0to1 (ranged->convertTo0to1 (portValue));
        return portValue;
    }

private:
    float toPlain (int i, float normalised) const
    {
        if (auto* ranged = dynamic_cast<const juce::RangedAudioParameter*> (parameters[i]))
            return ranged->convertFrom0to1 (normalised);
        return normalised;
    }

    float plainDefault (int i) const { return toPlain (i, parameters[i]->getDefaultValue()); }

    juce::String parameterId (int i) const
    {
        if (auto* withId = dynamic_cast<const juce::AudioProcessorParameterWithID*> (parameters[i]))
            return withId->paramID;
        return juce::String (i);
    }

    const juce::Array<juce::AudioProcessorParameter*>& parameters;
    const uint32_t firstPort;
    const size_t count;
    std::vector<const float*> buffers;
    // What the host last set each port to; written on the audio thread, read by the window.
    std::unique_ptr<std::atomic<float>[]> held;
    std::vector<LV2_URID> urids;
};

// The window's side: every parameter the plug-in holds at a value other than the host's port
// (the window moved it, or a restore set it) is written to the host through the UI's port
// write, so the host's control, its automation and its saved port values follow. Runs on the
// UI's thread (JUCE's message loop, which the host drives while the window is open).
class HostPortWriter : private juce::Timer
{
public:
    using Write = std::function<void (uint32_t port, float value)>;

    HostPortWriter (const ParameterPorts& portsIn, Write writeIn)
        : ports (portsIn), write (std::move (writeIn)), asked (ports.size(), std::nanf (""))
    {
        // From the first tick on, not while the host is still making the window.
        startTimer (refreshMs);
    }

    ~HostPortWriter() override { stopTimer(); }

private:
    // About the editor's own refresh: a host sees a change in the window within a frame or two.
    static constexpr int refreshMs = 40;

    void timerCallback() override
    {
        for (size_t i = 0; i < ports.size(); ++i)
        {
            // The host's value first (see takeHostChanges).
            const float host = ports.hostValue (i);
            const float value = ports.pluginValue (i);
            if (ports.pluginValueFor (i, host) == value)
            {
                asked[i] = std::nanf ("");
                continue;
            }
            // Once per value: a host that keeps its own (automation playing) is not asked again.
            if (value == asked[i])
                continue;
            asked[i] = value;
            write (ports.portIndex (i), value);
        }
    }

    const ParameterPorts& ports;
    const Write write;
    std::vector<float> asked;
};

// buf-size's maximum block length, which JUCE's client requires. Audacity 3.2 gives it as an
// atom:Int eight bytes long (its own size_t), where an atom:Int has four; JUCE's reader then
// finds no length and the instantiation fails, so that form is read as the 64-bit value it holds.
inline juce::Optional<int64_t> maxBlockLength (const juce::lv2_shared::NumericAtomParser& parser,
                                               const LV2_Options_Option* option, LV2_URID_Map map)
{
    if (const auto standard = parser.parseNumericOption<int64_t> (option))
        return standard;
    if (option == nullptr || option->value == nullptr || option->size != sizeof (int64_t)
        || option->type != map.map (map.handle, LV2_ATOM__Int))
        return {};
    int64_t value = 0;
    std::memcpy (&value, option->value, sizeof (value));
    if (value <= 0 || value > std::numeric_limits<int>::max())
        return {};
    return value;
}
}   // namespace brisquel::lv2
