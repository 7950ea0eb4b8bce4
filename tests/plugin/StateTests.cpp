// The saved state: the ten parameters and the learned offset, polarity and band phases, with
// every clamp and default on the way back, and blocks that are damaged in any way.
#include "GroupTestSupport.h"

#include <cmath>
#include <cstring>
#include <string>

using namespace brisquel;   // the plug-in's own types

using namespace grouptest;

namespace
{
// The order matters: the round trip pairs the first nine ids with an array of nine values by
// index, and Snapshot stores the raw values in the same order. An id inserted anywhere but at the
// end shifts those pairs.
const char* const parameterIds[] = { "mode", "range", "hold", "group", "role", "stereo", "polarity", "response", "strength", "longrange" };
constexpr float savedPi = brisquel::piSingle;   // band phases are saved in single precision
// Written in little-endian order, so a block begins with the bytes 56 43 32 21, which the
// hand-made blocks further down spell out.
constexpr uint32_t magic = 0x21324356;

// The framework's binary XML wrapper around any text, with an optional false length or magic.
juce::MemoryBlock wrap (const std::string& text, int64_t storedLength = -1, uint32_t magicNumber = magic)
{
    // The layout is a 4-byte magic, a 4-byte length, the text and one zero byte, so a block is 9
    // bytes longer than its text. The stored length does not count the zero.
    juce::MemoryOutputStream out;
    out.writeInt ((int) magicNumber);
    // Any negative storedLength selects the true size, so a negative length in the header must be
    // passed as a large positive number: 0x80000000 passes this test and then becomes the smallest
    // int in the cast.
    out.writeInt ((int) (storedLength < 0 ? (int64_t) text.size() : storedLength));
    out.write (text.data(), text.size());
    out.writeByte (0);
    return out.getMemoryBlock();
}

// Both texts go into the document unescaped, so a quote inside an id can inject another attribute.
// The duplicateAttribute case depends on that.
struct Param
{
    const char* id;
    const char* value;
};

// A state document as our own writer lays it out; learned == nullptr leaves "Learned" out.
std::string document (std::initializer_list<Param> params, const char* learned, const char* root = "Brisquel")
{
    // Nothing is escaped or checked here. Callers use this to smuggle in more markup: a learned
    // text containing "/><Learned ..." yields two elements, because only the last one is closed by
    // the "/>" added below.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<";
    text += root;
    text += ">";
    for (const auto& p : params)
        text += std::string ("<PARAM id=\"") + p.id + "\" value=\"" + p.value + "\"/>";
    if (learned != nullptr)
        text += std::string ("<Learned ") + learned + "/>";
    text += std::string ("</") + root + ">";
    return text;
}

void restore (BrisquelProcessor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation (block.getData(), (int) block.getSize());
}

// One block through the instance, so a pending restore is applied.
void playBlock (BrisquelProcessor& p)
{
    // The buffer has room for the larger of the input and output channel counts, since
    // processBlock works in place. Its 256 samples stay below the 512 that the tests prepare with.
    juce::AudioBuffer<float> buffer (juce::jmax (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels()), 256);
    buffer.clear();
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
}

// The choice as a saved document names it, as the processor's enumerator; -1 when absent.
int parseTimingOf (const juce::XmlElement& xml)
{
    const auto* options = xml.getChildByName ("Options");
    if (options == nullptr)
        return -1;
    // The position in this list is compared directly with the processor's enumerators, so the
    // order must match theirs: hostDefault, inStep, lateByLatency. An unknown text also gives -1,
    // just as a missing element does.
    const juce::StringArray names { "host", "inStep", "late" };
    return names.indexOf (options->getStringAttribute ("sidechainTiming"));
}

// Goes through the binary block, as a host would, and not straight to the tree. The result is null
// when the block cannot be parsed, so callers assert on it before use.
std::unique_ptr<juce::XmlElement> savedXml (BrisquelProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
}

// Everything a restore could touch.
struct Snapshot
{
    // Copies both what the engine publishes and the record still waiting for the audio thread. A
    // restore that was taken in but not yet applied therefore shows up too, through the pending
    // flag and the pending values.
    explicit Snapshot (const BrisquelProcessor& p)
    {
        for (const auto* id : parameterIds)
            raw.push_back (p.apvts.getRawParameterValue (id)->load());
        offsetSamples = p.engine.snapshot.publishedOffsetSamples.load();
        offsetMs = p.engine.snapshot.publishedOffsetMs.load();
        polarity = p.engine.snapshot.publishedPolarity.load();
        for (const auto& v : p.engine.snapshot.publishedBandPhase)
            bands.push_back (v.load());
        pending = p.engine.restorePending.load();
        pendingOffset = p.engine.pendingRestore.offsetSeconds;
        pendingBands = p.engine.pendingRestore.bandPhase;
        sidechainTiming = p.sidechainTiming.load();
    }

    bool operator== (const Snapshot& o) const
    {
        // Exact comparison is intended: an untouched instance must hold the very same floats. A
        // NaN in any field would make a snapshot differ even from itself.
        return raw == o.raw && offsetSamples == o.offsetSamples && offsetMs == o.offsetMs && polarity == o.polarity
               && bands == o.bands && pending == o.pending && pendingOffset == o.pendingOffset && pendingBands == o.pendingBands
               && sidechainTiming == o.sidechainTiming;
    }

    std::vector<float> raw, bands, pendingBands;
    float offsetSamples, offsetMs;
    int polarity, sidechainTiming;
    bool pending;
    double pendingOffset;
};

// A prepared instance carrying a non-default state, so that any change shows.
std::unique_ptr<BrisquelProcessor> knownInstance()
{
    auto p = std::make_unique<BrisquelProcessor>();
    // Preparing first fixes the rate, so 0.001 s becomes 0.001 * 48000 = 48 samples. Tests rely on
    // that number and on the other values here: range 1, strength 42 and polarity -1.
    p->prepareToPlay (48000.0, 512);
    restore (*p, wrap (document ({ { "mode", "1" }, { "range", "1" }, { "strength", "42" } },
                                 "offsetSeconds=\"0.001\" polarity=\"-1\" bandPhase=\"0.5,-0.25\" version=\"1\"")));
    // Applies the restore so that no record is pending in the returned instance. Without this
    // block the pending flag would already be set, and a later restore could not be recognised by
    // it.
    playBlock (*p);
    return p;
}
}   // namespace

using StateTest = GroupTest;

// ---- round trip ------------------------------------------------------------------------------------

TEST_F (StateTest, roundTripRestoresAllNineParametersAndTheLearnedValues)
{
    BrisquelProcessor source;
    source.prepareToPlay (48000.0, 512);
    // One value for each of the first nine ids, in their order; the tenth, "longrange", keeps its
    // default. These are plain values or choice indices, which setPlain normalises.
    const float values[] = { 1, 3, 1, 5, 1, 2, 2, 0, 37 };
    for (int i = 0; i < 9; ++i)
        setPlain (source, parameterIds[i], values[i]);
    brisquel::LearnedState learned;
    learned.offsetSeconds = 0.0031;
    learned.polarity = -1;
    // The band count is only known after preparation. The lower bound of 40 keeps the band loops
    // below from passing on an empty or tiny set.
    const int bands = source.engine.snapshot.publishedBandCount.load();
    ASSERT_GT (bands, 40);
    // The ramp starts at -1.3 and rises by 0.05 a band, so each band has its own value and a shift
    // by one band would show. Even at band 63 it reaches only 1.85, well inside pi, so no clamp
    // interferes.
    for (int i = 0; i < bands; ++i)
        learned.bandPhase.push_back (0.05f * (float) i - 1.3f);
    source.engine.setLearnedState (learned);

    juce::MemoryBlock saved;
    source.getStateInformation (saved);

    BrisquelProcessor target;
    target.prepareToPlay (48000.0, 512);
    restore (target, saved);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ (target.apvts.getRawParameterValue (parameterIds[i])->load(), values[i]) << parameterIds[i];
    const auto back = target.engine.getLearnedState();
    EXPECT_NEAR (back.offsetSeconds, 0.0031, 1.0e-9);
    EXPECT_EQ (back.polarity, -1);
    ASSERT_EQ ((int) back.bandPhase.size(), bands);
    // Phases are saved with five decimals, so the text may be off by half of the last place, which
    // is 5.0e-6.
    for (int i = 0; i < bands; ++i)
        EXPECT_NEAR (back.bandPhase[(size_t) i], learned.bandPhase[(size_t) i], 5.0e-6f) << "band " << i;

    // Saved again before any audio: the same document, the offset up to single precision.
    auto first = savedXml (source), second = savedXml (target);
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);
    auto* a = first->getChildByName ("Learned");
    auto* b = second->getChildByName ("Learned");
    ASSERT_NE (a, nullptr);
    ASSERT_NE (b, nullptr);
    EXPECT_EQ (a->getStringAttribute ("polarity"), b->getStringAttribute ("polarity"));
    EXPECT_EQ (a->getStringAttribute ("bandPhase"), b->getStringAttribute ("bandPhase"));
    // The offset is compared as a number because it is held as a single-precision count of
    // samples: 0.0031 s is 148.8 samples, which a float cannot hold exactly. The error of a few
    // millionths of a sample is far below 1.0e-9 s.
    EXPECT_NEAR (a->getDoubleAttribute ("offsetSeconds"), b->getDoubleAttribute ("offsetSeconds"), 1.0e-9);
    // The learned elements have been compared, so they are taken out and the rest can be checked
    // strictly, including attribute order. The call deletes the element, so a and b must not be
    // used after this.
    first->removeChildElement (a, true);
    second->removeChildElement (b, true);
    EXPECT_TRUE (first->isEquivalentTo (second.get(), false)) << "the parameter tree";
}

TEST_F (StateTest, savedDocumentIsTheParameterTreeWithTheLearnedElementLast)
{
    BrisquelProcessor p;
    p.prepareToPlay (48000.0, 512);
    brisquel::LearnedState learned;
    learned.offsetSeconds = -0.0005;
    learned.bandPhase = { 1.5f, -0.25f };
    p.engine.setLearnedState (learned);

    juce::MemoryBlock block;
    p.getStateInformation (block);
    // Nine bytes are the header and the closing zero alone; anything longer has text. The check
    // also guards the reads at fixed positions that follow.
    ASSERT_GT (block.getSize(), 9u);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (block.getData()), magic);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (static_cast<const char*> (block.getData()) + 4), block.getSize() - 9);
    EXPECT_EQ (static_cast<const char*> (block.getData())[block.getSize() - 1], 0);

    auto xml = savedXml (p);
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("Brisquel"));
    EXPECT_EQ (xml->getNumChildElements(), 12);   // ten parameters, the options, the learned state
    // Child elements are addressed by position to pin the order: parameters at 0 to 9, then
    // "Options" at 10 and "Learned" at 11.
    auto* options = xml->getChildElement (10);
    ASSERT_TRUE (options->hasTagName ("Options"));
    EXPECT_EQ (options->getStringAttribute ("sidechainTiming"), "host");
    auto* element = xml->getChildElement (11);
    ASSERT_TRUE (element->hasTagName ("Learned"));
    const char* order[] = { "offsetSeconds", "polarity", "bandPhase", "version" };
    ASSERT_EQ (element->getNumAttributes(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (element->getAttributeName (i), juce::String (order[i]));
    // The expected value repeats the engine's own route: seconds to samples, rounded to a float,
    // then divided by the rate in double. Here that is -24 samples / 48000. Comparing exactly
    // shows that the text loses nothing more.
    EXPECT_EQ (element->getDoubleAttribute ("offsetSeconds"), (double) (float) (48000.0 * -0.0005) / 48000.0);
    EXPECT_EQ (element->getStringAttribute ("polarity"), "1");
    // Only two phases were given, so the bands after them are saved as zero.
    EXPECT_TRUE (element->getStringAttribute ("bandPhase").startsWith ("1.50000,-0.25000,0.00000,"));
    EXPECT_EQ (element->getStringAttribute ("version"), "1");
}

TEST_F (StateTest, savedOffsetTextReadsBackToTheSameDouble)
{
    // The values range from far below one sample (2.0e-9 s is about 0.00009 samples at 44.1 kHz)
    // to about 220 samples, so both exponents and long fractions go through the text.
    for (double seconds : { 1.0e-6, 0.0031, -0.0049999, 0.01 / 3.0, 2.0e-9 })
    {
        BrisquelProcessor p;
        p.prepareToPlay (44100.0, 512);
        brisquel::LearnedState learned;
        learned.offsetSeconds = seconds;
        p.engine.setLearnedState (learned);
        // The reference is what the engine reports and not the literal, since the conversion to a
        // float sample count may already have changed it. Only the trip through the text has to be
        // exact.
        const double saved = p.engine.getLearnedState().offsetSeconds;
        juce::MemoryBlock block;
        p.getStateInformation (block);

        BrisquelProcessor q;
        q.prepareToPlay (44100.0, 512);
        restore (q, block);
        EXPECT_EQ (q.engine.getLearnedState().offsetSeconds, saved) << seconds;
        EXPECT_EQ (q.engine.snapshot.publishedOffsetSamples.load(), p.engine.snapshot.publishedOffsetSamples.load()) << seconds;
    }
}

TEST_F (StateTest, instanceWithoutBandsSavesAnEmptyBandPhase)
{
    BrisquelProcessor unprepared;
    auto xml = savedXml (unprepared);
    ASSERT_NE (xml, nullptr);
    auto* element = xml->getChildByName ("Learned");
    ASSERT_NE (element, nullptr);
    // The attribute must exist although it is empty: getStringAttribute returns an empty string
    // for a missing one too, so the next check alone could not tell them apart.
    EXPECT_TRUE (element->hasAttribute ("bandPhase"));
    EXPECT_EQ (element->getStringAttribute ("bandPhase"), "");
}

// ---- the offset in seconds -----------------------------------------------------------------

TEST_F (StateTest, offsetRestoredAt96kHzIsPublishedAtOnceAndAppliedAtTheNextBlock)
{
    BrisquelProcessor p;
    setPlain (p, "range", 3);   // +/-20 ms, wide enough for 12 ms
    p.prepareToPlay (96000.0, 512);
    restore (p, wrap (document ({ { "range", "3" } }, "offsetSeconds=\"0.012\" polarity=\"1\" bandPhase=\"\" version=\"1\"")));
    // 0.012 s * 96000 = 1152 samples. The published values change inside setStateInformation, so a
    // display is right before any audio runs, while the delay itself waits for the next block.
    EXPECT_EQ (p.engine.snapshot.publishedOffsetSamples.load(), 1152.0f);
    EXPECT_EQ (p.engine.snapshot.publishedOffsetMs.load(), 12.0f);
    EXPECT_TRUE (p.engine.restorePending.load());

    playBlock (p);
    EXPECT_FALSE (p.engine.restorePending.load());
    EXPECT_EQ (p.engine.delay.offsetSamples, 1152.0f);
    EXPECT_EQ (p.engine.snapshot.publishedOffsetSamples.load(), 1152.0f);
}

TEST_F (StateTest, restoreBeforePreparationWaitsAndKeepsTheTimeAtAnotherRate)
{
    BrisquelProcessor p;
    setPlain (p, "range", 3);
    restore (p, wrap (document ({ { "range", "3" } }, "offsetSeconds=\"0.012\" polarity=\"-1\" version=\"1\"")));
    // 0.012 s * 48000 = 576 samples, as the instance works with 48 kHz until it is prepared. The
    // pending record keeps seconds, which is why the block after preparing at 96 kHz gives 1152
    // samples and not 576.
    EXPECT_EQ (p.engine.snapshot.publishedOffsetSamples.load(), 576.0f) << "published at the rate known so far";
    EXPECT_EQ (p.engine.snapshot.publishedPolarity.load(), -1);
    EXPECT_TRUE (p.engine.restorePending.load());

    p.prepareToPlay (96000.0, 512);
    playBlock (p);
    EXPECT_FALSE (p.engine.restorePending.load());
    EXPECT_EQ (p.engine.delay.offsetSamples, 1152.0f);
    EXPECT_EQ (p.engine.delay.polarity, -1);
}

// A project at a long Range: the Range, its latency and the learned offset beyond the near
// Ranges come back, and the estimator's long window is on offer at once, without the timer.
TEST_F (StateTest, aLongRangeAndAnOffsetBeyondTheNearRangesReopenAsSaved)
{
    BrisquelProcessor source;
    setPlain (source, "longrange", 2);   // +/-100 ms
    source.prepareToPlay (48000.0, 512);
    brisquel::LearnedState learned;
    // The fractional sample count checks that the part below one sample survives as well. 64.6 ms
    // lies outside the 20 ms of the widest near Range, so the offset can only come back if the
    // long Range does.
    learned.offsetSeconds = 3100.8 / 48000.0;   // 64.6 ms, inverted
    learned.polarity = -1;
    source.engine.setLearnedState (learned);
    playBlock (source);
    juce::MemoryBlock saved;
    source.getStateInformation (saved);

    BrisquelProcessor target;
    target.prepareToPlay (48000.0, 512);   // at the default Range, as a host may prepare first
    restore (target, saved);
    EXPECT_EQ (target.apvts.getRawParameterValue ("longrange")->load(), 2.0f);
    // The long choice 2 reads as index 5, after the near Ranges, whose indices end at 3.
    EXPECT_EQ (target.readSettings().rangeIndex, 5);
    EXPECT_EQ (target.engine.offerState.load(), brisquel::AlignmentEngine::offered);
    playBlock (target);
    EXPECT_EQ (target.engine.estimator.frameScale, 4);
    EXPECT_NEAR (target.engine.delay.offsetSamples, 3100.8f, 0.01f);
    EXPECT_EQ (target.engine.delay.polarity, -1);
    // The timer is called only here, so every check above passes without it. The reported latency
    // is read afterwards.
    target.timerCallback();
    EXPECT_EQ (target.getLatencySamples(), 4818);
}

// ---- clamps and defaults of the learned values ------------------------------------------------

namespace
{
// What one attribute text must turn into once parsed. The bands list may be shorter than
// bandCount: only the values listed are compared, while the size is checked against bandCount.
struct LearnedCase
{
    const char* name;
    const char* attributes;
    double offsetSeconds;
    int polarity;
    std::vector<float> bands;   // the first values expected
    size_t bandCount;
};

// The first 64 values are a ramp of 0.00, 0.01, 0.02 and so on, and the rest repeat the given
// text. If a value past the 64th were kept or shifted forward, it would stand out from the ramp.
std::string values (int count, const char* each)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += std::string (i > 0 ? "," : "") + (i < 64 ? std::to_string (i * 0.01) : each);
    return text;
}

// The cases keep plain pointers into these two strings, so the strings must live as long as the
// cases do. They hold 16 and 9936 values beyond the 64 that are kept.
const std::string eighty = "bandPhase=\"" + values (80, "3.0") + "\"";
const std::string tenThousand = "bandPhase=\"" + values (10000, "nan") + "\"";
}   // namespace

class LearnedAttributes : public GroupTest, public ::testing::WithParamInterface<LearnedCase>
{
};

TEST_P (LearnedAttributes, restoreClampsAndDefaults)
{
    const auto& c = GetParam();
    BrisquelProcessor p;   // unprepared: the record waits, so it can be read back as parsed
    restore (p, wrap (document ({}, c.attributes)));
    ASSERT_TRUE (p.engine.restorePending.load());
    const auto& record = p.engine.pendingRestore;
    EXPECT_TRUE (record.valid);
    // Compared exactly: the record holds the parsed double before any conversion to samples, so
    // 0.0042 must come out as the nearest double to that text.
    EXPECT_EQ (record.offsetSeconds, c.offsetSeconds);
    EXPECT_EQ (record.polarity, c.polarity);
    EXPECT_EQ (p.engine.snapshot.publishedPolarity.load(), c.polarity);
    EXPECT_EQ (p.engine.snapshot.publishedOffsetMs.load(), (float) (c.offsetSeconds * 1000.0));
    ASSERT_EQ (record.bandPhase.size(), c.bandCount);
    for (size_t i = 0; i < c.bands.size(); ++i)
    {
        EXPECT_EQ (record.bandPhase[i], c.bands[i]) << "band " << i;
        EXPECT_EQ (p.engine.snapshot.publishedBandPhase[i].load(), c.bands[i]) << "band " << i;
    }
}

// A finite offset is clamped, so 1e308 gives 0.25, while NaN, infinity or an exponent that
// overflows gives 0. Any negative polarity means -1 and everything else 1; 4294967295 must stay 1
// although it would be -1 when cut to 32 bits. Phases are clamped to pi, but one that does not fit
// a float, such as 1e39, becomes 0. Between commas an empty piece counts as a zero, so "1,,2," is
// four bands, yet an empty attribute is none.
INSTANTIATE_TEST_SUITE_P (Cases, LearnedAttributes, ::testing::Values (
    // The limit, 0.25 s, is wider than the widest Range (+/-200 ms): an offset of 190 ms survives.
    LearnedCase { "offsetAboveTheLimit", "offsetSeconds=\"0.3\"", 0.25, 1, {}, 0 },
    LearnedCase { "offsetBelowTheLimit", "offsetSeconds=\"-0.4\"", -0.25, 1, {}, 0 },
    LearnedCase { "offsetOfTheWidestRange", "offsetSeconds=\"-0.19\"", -0.19, 1, {}, 0 },
    LearnedCase { "offsetHuge", "offsetSeconds=\"1e308\"", 0.25, 1, {}, 0 },
    LearnedCase { "offsetNaN", "offsetSeconds=\"NaN\"", 0.0, 1, {}, 0 },
    LearnedCase { "offsetInfinite", "offsetSeconds=\"-inf\"", 0.0, 1, {}, 0 },
    LearnedCase { "offsetNotANumber", "offsetSeconds=\"abc\"", 0.0, 1, {}, 0 },
    LearnedCase { "offsetMissing", "polarity=\"-1\"", 0.0, -1, {}, 0 },
    LearnedCase { "offsetInRange", "offsetSeconds=\"0.0042\"", 0.0042, 1, {}, 0 },
    LearnedCase { "offsetWithSpaceSignAndTail", "offsetSeconds=\" +0.0042 s\"", 0.0042, 1, {}, 0 },
    LearnedCase { "offsetExponentBeyondInt", "offsetSeconds=\"1e3080000000\"", 0.0, 1, {}, 0 },
    LearnedCase { "offsetBelowTheSmallestDouble", "offsetSeconds=\"-1e-400\"", 0.0, 1, {}, 0 },
    LearnedCase { "offsetManyDigits", "offsetSeconds=\"0.00100000000000000000000000000000000000000001\"", 0.001, 1, {}, 0 },
    LearnedCase { "polarityZero", "polarity=\"0\"", 0.0, 1, {}, 0 },
    LearnedCase { "polarityMinusFive", "polarity=\"-5\"", 0.0, -1, {}, 0 },
    LearnedCase { "polarityMissing", "offsetSeconds=\"0.001\"", 0.001, 1, {}, 0 },
    LearnedCase { "polarityNotANumber", "polarity=\"abc\"", 0.0, 1, {}, 0 },
    LearnedCase { "polarityMinusZero", "polarity=\" -000\"", 0.0, 1, {}, 0 },
    LearnedCase { "polarityBeyondInt", "polarity=\"-99999999999999999999\"", 0.0, -1, {}, 0 },
    LearnedCase { "polarityIntMinimum", "polarity=\"-2147483648\"", 0.0, -1, {}, 0 },
    LearnedCase { "polarityWrapsNotNegative", "polarity=\"4294967295\"", 0.0, 1, {}, 0 },
    LearnedCase { "bandsBeyondPi", "bandPhase=\"4.0,-4.0\"", 0.0, 1, { savedPi, -savedPi }, 2 },
    LearnedCase { "bandsEmpty", "bandPhase=\"\"", 0.0, 1, {}, 0 },
    LearnedCase { "bandsEmptyPiecesAreZero", "bandPhase=\"1,,2,\"", 0.0, 1, { 1.0f, 0.0f, 2.0f, 0.0f }, 4 },
    LearnedCase { "bandsNotFinite", "bandPhase=\"nan,inf,1e39,abc,-1e300\"", 0.0, 1, { 0, 0, 0, 0, 0 }, 5 },
    LearnedCase { "eightyBands", eighty.c_str(), 0.0, 1, { 0.0f, 0.01f, 0.02f }, 64 },
    LearnedCase { "tenThousandBands", tenThousand.c_str(), 0.0, 1, { 0.0f, 0.01f }, 64 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (StateTest, eightyBandValuesKeepExactlyTheFirst64)
{
    BrisquelProcessor p;
    restore (p, wrap (document ({}, eighty.c_str())));
    const auto& bands = p.engine.pendingRestore.bandPhase;
    ASSERT_EQ (bands.size(), 64u);
    // The same expression that built the text gives the expected value, and six decimals are
    // enough for it to read back to the same float.
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ (bands[(size_t) i], (float) (i * 0.01)) << "band " << i;
}

TEST_F (StateTest, emptyBandPhaseSetsEveryBandToPhaseZero)
{
    BrisquelProcessor p;
    p.prepareToPlay (48000.0, 512);
    restore (p, wrap (document ({}, "bandPhase=\"0.5,0.5,0.5,0.5\"")));
    playBlock (p);
    // First proves that a phase of 0.5 really reached the correction. Otherwise the zero phases
    // checked below could simply be the starting state.
    ASSERT_NEAR (p.engine.phaseCorrection.bandPhasor[0].re, std::cos (0.5f), 1.0e-6f);

    restore (p, wrap (document ({}, "offsetSeconds=\"0\" polarity=\"1\" bandPhase=\"\" version=\"1\"")));
    playBlock (p);
    // Phase zero is the phasor 1 + 0i. The loop covers all bands and not just the four set before,
    // as an empty list must reset the whole set rather than leave it alone.
    for (int i = 0; i < p.engine.phaseCorrection.bandCount; ++i)
    {
        EXPECT_EQ (p.engine.phaseCorrection.bandPhasor[(size_t) i].re, 1.0f) << "band " << i;
        EXPECT_EQ (p.engine.phaseCorrection.bandPhasor[(size_t) i].im, 0.0f) << "band " << i;
    }
}

// ---- which parts are restored --------------------------------------------------------------------

TEST_F (StateTest, stateWithoutLearnedRestoresParametersAndKeepsWhatWasLearned)
{
    auto p = knownInstance();
    const float offset = p->engine.snapshot.publishedOffsetSamples.load();
    ASSERT_EQ (offset, 48.0f);
    restore (*p, wrap (document ({ { "mode", "0" }, { "range", "3" }, { "strength", "7" } }, nullptr)));
    EXPECT_EQ (p->apvts.getRawParameterValue ("mode")->load(), 0.0f);
    EXPECT_EQ (p->apvts.getRawParameterValue ("range")->load(), 3.0f);
    EXPECT_EQ (p->apvts.getRawParameterValue ("strength")->load(), 7.0f);
    // Without a "Learned" element no record may be queued; a queued default would wipe the 48
    // samples at the next block.
    EXPECT_FALSE (p->engine.restorePending.load());
    EXPECT_EQ (p->engine.snapshot.publishedOffsetSamples.load(), offset);
    EXPECT_EQ (p->engine.snapshot.publishedPolarity.load(), -1);
}

TEST_F (StateTest, foreignRootRestoresOnlyTheLearnedValues)
{
    auto p = knownInstance();
    const std::vector<float> before = Snapshot (*p).raw;
    // The root name decides about the parameters but not about "Learned", which is looked up under
    // any root. 0.002 s is 96 samples at 48 kHz, in place of the 48 held before.
    restore (*p, wrap (document ({ { "mode", "0" }, { "range", "3" } },
                                 "offsetSeconds=\"0.002\" polarity=\"1\" bandPhase=\"\" version=\"1\"", "SomethingElse")));
    EXPECT_EQ (Snapshot (*p).raw, before) << "parameters untouched";
    EXPECT_TRUE (p->engine.restorePending.load());
    EXPECT_EQ (p->engine.snapshot.publishedOffsetSamples.load(), 96.0f);
    EXPECT_EQ (p->engine.snapshot.publishedPolarity.load(), 1);
}

TEST_F (StateTest, aSecondLearnedElementNeitherRestoresNorSurvivesIntoTheNextSave)
{
    auto p = knownInstance();
    // The learned text closes its own element and opens another, giving two siblings. The root is
    // the plug-in's own, so the parameter tree is replaced by this document, and a "Learned" child
    // left inside that tree would be written again beside the new one.
    restore (*p, wrap (document ({ { "range", "3" } },
                                 "offsetSeconds=\"0.002\" polarity=\"1\"/><Learned offsetSeconds=\"0.004\" polarity=\"-1\"")));
    EXPECT_EQ (p->engine.snapshot.publishedOffsetSamples.load(), 96.0f) << "the first one counts";
    auto xml = savedXml (*p);
    ASSERT_NE (xml, nullptr);
    int learnedCount = 0;
    for (auto* child : xml->getChildWithTagNameIterator ("Learned"))
    {
        ++learnedCount;
        EXPECT_EQ (child->getDoubleAttribute ("offsetSeconds"), 0.002);
    }
    EXPECT_EQ (learnedCount, 1);
}

// The side-chain timing is not a host parameter; it travels in "Options" beside the parameters.
TEST_F (StateTest, sidechainTimingTravelsWithTheParametersAndOldDocumentsGiveTheHostDefault)
{
    struct Case
    {
        const char* options;   // the Options element, or nullptr for a 1.0.0 document
        int expected;
    };
    const Case cases[] = {
        { "<Options sidechainTiming=\"late\"/>", BrisquelProcessor::lateByLatency },
        { "<Options sidechainTiming=\"inStep\"/>", BrisquelProcessor::inStep },
        { "<Options sidechainTiming=\"host\"/>", BrisquelProcessor::hostDefault },
        { "<Options sidechainTiming=\"sideways\"/>", BrisquelProcessor::hostDefault },
        { "<Options/>", BrisquelProcessor::hostDefault },
        { nullptr, BrisquelProcessor::hostDefault },
    };
    for (const auto& c : cases)
    {
        BrisquelProcessor p;
        // Starts away from the default, so the cases that expect hostDefault show that a missing
        // or unknown choice resets the old one instead of keeping it.
        p.sidechainTiming.store (BrisquelProcessor::inStep);
        auto text = document ({ { "range", "3" } }, "offsetSeconds=\"0.001\" polarity=\"1\"");
        // Placed before "Learned", where the writer puts it too.
        if (c.options != nullptr)
            text.insert (text.find ("<Learned"), c.options);
        restore (p, wrap (text));
        EXPECT_EQ (p.sidechainTiming.load(), c.expected) << (c.options != nullptr ? c.options : "no Options");
        EXPECT_EQ (p.apvts.getRawParameterValue ("range")->load(), 3.0f);

        // Saved again, the choice is there once and the parameter tree holds no stray child.
        auto xml = savedXml (p);
        ASSERT_NE (xml, nullptr);
        // The document named only one parameter, but a save writes all ten, plus one "Options" and
        // one "Learned". A choice that stayed in the parameter tree would make 13.
        EXPECT_EQ (xml->getNumChildElements(), 12);
        EXPECT_EQ (parseTimingOf (*xml), c.expected);
    }

    // A foreign root restores neither the parameters nor the choice.
    BrisquelProcessor q;
    q.sidechainTiming.store (BrisquelProcessor::inStep);
    // The text closes "Learned" itself and leaves "Options" open for the "/>" that document()
    // appends.
    restore (q, wrap (document ({}, "offsetSeconds=\"0.001\" polarity=\"1\"/><Options sidechainTiming=\"late\"",
                                "SomethingElse")));
    EXPECT_EQ (q.sidechainTiming.load(), BrisquelProcessor::inStep);
}

TEST_F (StateTest, missingParameterEntriesTakeTheirDefaults)
{
    // The framework's handling of a tree with fewer entries: the others go back to their defaults.
    auto p = knownInstance();
    restore (*p, wrap (document ({ { "range", "0" } }, nullptr)));
    EXPECT_EQ (p->apvts.getRawParameterValue ("range")->load(), 0.0f);
    // The instance held mode 1 and strength 42, so 0 and 100 here can only be the defaults.
    EXPECT_EQ (p->apvts.getRawParameterValue ("mode")->load(), 0.0f);
    EXPECT_EQ (p->apvts.getRawParameterValue ("strength")->load(), 100.0f);
}

// ---- damaged blocks --------------------------------------------------------------------------------

namespace
{
// The block is made by a function, so the very large texts are built only when their own test
// runs.
struct DamagedCase
{
    const char* name;
    std::function<juce::MemoryBlock()> block;
};

// The tags balance and the "Learned" element after them is valid, so depth is the only reason to
// refuse the text. A parser that accepted it would change the offset and fail the test.
std::string nested (int depth)
{
    std::string text = "<Brisquel>";
    for (int i = 0; i < depth; ++i)
        text += "<a>";
    for (int i = 0; i < depth; ++i)
        text += "</a>";
    return text + "<Learned offsetSeconds=\"0.003\"/></Brisquel>";
}

// Takes ints because values such as 0xff would be a narrowing error in a braced list of signed
// chars.
juce::MemoryBlock bytes (std::initializer_list<int> list)
{
    juce::MemoryBlock block;
    for (int b : list)
    {
        const auto c = (char) b;
        block.append (&c, 1);
    }
    return block;
}

// Each value differs from the known instance: 0.003 s is 144 samples against 48, with the other
// polarity and other phases. Even a partly accepted block is therefore visible.
const std::string learnedAttributes = "offsetSeconds=\"0.003\" polarity=\"1\" bandPhase=\"1,1\" version=\"1\"";
}   // namespace

class DamagedBlock : public GroupTest, public ::testing::WithParamInterface<DamagedCase>
{
};

TEST_P (DamagedBlock, changesNothing)
{
    auto p = knownInstance();
    const Snapshot before (*p);
    const auto block = GetParam().block();
    p->setStateInformation (block.getData(), (int) block.getSize());
    // Covers the parameters, the published values, the pending record and the timing at once, so a
    // block may not be half applied. The block played next checks that the instance still runs.
    EXPECT_TRUE (Snapshot (*p) == before);
    playBlock (*p);
}

// Most cases carry an otherwise valid state, so acceptance would show. The header-only block
// announces 4 bytes and has none. A length of 40 covers the 38 characters of the declaration, the
// line break and the "<" of the root. The surrogate case holds the bytes of U+D800, which UTF-8
// does not allow. The duplicate case closes the quote within the id, giving one PARAM two values,
// 3 and 1.
INSTANTIATE_TEST_SUITE_P (Cases, DamagedBlock, ::testing::Values (
    DamagedCase { "empty", [] { return juce::MemoryBlock(); } },
    DamagedCase { "headerOnly", [] { return bytes ({ 0x56, 0x43, 0x32, 0x21, 4, 0, 0, 0 }); } },
    DamagedCase { "wrongMagic", [] { return wrap (document ({ { "range", "3" } }, learnedAttributes.c_str()), -1, 0x21324357); } },
    DamagedCase { "zeroLength", [] { return wrap (document ({ { "range", "3" } }, learnedAttributes.c_str()), 0); } },
    DamagedCase { "negativeLength", [] { return wrap (document ({ { "range", "3" } }, learnedAttributes.c_str()), 0x80000000ll); } },
    DamagedCase { "lengthCutsTheText", [] { return wrap (document ({ { "range", "3" } }, learnedAttributes.c_str()), 40); } },
    DamagedCase { "notXml", [] { return wrap ("this is not a state"); } },
    DamagedCase { "unclosedTag", [] { return wrap ("<Brisquel><PARAM id=\"range\" value=\"3\"/><Learned offsetSeconds=\"0.003\""); } },
    DamagedCase { "brokenAttribute", [] { return wrap ("<Brisquel><Learned offsetSeconds=0.003/></Brisquel>"); } },
    DamagedCase { "angleBrackets", [] { return wrap ("<<<>>><</>"); } },
    DamagedCase { "binaryNoise", [] { return bytes ({ 0x56, 0x43, 0x32, 0x21, 6, 0, 0, 0, 0xff, 0xfe, 0x80, 0xc0, 0xf0, 0x00 }); } },
    DamagedCase { "cutUtf8AtTheEnd", [] {
        // 0xf0 announces a four-byte character, but the block ends right after it once the closing
        // zero is removed. A decoder that does not check the end would read on past the block.
        auto text = document ({ { "range", "3" } }, learnedAttributes.c_str()) + "\xf0";
        auto block = wrap (text);
        block.setSize (block.getSize() - 1);   // no terminating zero: the text runs to the block's end
        return block; } },
    // clang-format off
    DamagedCase { "recursiveEntity", [] {
        // The entity refers to itself twice, so expanding it would never end and would double at
        // each step.
        return wrap ("<?xml version=\"1.0\"?><!DOCTYPE Brisquel [<!ENTITY a \"&a;&a;\">]>"
                     "<Brisquel><PARAM id=\"range\" value=\"&a;\"/><Learned offsetSeconds=\"0.003\"/></Brisquel>"); } },
    // clang-format on
    DamagedCase { "invalidUtf8InAValue", [] { return wrap (document ({ { "range", "3\xff\xfe" } }, learnedAttributes.c_str())); } },
    DamagedCase { "surrogateInAValue", [] { return wrap (document ({ { "range", "3\xed\xa0\x80" } }, learnedAttributes.c_str())); } },
    DamagedCase { "instructionInsideAnElement", [] { return wrap ("<Brisquel>x<?pi ?>y<Learned offsetSeconds=\"0.003\"/></Brisquel>"); } },
    DamagedCase { "duplicateAttribute", [] { return wrap (document ({ { "range\" value=\"3", "1" } }, learnedAttributes.c_str())); } },
    DamagedCase { "nestedTooDeep", [] { return wrap (nested (200000)); } },
    DamagedCase { "nestingHiddenInQuotes", [] {
        std::string text = "<Brisquel>";
        // Each tag opens an element whose quoted value contains "/>". A depth count that ignores
        // quotes would take every one for closed and miss the 100000 levels.
        for (int i = 0; i < 100000; ++i)
            text += "<a x=\"/>\">";
        return wrap (text + "<Learned offsetSeconds=\"0.003\"/>"); } }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (StateTest, wellFormedDocumentsWithCommentsCdataAndSingleQuotesRestore)
{
    auto p = knownInstance();
    // The note holds characters of two, three and four bytes in an attribute that no parameter
    // uses. This is the counterpart to the damaged UTF-8 cases: only malformed sequences are
    // refused, not everything beyond ASCII.
    restore (*p, wrap ("<Brisquel><PARAM id=\"strength\" value=\"9\" note=\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5\"/></Brisquel>"));
    EXPECT_EQ (p->apvts.getRawParameterValue ("strength")->load(), 9.0f) << "valid UTF-8 text is fine";
    restore (*p, wrap ("<?xml version=\"1.0\"?>\n<!-- saved --><Brisquel>\n  <![CDATA[ x ]]><!-- c -->text"
                       "<PARAM id='range' value='3'/>\n  <Learned offsetSeconds = \"0.003\" polarity=\"-1\"/>\n</Brisquel >\n<!-- end -->"));
    EXPECT_EQ (p->apvts.getRawParameterValue ("range")->load(), 3.0f);
    EXPECT_EQ (p->engine.snapshot.publishedOffsetSamples.load(), 144.0f);
    EXPECT_EQ (p->engine.snapshot.publishedPolarity.load(), -1);
}

TEST_F (StateTest, everyTruncationOfASavedBlockChangesNothingOrRestoresItWhole)
{
    BrisquelProcessor source;
    source.prepareToPlay (48000.0, 512);
    // Range 0, strength 12 and 96 samples all differ from the known instance's 1, 42 and 48, so
    // any part that got through would be noticed.
    setPlain (source, "range", 0);
    setPlain (source, "strength", 12);
    brisquel::LearnedState learned;
    learned.offsetSeconds = 0.002;
    source.engine.setLearnedState (learned);
    juce::MemoryBlock saved;
    source.getStateInformation (saved);

    auto p = knownInstance();
    const Snapshot before (*p);
    int accepted = 0;
    // Stops one short of the full size, so every cut is a real one. The header keeps the full
    // length and thus promises more text than the cut block holds.
    for (size_t length = 0; length < saved.getSize(); ++length)
    {
        juce::MemoryBlock cut (saved.getData(), length);
        p->setStateInformation (cut.getData(), (int) cut.getSize());
        if (Snapshot (*p) == before)
            continue;
        // Only the trailing zero may go: the text itself is whole.
        EXPECT_EQ (length, saved.getSize() - 1) << "a block cut to " << length << " bytes was accepted";
        EXPECT_EQ (p->apvts.getRawParameterValue ("strength")->load(), 12.0f);
        ++accepted;
        // An accepted block has changed the instance, so a fresh one is needed to compare with the
        // snapshot again. That works because knownInstance() produces the same state every time.
        p = knownInstance();
    }
    EXPECT_LE (accepted, 1);
}

TEST_F (StateTest, storedLengthBeyondTheBlockReadsTheTextThatIsThere)
{
    auto p = knownInstance();
    // A stored length that is too large is limited to the bytes present, unlike one that is too
    // small, which cuts the text and is refused. 0.003 s then gives 144 samples.
    restore (*p, wrap (document ({ { "range", "3" } }, learnedAttributes.c_str()), 1000000));
    EXPECT_EQ (p->apvts.getRawParameterValue ("range")->load(), 3.0f);
    EXPECT_EQ (p->engine.snapshot.publishedOffsetSamples.load(), 144.0f);
}

namespace
{
struct ParameterValueCase
{
    const char* id;
    const char* value;
    float expected;   // NAN: the value the instance had
};
}   // namespace

class AbsurdParameterValue : public GroupTest, public ::testing::WithParamInterface<ParameterValueCase>
{
};

TEST_P (AbsurdParameterValue, restoresAClampedValueOrKeepsTheOldOne)
{
    const auto c = GetParam();
    auto p = knownInstance();
    // For range this is 1 and for strength 42, neither of them a limit or a default, so keeping
    // the old value can be told from clamping and from resetting.
    const float old = p->apvts.getRawParameterValue (c.id)->load();
    restore (*p, wrap (document ({ { c.id, c.value } }, nullptr)));
    const float now = p->apvts.getRawParameterValue (c.id)->load();
    EXPECT_TRUE (std::isfinite (now));
    // NAN can mark "unchanged" because no case expects a NaN result; it has to be tested with
    // isnan since it never equals itself.
    EXPECT_EQ (now, std::isnan (c.expected) ? old : c.expected) << c.id << " = " << c.value;
    auto* parameter = p->apvts.getParameter (c.id);
    // Hosts read the normalised value, which is held apart from the raw one, so it is checked
    // separately for staying within 0 to 1.
    EXPECT_TRUE (std::isfinite (parameter->getValue()));
    EXPECT_GE (parameter->getValue(), 0.0f);
    EXPECT_LE (parameter->getValue(), 1.0f);
}

// 1e30 fits a float and is clamped to the top choice, 3, whereas 1e308 does not fit and leaves the
// old value, as NaN and infinity do. Text without a number reads as 0.
INSTANTIATE_TEST_SUITE_P (Values, AbsurdParameterValue, ::testing::Values (
    ParameterValueCase { "range", "1e308", NAN },
    ParameterValueCase { "range", "nan", NAN },
    ParameterValueCase { "range", "-inf", NAN },
    ParameterValueCase { "range", "abc", 0.0f },
    ParameterValueCase { "range", "-1e30", 0.0f },
    ParameterValueCase { "range", "1e30", 3.0f },
    ParameterValueCase { "strength", "1e30", 100.0f },
    ParameterValueCase { "strength", "nan", NAN },
    ParameterValueCase { "hold", "nan", NAN },
    ParameterValueCase { "group", "77", 8.0f }));
