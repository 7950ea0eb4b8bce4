// Saving and restoring the project state: the parameter tree plus what the engine learned.
#include "PluginProcessor.h"

#include <cmath>

namespace
{
constexpr double maxSavedOffsetSeconds = 0.05;   // wider than the widest Range; anything beyond is damage
constexpr float piSingle = 3.1415927f;

juce::String formatBandPhases (const std::vector<float>& phases)
{
    juce::StringArray pieces;
    for (float v : phases)
        pieces.add (juce::String (v, 5));
    return pieces.joinIntoString (",");
}

std::vector<float> parseBandPhases (const juce::String& text)
{
    std::vector<float> phases;
    if (text.isEmpty())
        return phases;
    juce::StringArray pieces;
    pieces.addTokens (text, ",", "");
    for (const auto& piece : pieces)
    {
        auto v = (float) piece.getDoubleValue();
        v = std::isfinite (v) ? juce::jlimit (-piSingle, piSingle, v) : 0.0f;
        phases.push_back (v);
        if ((int) phases.size() >= brisquel::maxBands)
            break;
    }
    return phases;
}
} // namespace

void BrisquelProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    auto state = apvts.copyState();
    auto xml = state.createXml();
    if (xml == nullptr)
        return;

    const auto learned = engine.getLearnedState();
    auto* element = xml->createNewChildElement ("Learned");
    element->setAttribute ("offsetSeconds", learned.offsetSeconds);
    element->setAttribute ("polarity", learned.polarity);
    element->setAttribute ("bandPhase", formatBandPhases (learned.bandPhase));
    element->setAttribute ("version", 1);

    copyXmlToBinary (*xml, destData);
}

void BrisquelProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr)
        return;

    if (auto* element = xml->getChildByName ("Learned"))
    {
        brisquel::LearnedState learned;
        double offset = element->getDoubleAttribute ("offsetSeconds", 0.0);
        if (! std::isfinite (offset))
            offset = 0.0;
        learned.offsetSeconds = juce::jlimit (-maxSavedOffsetSeconds, maxSavedOffsetSeconds, offset);
        learned.polarity = element->getIntAttribute ("polarity", 1) < 0 ? -1 : +1;
        learned.bandPhase = parseBandPhases (element->getStringAttribute ("bandPhase"));
        engine.setLearnedState (learned);
        xml->removeChildElement (element, true);
    }

    if (xml->hasTagName (apvts.state.getType()))
        apvts.replaceState (juce::ValueTree::fromXml (*xml));
}
