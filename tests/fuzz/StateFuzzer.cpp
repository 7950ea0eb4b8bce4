// libFuzzer target: any block handed to setStateInformation. Besides crashes and sanitizer
// reports it checks what a restore may leave behind: parameters inside their ranges, a finite
// learned state within its limits, and a saved state that restores to itself.
#include "plugin/BrisquelProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <iterator>
#include <vector>

using namespace brisquel;   // the plug-in's own types

namespace
{
const char* const parameterIds[] = { "mode", "range", "hold", "group", "role", "stereo", "polarity", "response", "strength", "longrange" };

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

    // The parameters and the learned values, as a host and the engine see them.
    std::vector<double> values()
    {
        std::vector<double> v;
        for (const auto* id : parameterIds)
            v.push_back (processor.apvts.getRawParameterValue (id)->load());
        const auto learned = processor.engine.getLearnedState();
        v.push_back (learned.offsetSeconds);
        v.push_back (learned.polarity);
        for (float b : learned.bandPhase)
            v.push_back (b);
        return v;
    }

    // Band phases are saved with five decimals: they come back within half of 1e-5 (and a float step).
    static bool sameState (const std::vector<double>& a, const std::vector<double>& b)
    {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (i < bandsStart ? a[i] != b[i] : std::fabs (a[i] - b[i]) > 6.0e-6)
                return false;
        return true;
    }
    static constexpr size_t bandsStart = std::size (parameterIds) + 2;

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
        if (! std::isfinite (learned.offsetSeconds) || std::fabs (learned.offsetSeconds) > 0.25 + 1.0e-9)
            fail ("learned offset outside +-0.25 s");
        if (learned.polarity != 1 && learned.polarity != -1)
            fail ("polarity other than +-1");
        for (float v : learned.bandPhase)
            if (! std::isfinite (v) || std::fabs (v) > 3.1415927f)
                fail ("band phase outside +-pi");
    }
};
}   // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static Harness h;
    auto& p = h.processor;
    if (size > (size_t) std::numeric_limits<int>::max())
        return 0;

    p.setStateInformation (data, (int) size);
    h.checkInvariants();

    // Whatever was restored, saving it and restoring that changes nothing. (The text may differ:
    // the framework writes a parameter's value back only when restoring changed the parameter.)
    const auto before = h.values();
    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    p.setStateInformation (saved.getData(), (int) saved.getSize());
    const auto after = h.values();
    if (! h.sameState (before, after))
    {
        for (size_t i = 0; i < std::max (before.size(), after.size()); ++i)
            if (i >= before.size() || i >= after.size() || before[i] != after[i])
                std::fprintf (stderr, "value %d: %.17g -> %.17g\n", (int) i, i < before.size() ? before[i] : NAN,
                              i < after.size() ? after[i] : NAN);
        std::fprintf (stderr, "saved:\n%s\n",
                      juce::String::fromUTF8 (static_cast<const char*> (saved.getData()) + 8, (int) saved.getSize() - 9).toRawUTF8());
        fail ("a saved state does not restore to itself");
    }

    // The audio thread applies the pending record (unless the restored settings make this
    // instance a group Reference, which does not run the engine).
    h.buffer.clear();
    p.processBlock (h.buffer, h.midi);
    if (! std::isfinite (p.engine.delay.offsetSamples) || std::fabs (p.engine.delay.offsetSamples) > 0.25f * 48000.0f)
        fail ("applied offset not finite or beyond the limit");
    for (int ch = 0; ch < h.buffer.getNumChannels(); ++ch)
        for (int i = 0; i < h.buffer.getNumSamples(); ++i)
            if (h.buffer.getSample (ch, i) != 0.0f)
                fail ("silence in, sound out");
    return 0;
}
