// Saving and restoring the project state: the parameter tree plus what the engine learned.
#include "PluginProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
constexpr double maxSavedOffsetSeconds = 0.05;   // wider than the widest Range; anything beyond is damage
constexpr float piSingle = 3.1415927f;
constexpr uint32_t xmlBlockMagic = 0x21324356;   // the framework's binary XML wrapper
constexpr int headerBytes = 8;                   // magic and text length
constexpr int textPadding = 4;                   // longest UTF-8 sequence the decoder may run into
constexpr int maxElementDepth = 64;              // our tree is two deep; the parser recurses per level

juce::String formatBandPhases (const std::vector<float>& phases)
{
    juce::StringArray pieces;
    for (float v : phases)
        pieces.add (juce::String (v, 5));
    return pieces.joinIntoString (",");
}

// Split at every comma, without building the whole list: a block may hold far more than we keep.
std::vector<float> parseBandPhases (const juce::String& text)
{
    std::vector<float> phases;
    if (text.isEmpty())
        return phases;
    phases.reserve ((size_t) brisquel::maxBands);
    for (int start = 0; (int) phases.size() < brisquel::maxBands;)
    {
        const int comma = text.indexOfChar (start, ',');
        const auto piece = comma < 0 ? text.substring (start) : text.substring (start, comma);
        auto v = (float) piece.getDoubleValue();
        v = std::isfinite (v) ? juce::jlimit (-piSingle, piSingle, v) : 0.0f;
        phases.push_back (v);
        if (comma < 0)
            break;
        start = comma + 1;
    }
    return phases;
}

// The sign of the attribute's integer value, read from the digits themselves: the framework's
// integer conversion wraps (and overflows) on long digit strings.
int parsePolarity (const juce::XmlElement& element)
{
    if (! element.hasAttribute ("polarity"))
        return +1;
    auto p = element.getStringAttribute ("polarity").getCharPointer().findEndOfWhitespace();
    if (*p != '-')
        return +1;
    for (++p; *p >= '0' && *p <= '9'; ++p)
        if (*p != '0')
            return -1;
    return +1;
}

// Element nesting of the text as the framework's parser would see it, counted generously: that
// parser recurses once per level, so a deeply nested block would exhaust the host's stack.
bool nestsTooDeep (const char* text, size_t length)
{
    auto startsWith = [&] (size_t i, const char* token)
    {
        const auto n = std::strlen (token);
        return i + n <= length && std::memcmp (text + i, token, n) == 0;
    };
    auto skipPast = [&] (size_t i, const char* token)
    {
        const auto n = std::strlen (token);
        for (; i + n <= length; ++i)
            if (std::memcmp (text + i, token, n) == 0)
                return i + n;
        return length;
    };

    int depth = 0;
    for (size_t i = 0; i < length;)
    {
        if (text[i] != '<')
            ++i;
        else if (startsWith (i, "<!--"))
            i = skipPast (i + 4, "-->");
        else if (startsWith (i, "<![CDATA["))
            i = skipPast (i + 9, "]]>");
        else if (startsWith (i, "<?"))
            i = skipPast (i + 2, "?>");
        else if (startsWith (i, "<!"))
            i = skipPast (i + 2, ">");
        else if (startsWith (i, "</"))
        {
            --depth;
            i = skipPast (i + 2, ">");
        }
        else
        {
            // An opening tag: quoted attribute values may hold '>' and "/>".
            char previous = 0;
            for (++i; i < length && text[i] != '>'; ++i)
            {
                if (text[i] == '"' || text[i] == '\'')
                {
                    const char quote = text[i];
                    for (++i; i < length && text[i] != quote; ++i) {}
                    if (i >= length)
                        break;
                }
                previous = text[i];
            }
            if (previous != '/' && ++depth > maxElementDepth)
                return true;
            ++i;
        }
    }
    return false;
}

// The framework's reader, behind three checks it lacks: its UTF-8 decoder reads up to three bytes
// past the text when the last character is cut off, its parser recurses without bound on nested
// elements, and it expands entities declared in a document type definition recursively (a
// self-referencing one never returns). Our own blocks have none of these.
std::unique_ptr<juce::XmlElement> readStateXml (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= headerBytes)
        return nullptr;
    const auto* bytes = static_cast<const char*> (data);
    if (juce::ByteOrder::littleEndianInt (bytes) != xmlBlockMagic)
        return nullptr;
    const auto storedLength = (int) juce::ByteOrder::littleEndianInt (bytes + 4);
    if (storedLength <= 0)
        return nullptr;
    const int length = juce::jmin (sizeInBytes - headerBytes, storedLength);
    if (length > std::numeric_limits<int>::max() - headerBytes - textPadding)
        return nullptr;
    const char* text = bytes + headerBytes;

    static const char doctype[] = "<!DOCTYPE";
    if (std::search (text, text + length, doctype, doctype + sizeof (doctype) - 1) != text + length)
        return nullptr;
    if (nestsTooDeep (text, (size_t) length))
        return nullptr;

    juce::MemoryBlock padded ((size_t) (headerBytes + length + textPadding), true);
    auto* copy = static_cast<char*> (padded.getData());
    std::memcpy (copy, bytes, (size_t) headerBytes);
    const auto lengthLE = juce::ByteOrder::swapIfBigEndian ((uint32_t) length);
    std::memcpy (copy + 4, &lengthLE, 4);
    std::memcpy (copy + headerBytes, text, (size_t) length);
    return juce::AudioProcessor::getXmlFromBinary (copy, (int) padded.getSize());
}

// A parameter value that is not a finite number would reach the host and the raw handles as NaN
// or infinity; such an entry is dropped, so that parameter keeps its value.
void dropNonFiniteParameterValues (juce::XmlElement& root)
{
    for (auto* child = root.getFirstChildElement(); child != nullptr;)
    {
        auto* next = child->getNextElement();
        if (child->hasAttribute ("value"))
        {
            const auto v = (float) child->getStringAttribute ("value").getDoubleValue();
            if (! std::isfinite (v))
                root.removeChildElement (child, true);
        }
        child = next;
    }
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
    auto xml = readStateXml (data, sizeInBytes);
    if (xml == nullptr)
        return;

    if (auto* element = xml->getChildByName ("Learned"))
    {
        brisquel::LearnedState learned;
        double offset = element->getDoubleAttribute ("offsetSeconds", 0.0);
        if (! std::isfinite (offset))
            offset = 0.0;
        learned.offsetSeconds = juce::jlimit (-maxSavedOffsetSeconds, maxSavedOffsetSeconds, offset);
        learned.polarity = parsePolarity (*element);
        learned.bandPhase = parseBandPhases (element->getStringAttribute ("bandPhase"));
        engine.setLearnedState (learned);
        xml->removeChildElement (element, true);
    }

    if (xml->hasTagName (apvts.state.getType()))
    {
        dropNonFiniteParameterValues (*xml);
        apvts.replaceState (juce::ValueTree::fromXml (*xml));
    }
}
