#pragma once

// The host's transport as the processor reads it: a time in samples and the playing flag. The
// fields are atomics, so that a test can move the transport while an audio thread reads it.
#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>

struct TestPlayHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        if (givesTime)
            info.setTimeInSamples (position.load());
        info.setIsPlaying (playing.load());
        return info;
    }

    std::atomic<int64_t> position { 0 };
    std::atomic<bool> playing { true };
    bool givesTime = true;   // false: a host that gives no time in samples
};
