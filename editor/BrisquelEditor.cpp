#include "BrisquelEditor.h"
#include "../plugin/PluginProcessor.h"

BrisquelEditor::BrisquelEditor (BrisquelProcessor& p)
    : juce::AudioProcessorEditor (p), processorRef (p)
{
    setResizable (false, false);
    setSize (900, 530);
    startTimer (33);
}

BrisquelEditor::~BrisquelEditor()
{
    stopTimer();
}

void BrisquelEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff14161b));
}

void BrisquelEditor::resized() {}

void BrisquelEditor::timerCallback()
{
    repaint();
}
