// Saving and restoring the project state: the parameter tree plus what the engine learned.
#include "PluginProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace
{
constexpr double maxSavedOffsetSeconds = 0.05;   // wider than the widest Range; anything beyond is damage
constexpr float piSingle = 3.1415927f;
constexpr uint32_t xmlBlockMagic = 0x21324356;   // the framework's binary XML wrapper
constexpr int headerBytes = 8;                   // magic and text length
constexpr int textPadding = 4;                   // longest UTF-8 sequence the decoder may run into
constexpr int maxElementDepth = 64;              // our tree is two deep; the framework's parser recurses per level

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

// A strict reading of the text as one well-formed element tree. The framework's parser is
// lenient where that hurts: a document that simply stops, or an attribute without quotes, yields
// a partial tree, and every parameter missing from it would be reset to its default. It also
// recurses once per nesting level without bound, it expands entities declared in a document type
// definition recursively (a self-referencing one never returns), and it never gets past a
// processing instruction inside an element that text follows. Our writer emits none of these.
class WellFormedText
{
public:
    WellFormedText (const char* textToCheck, size_t length) : text (textToCheck), end (length)
    {
        if (const auto* nul = static_cast<const char*> (std::memchr (text, 0, length)))
            end = (size_t) (nul - text);   // the parser stops at a zero byte
    }

    bool check()
    {
        if (! isValidUtf8())
            return false;
        skipMisc();
        if (! element())
            return false;
        skipMisc();
        return ok && i == end;
    }

private:
    static bool isNameChar (char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
               || c == '_' || c == '-' || c == ':' || c == '.';
    }
    // Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF). The framework's
    // decoder and its character stepping disagree on anything else, and the parser then walks
    // off the end of its own copy of the text.
    bool isValidUtf8() const
    {
        const auto* bytes = reinterpret_cast<const unsigned char*> (text);
        for (size_t k = 0; k < end;)
        {
            const unsigned char lead = bytes[k];
            int extra = 0;
            uint32_t value = 0, lowest = 0;
            if (lead < 0x80)
            {
                ++k;
                continue;
            }
            if (lead >= 0xc2 && lead <= 0xdf) { extra = 1; value = lead & 0x1fu; lowest = 0x80; }
            else if (lead >= 0xe0 && lead <= 0xef) { extra = 2; value = lead & 0x0fu; lowest = 0x800; }
            else if (lead >= 0xf0 && lead <= 0xf4) { extra = 3; value = lead & 0x07u; lowest = 0x10000; }
            else
                return false;
            if (k + (size_t) extra >= end)
                return false;   // cut off
            for (int e = 1; e <= extra; ++e)
            {
                const unsigned char next = bytes[k + (size_t) e];
                if ((next & 0xc0) != 0x80)
                    return false;
                value = (value << 6) | (next & 0x3fu);
            }
            if (value < lowest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
                return false;
            k += (size_t) extra + 1;
        }
        return true;
    }

    static bool isSpace (char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    bool startsWith (const char* token) const
    {
        const auto n = std::strlen (token);
        return i + n <= end && std::memcmp (text + i, token, n) == 0;
    }

    void skipPast (const char* token)
    {
        const auto n = std::strlen (token);
        for (; i + n <= end; ++i)
            if (std::memcmp (text + i, token, n) == 0)
            {
                i += n;
                return;
            }
        ok = false;   // unterminated
        i = end;
    }

    void skipSpace()
    {
        while (i < end && isSpace (text[i]))
            ++i;
    }

    // Whitespace, comments and processing instructions (the header among them).
    void skipMisc()
    {
        for (;;)
        {
            skipSpace();
            if (startsWith ("<!--"))
                skipPast ("-->");
            else if (startsWith ("<?"))
                skipPast ("?>");
            else
                return;
        }
    }

    size_t name()
    {
        const auto start = i;
        while (i < end && isNameChar (text[i]))
            ++i;
        return i - start;
    }

    bool element()
    {
        if (++depth > maxElementDepth || ! startsWith ("<"))
            return false;
        ++i;
        const auto nameStart = i;
        const auto nameLength = name();
        if (nameLength == 0)
            return false;

        // Attributes, each name="value" or name='value' after whitespace, each name once: the
        // parameter tree would keep both of two "value" entries, read the first and save the last.
        std::vector<std::string_view> names;
        for (;;)
        {
            const bool spaced = i < end && isSpace (text[i]);
            skipSpace();
            const bool closesHere = startsWith ("/>");
            if (closesHere || startsWith (">"))
            {
                i += closesHere ? 2 : 1;
                std::sort (names.begin(), names.end());
                if (std::adjacent_find (names.begin(), names.end()) != names.end())
                    return false;
                if (closesHere)
                {
                    --depth;
                    return true;
                }
                break;
            }
            const auto attributeStart = i;
            if (! spaced || name() == 0)
                return false;
            names.emplace_back (text + attributeStart, i - attributeStart);
            skipSpace();
            if (! startsWith ("="))
                return false;
            ++i;
            skipSpace();
            if (i >= end || (text[i] != '"' && text[i] != '\''))
                return false;
            const char quote = text[i++];
            while (i < end && text[i] != quote)
                if (text[i++] == '<')
                    return false;
            if (i >= end)
                return false;
            ++i;
        }

        for (;;)   // content, up to the matching closing tag
        {
            while (i < end && text[i] != '<')
                ++i;
            if (i >= end)
                return false;
            if (startsWith ("<!--"))
                skipPast ("-->");
            else if (startsWith ("<![CDATA["))
                skipPast ("]]>");
            else if (startsWith ("<?"))
                return false;   // the framework's parser loops forever on one followed by text
            else if (startsWith ("</"))
            {
                i += 2;
                const auto closeStart = i;
                if (name() != nameLength || std::memcmp (text + closeStart, text + nameStart, nameLength) != 0)
                    return false;
                skipSpace();
                if (! startsWith (">"))
                    return false;
                ++i;
                --depth;
                return true;
            }
            else if (startsWith ("<!"))
                return false;   // no document type definitions or other declarations
            else if (! element())
                return false;
            if (! ok)
                return false;
        }
    }

    const char* text;
    size_t end;
    size_t i = 0;
    int depth = 0;
    bool ok = true;
};

// The framework's reader, behind two guards: the text must be well formed as above, and the
// framework's UTF-8 decoder, which reads up to three bytes past the text when its last character
// is cut off, only ever sees a copy with a zero tail.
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

    if (! WellFormedText (text, (size_t) length).check())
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
// or infinity. Such an entry takes the parameter's current value, so that parameter keeps it
// (a missing entry would reset it to its default).
void keepParametersWithNonFiniteValues (juce::XmlElement& root, juce::AudioProcessorValueTreeState& apvts)
{
    for (auto* child = root.getFirstChildElement(); child != nullptr;)
    {
        auto* next = child->getNextElement();
        if (child->hasAttribute ("value")
            && ! std::isfinite ((float) child->getStringAttribute ("value").getDoubleValue()))
        {
            if (auto* raw = apvts.getRawParameterValue (child->getStringAttribute ("id")))
                child->setAttribute ("value", (double) raw->load());
            else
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
    }
    // Every "Learned" child goes, not only the first: one left in the parameter tree would be
    // saved ahead of the real one and shadow it at the next restore.
    while (auto* element = xml->getChildByName ("Learned"))
        xml->removeChildElement (element, true);

    if (xml->hasTagName (apvts.state.getType()))
    {
        keepParametersWithNonFiniteValues (*xml, apvts);
        apvts.replaceState (juce::ValueTree::fromXml (*xml));
    }
}
