#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class BrisquelProcessor;

// The plug-in window.
class BrisquelEditor : public juce::AudioProcessorEditor,
                       private juce::Timer
{
public:
    explicit BrisquelEditor (BrisquelProcessor& p);
    ~BrisquelEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;

private:
    BrisquelProcessor& processorRef;
};
