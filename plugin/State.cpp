// Saving and restoring the project state: the parameter tree plus what the engine learned.
#include "BrisquelProcessor.h"
#include "WellFormedXml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace brisquel
{
namespace
{
constexpr double maxSavedOffsetSeconds = 0.25;   // wider than the widest Range; anything beyond is damage
constexpr uint32_t xmlBlockMagic = 0x21324356;   // the framework's binary XML wrapper
constexpr int headerBytes = 8;                   // magic and text length
constexpr int textPadding = 4;                   // longest UTF-8 sequence the decoder may run into

// The shortest text that reads back to the same double, in the C locale's form on every platform.
juce::String formatExact (double value)
{
    char text[32];
    const auto result = std::to_chars (text, text + sizeof (text), value);
    return juce::String (text, (size_t) (result.ptr - text));
}

// The number at the start of the text, read as the framework reads attribute values (leading
// whitespace and a sign, "nan" and "inf", whatever follows ignored, 0 when there is no number),
// but correctly rounded on every platform (the framework's own reader is not on MinGW) and without
// its integer overflow on exponents of ten digits and more.
double parseNumber (const juce::String& text)
{
    const auto utf8 = text.toStdString();
    const char* p = utf8.c_str();
    const char* end = p + utf8.size();
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        ++p;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+'))
        negative = *p++ == '-';
    if (p >= end || *p == '-' || *p == '+')
        return 0.0;

    double value = 0.0;
    const auto result = std::from_chars (p, end, value);
    if (result.ec == std::errc::invalid_argument)
        return 0.0;
    if (result.ec == std::errc::result_out_of_range)
    {
        // Beyond the double range one way or the other: the decimal exponent tells which.
        long magnitude = 0, exponent = 0;
        bool seenDigit = false, seenPoint = false;
        const char* q = p;
        for (; q < result.ptr && *q != 'e' && *q != 'E'; ++q)
        {
            if (*q == '.')
                seenPoint = true;
            else if (*q != '0' || seenDigit)
            {
                if (! seenDigit && seenPoint)
                    --magnitude;   // the first significant digit after leading zeros of the fraction
                seenDigit = true;
                if (! seenPoint)
                    ++magnitude;
            }
            else if (seenPoint)
                --magnitude;
        }
        if (q < result.ptr)
        {
            const bool negativeExponent = q + 1 < result.ptr && q[1] == '-';
            for (++q; q < result.ptr; ++q)
                if (*q >= '0' && *q <= '9')
                    exponent = std::min (exponent * 10 + (*q - '0'), 100000L);
            if (negativeExponent)
                exponent = -exponent;
        }
        value = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return negative ? -value : value;
}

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
        auto v = (float) parseNumber (piece);
        v = std::isfinite (v) ? juce::jlimit (-brisquel::piSingle, brisquel::piSingle, v) : 0.0f;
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

// The side-chain timing choice as the document names it; anything else reads as the host default.
const char* const sidechainTimingNames[] = { "host", "inStep", "late" };

int parseSidechainTiming (const juce::XmlElement& options)
{
    const auto text = options.getStringAttribute ("sidechainTiming");
    for (int i = 0; i < 3; ++i)
        if (text == sidechainTimingNames[i])
            return i;
    return BrisquelProcessor::hostDefault;
}

// A small index written by our own save: its digits and nothing else, within [0, count).
int parseIndex (const juce::XmlElement& options, const char* name, int count)
{
    const auto text = options.getStringAttribute (name);
    if (text.isEmpty() || text.length() > 3 || ! text.containsOnly ("0123456789"))
        return -1;
    const int value = text.getIntValue();
    return value < count ? value : -1;
}

// The group's latency class as saved, -1 when the document has none (1.0.0) or it is damaged.
int parseGroupClass (const juce::XmlElement* options)
{
    if (options == nullptr)
        return -1;
    const int mode = parseIndex (*options, "groupMode", 2);
    const int range = parseIndex (*options, "groupRange", brisquel::rangeCount);
    return mode >= 0 && range >= 0 ? mode * brisquel::rangeCount + range : -1;
}

// The framework's reader, behind two guards: the text must be well formed (WellFormedXml.h), and the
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

    if (! WellFormedXml (text, (size_t) length).check())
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
// (a missing entry would reset it to its default). Every other value is rewritten as the
// framework writes it (enough digits for a float).
void keepParametersWithNonFiniteValues (juce::XmlElement& root, juce::AudioProcessorValueTreeState& apvts)
{
    for (auto* child = root.getFirstChildElement(); child != nullptr;)
    {
        auto* next = child->getNextElement();
        if (child->hasAttribute ("value"))
        {
            // The framework reads the value again: it gets it in its own form, which its reader handles.
            const double v = parseNumber (child->getStringAttribute ("value"));
            if (std::isfinite ((float) v))
                child->setAttribute ("value", v);
            else if (auto* raw = apvts.getRawParameterValue (child->getStringAttribute ("id")))
                child->setAttribute ("value", (double) raw->load());
            else
                root.removeChildElement (child, true);
        }
        child = next;
    }
}
// A parameter the document does not hold keeps what the instance had, by the framework's rule;
// "longrange" did not exist before the long Ranges, so its absence means Off.
void offUnlessSaved (juce::XmlElement& root, const char* id)
{
    for (auto* child = root.getFirstChildElement(); child != nullptr; child = child->getNextElement())
        if (child->getStringAttribute ("id") == id)
            return;
    auto* param = root.createNewChildElement ("PARAM");
    param->setAttribute ("id", id);
    param->setAttribute ("value", 0.0);
}
}   // namespace

void BrisquelProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    auto state = apvts.copyState();

    // A host can automate a parameter to a value that is not a number; the project then keeps
    // the parameter's default. Mended in the tree, before anything turns the value into text.
    for (auto child : state)
    {
        const auto value = child.getProperty ("value");
        if (! value.isDouble() || std::isfinite ((double) value))
            continue;
        if (auto* p = apvts.getParameter (child.getProperty ("id").toString()))
            child.setProperty ("value", (double) p->convertFrom0to1 (p->getDefaultValue()), nullptr);
    }

    auto xml = state.createXml();
    if (xml == nullptr)
        return;

    // Settings that are not host parameters, ahead of "Learned", which stays the last child.
    // Documents without it (1.0.0) restore the defaults.
    auto* options = xml->createNewChildElement ("Options");
    options->setAttribute ("sidechainTiming", sidechainTimingNames[juce::jlimit (0, 2, sidechainTiming.load())]);
    // The widest latency the group asks for now, so that a reopened session reports its final
    // latencies from the moment each instance is restored (restoredGroupClass).
    if (const int widest = widestGroupClass (stereoMode() == 0 ? groupIndex() : -1); widest >= 0)
    {
        options->setAttribute ("groupMode", widest / brisquel::rangeCount);
        options->setAttribute ("groupRange", widest % brisquel::rangeCount);
    }

    const auto learned = engine.getLearnedState();
    auto* element = xml->createNewChildElement ("Learned");
    element->setAttribute ("offsetSeconds", formatExact (learned.offsetSeconds));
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

    brisquel::LearnedState learned { false, 0.0, +1, {} };
    if (auto* element = xml->getChildByName ("Learned"))
    {
        learned.valid = true;
        double offset = parseNumber (element->getStringAttribute ("offsetSeconds"));
        if (! std::isfinite (offset))
            offset = 0.0;
        learned.offsetSeconds = juce::jlimit (-maxSavedOffsetSeconds, maxSavedOffsetSeconds, offset);
        learned.polarity = parsePolarity (*element);
        learned.bandPhase = parseBandPhases (element->getStringAttribute ("bandPhase"));
    }
    // Every "Learned" child goes, not only the first: one left in the parameter tree would be
    // saved ahead of the real one and shadow it at the next restore.
    while (auto* element = xml->getChildByName ("Learned"))
        xml->removeChildElement (element, true);

    // Restored with the parameters; a document from before the choice existed gives the host default.
    const auto* options = xml->getChildByName ("Options");
    const int timing = options != nullptr ? parseSidechainTiming (*options) : (int) hostDefault;
    const int groupClass = parseGroupClass (options);
    while (auto* element = xml->getChildByName ("Options"))
        xml->removeChildElement (element, true);

    if (xml->hasTagName (apvts.state.getType()))
    {
        sidechainTiming.store (timing);
        keepParametersWithNonFiniteValues (*xml, apvts);
        offUnlessSaved (*xml, ParameterIds::longRange);
        apvts.replaceState (juce::ValueTree::fromXml (*xml));
        engine.provideRange (readSettings().rangeIndex);   // the window of a restored long Range, without waiting for the timer
        // The latency this instance will have in the restored session, reported now: a host may
        // read it before any timer ticks.
        restoredAtVoteChanges.store (-1);
        restoredGroupClass.store (groupClass);
        castGroupVote();
        reportLatency (currentLatency());
    }

    // After the parameters: a block that sees the restored reference for the first time forgets
    // what was learned from the old one (runEngineBlock), and only then takes the restored values.
    if (learned.valid)
        engine.setLearnedState (learned);
}
}   // namespace brisquel
