// libFuzzer target: any block handed to setStateInformation. Besides crashes and sanitizer
// reports it checks what a restore may leave behind: parameters inside their ranges, a finite
// learned state within its limits, and a saved state that restores to itself.
#include "plugin/PluginProcessor.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace
{
const char* const parameterIds[] = { "mode", "range", "hold", "group", "role", "stereo", "polarity", "response", "strength" };

[[noreturn]] void fail (const char* what)
{
    std::fprintf (stderr, "state fuzzer: %s\n", what);
    std::abort();
}

struct Harness
{
    juce::ScopedJuceInitialiser_GUI juce;
    BrisquelProcessor processor;
    juce::AudioBuffer<float> buffer { 4, 64 };
    juce::MidiBuffer midi;

    Harness() { processor.prepareToPlay (48000.0, 64); }

    void checkInvariants()
    {
        for (const auto* id : parameterIds)
        {
            auto* parameter = processor.apvts.getParameter (id);
            const float raw = processor.apvts.getRawParameterValue (id)->load();
            const auto range = processor.apvts.getParameterRange (id);
            if (! std::isfinite (raw) || raw < range.start || raw > range.end)
                fail ("parameter outside its range");
            if (! (parameter->getValue() >= 0.0f && parameter->getValue() <= 1.0f))
                fail ("normalised parameter outside 0..1");
        }
        const auto learned = processor.engine.getLearnedState();
        if (! std::isfinite (learned.offsetSeconds) || std::fabs (learned.offsetSeconds) > 0.05 + 1.0e-9)
            fail ("learned offset outside +-0.05 s");
        if (learned.polarity != 1 && learned.polarity != -1)
            fail ("polarity other than +-1");
        for (float v : learned.bandPhase)
            if (! std::isfinite (v) || std::fabs (v) > 3.1415927f)
                fail ("band phase outside +-pi");
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static Harness h;
    auto& p = h.processor;
    if (size > (size_t) std::numeric_limits<int>::max())
        return 0;

    p.setStateInformation (data, (int) size);
    h.checkInvariants();

    // Whatever was restored, saving and restoring it again changes nothing.
    juce::MemoryBlock first, second;
    p.getStateInformation (first);
    p.setStateInformation (first.getData(), (int) first.getSize());
    p.getStateInformation (second);
    if (first != second)
        fail ("a saved state does not restore to itself");

    // The audio thread applies the pending record.
    h.buffer.clear();
    p.processBlock (h.buffer, h.midi);
    if (! std::isfinite (p.engine.offsetSamples) || p.engine.restorePending.load())
        fail ("restore not applied cleanly");
    return 0;
}
