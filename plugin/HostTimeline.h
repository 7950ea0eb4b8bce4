#pragma once

// The host's timeline at the start of each block, for the group protocol. LV2 hosts send the
// position when the transport starts, stops or jumps (Ardour does), not with every block, and
// JUCE's LV2 client gives it only to the block that brought it; between two updates the
// timeline runs on from the last one. Hosts that give it with every block are followed exactly.
#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

namespace brisquel
{
struct HostTimeline
{
    // Once per block, bypassed ones too, before the block is processed.
    void advance (juce::AudioPlayHead* head, int numSamples)
    {
        if (head != nullptr)
            if (const auto info = head->getPosition())
                if (const auto samples = info->getTimeInSamples())
                {
                    next = *samples;
                    playing = info->getIsPlaying();
                    known = true;
                }
        position = next;
        if (known && playing)
            next += numSamples;
    }

    int64_t position = 0;   // of this block's first sample; 0 until the host gives one
    bool playing = false;   // false until the host gives a position
    bool known = false;

private:
    int64_t next = 0;
};
}   // namespace brisquel
