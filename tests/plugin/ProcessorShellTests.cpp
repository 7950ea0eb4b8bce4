// What the processor reports about itself: characteristics, buses, layouts and latency.
#include "ShellTestSupport.h"
#include "tests/support/TestAccess.h"

#if defined(__SSE__) || defined(_M_X64)
 #include <xmmintrin.h>
#endif

using namespace brisquel;   // the plug-in's own types

using namespace shelltest;
using Set = juce::AudioChannelSet;

// Nothing is prepared here, so the constructor alone must supply the figure: a 10 ms range at 48
// kHz is 480 samples, plus 18 makes 498.
TEST (ProcessorShell, freshInstanceReportsDefaultLatency)
{
    BrisquelProcessor p;
    EXPECT_EQ (p.getName(), juce::String ("Brisquel"));
    EXPECT_EQ (p.getLatencySamples(), 498);
}

TEST (ProcessorShell, reportsAnAudioEffectWithOneProgramAndNoTail)
{
    BrisquelProcessor p;
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (p.supportsDoublePrecisionProcessing());
    EXPECT_EQ (p.getBypassParameter(), nullptr);
    EXPECT_TRUE (p.hasEditor());

    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), juce::String ("Default"));
    // Both calls must be accepted and ignored: index 3 lies outside the single program, and the
    // fixed name survives the rename.
    p.setCurrentProgram (3);
    p.changeProgramName (0, "Renamed");
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), juce::String ("Default"));
}

TEST (ProcessorShell, instanceIdsAreDistinctAndNeverZero)
{
    // Members of one declaration are constructed left to right, so b must draw the higher id. With
    // a already above zero, that keeps both clear of zero.
    BrisquelProcessor a, b;
    EXPECT_GT (a.instanceId, 0);
    EXPECT_GT (b.instanceId, a.instanceId);
}

TEST (ProcessorShell, declaresStereoInputOutputAndSidechainBuses)
{
    BrisquelProcessor p;
    // The counts are asserted rather than expected, so a wrong bus set ends the test before the
    // loop looks buses up by index.
    ASSERT_EQ (p.getBusCount (true), 2);
    ASSERT_EQ (p.getBusCount (false), 1);
    const struct
    {
        bool input;
        int index;
        const char* name;
    } buses[] = { { true, 0, "Input" }, { false, 0, "Output" }, { true, 1, "Sidechain" } };
    for (const auto& b : buses)
    {
        SCOPED_TRACE (b.name);
        auto* bus = p.getBus (b.input, b.index);
        ASSERT_NE (bus, nullptr);
        EXPECT_EQ (bus->getName(), juce::String (b.name));
        EXPECT_EQ (bus->getCurrentLayout(), Set::stereo());
        EXPECT_TRUE (bus->isEnabledByDefault());
        EXPECT_TRUE (bus->isEnabled());
    }
    // A host's buffer carries the main pair and the side-chain pair together: 2 + 2 input
    // channels, of which the output uses 2.
    EXPECT_EQ (p.getTotalNumInputChannels(), 4);
    EXPECT_EQ (p.getTotalNumOutputChannels(), 2);
}

TEST (ProcessorShell, acceptsEqualMonoOrStereoMainBusesWithAnyUsableSidechain)
{
    struct Case
    {
        Set in, out, side;
        // Separates a side-chain bus that is listed but disabled from a layout that lists no
        // second input at all. When false, the side value is used for nothing.
        bool sidePresent;
        bool accepted;
    };
    // The first seven rows are the accepted ones. The refusals then vary one thing at a time:
    // unequal main buses, equal but wider ones, no main channels, and a side-chain that is too
    // wide. The discreteChannels (2) rows show that the channel count is not enough: two discrete
    // channels are a different set from stereo.
    const Case cases[] = {
        { Set::mono(), Set::mono(), Set::disabled(), true, true },
        { Set::mono(), Set::mono(), Set::mono(), true, true },
        { Set::mono(), Set::mono(), Set::stereo(), true, true },
        { Set::stereo(), Set::stereo(), Set::disabled(), true, true },
        { Set::stereo(), Set::stereo(), Set::mono(), true, true },
        { Set::stereo(), Set::stereo(), Set::stereo(), true, true },
        { Set::stereo(), Set::stereo(), {}, false, true },
        { Set::mono(), Set::stereo(), Set::disabled(), true, false },
        { Set::stereo(), Set::mono(), Set::disabled(), true, false },
        { Set::mono(), Set::stereo(), {}, false, false },
        { Set::createLCR(), Set::createLCR(), Set::disabled(), true, false },
        { Set::quadraphonic(), Set::quadraphonic(), Set::stereo(), true, false },
        { Set::create5point1(), Set::create5point1(), Set::disabled(), true, false },
        { Set::discreteChannels (2), Set::discreteChannels (2), Set::disabled(), true, false },
        { Set::disabled(), Set::disabled(), Set::disabled(), true, false },
        { Set::stereo(), Set::stereo(), Set::createLCR(), true, false },
        { Set::mono(), Set::mono(), Set::quadraphonic(), true, false },
        { Set::stereo(), Set::stereo(), Set::discreteChannels (2), true, false },
    };
    BrisquelProcessor p;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.in.getDescription() << " -> " << c.out.getDescription()
                                         << ", side-chain " << (c.sidePresent ? c.side.getDescription() : "absent"));
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        if (c.sidePresent)
            layout.inputBuses.add (c.side);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (p.isBusesLayoutSupported (layout), c.accepted);
    }
}

TEST (ProcessorShell, refusesLayoutsWithExtraBuses)
{
    BrisquelProcessor p;
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (Set::stereo());
    layout.inputBuses.add (Set::stereo());
    layout.outputBuses.add (Set::stereo());
    // Establishes that the base layout is accepted, so that each refusal below can only come from
    // the one bus added to it.
    ASSERT_TRUE (p.isBusesLayoutSupported (layout));

    // Each variant starts from its own copy: this one has three inputs and one output, the next
    // two inputs and two outputs.
    auto moreInputs = layout;
    moreInputs.inputBuses.add (Set::mono());
    EXPECT_FALSE (p.isBusesLayoutSupported (moreInputs));
    auto moreOutputs = layout;
    moreOutputs.outputBuses.add (Set::stereo());
    EXPECT_FALSE (p.isBusesLayoutSupported (moreOutputs));
}

TEST (ProcessorShell, appliesAMonoLayoutWithTheSidechainDisabled)
{
    BrisquelProcessor p;
    ASSERT_TRUE (configure (p, Set::mono(), Set::disabled(), 48000.0, 512));
    EXPECT_EQ (p.getMainBusNumInputChannels(), 1);
    EXPECT_EQ (p.getMainBusNumOutputChannels(), 1);
    // The disabled side-chain contributes no channels, so the total equals the mono main bus. The
    // bus object itself still exists and can be asked for its state.
    EXPECT_EQ (p.getTotalNumInputChannels(), 1);
    EXPECT_FALSE (p.getBus (true, 1)->isEnabled());
}

// ceil(range ms x 0.001 x rate) + 18, plus the spectral frame in Time + Spectral.
TEST (ProcessorShell, reportedLatencyFollowsRangeModeAndSampleRate)
{
    struct Case
    {
        double rate;
        int range;
        bool spectral;
        int latency;
    };
    // At 44.1 kHz the rounding up shows: range 0 is 2.5 ms, or 110.25 samples, which becomes 111,
    // and 111 + 18 = 129. The spectral rows add 2048 at both rates, so the same range gives 2177.
    const Case cases[] = {
        { 48000.0, 0, false, 138 },
        { 48000.0, 1, false, 258 },
        { 48000.0, 2, false, 498 },
        { 48000.0, 3, false, 978 },
        { 44100.0, 0, false, 129 },
        { 44100.0, 1, false, 239 },
        { 44100.0, 2, false, 459 },
        { 44100.0, 3, false, 900 },
        { 48000.0, 0, true, 2186 },
        { 48000.0, 1, true, 2306 },
        { 48000.0, 2, true, 2546 },
        { 48000.0, 3, true, 3026 },
        { 44100.0, 0, true, 2177 },
        { 44100.0, 1, true, 2287 },
        { 44100.0, 2, true, 2507 },
        { 44100.0, 3, true, 2948 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, range " << c.range << (c.spectral ? ", spectral" : ""));

        // Set before preparing: prepareToPlay reports it directly.
        BrisquelProcessor before;
        setPlain (before, "range", (float) c.range);
        setPlain (before, "mode", c.spectral ? 1.0f : 0.0f);
        // In JUCE, prepareToPlay does not itself store the rate and block size in the base class.
        // A host sets them first, and the tests do the same so that getSampleRate() agrees with
        // the arguments.
        before.setRateAndBufferSizeDetails (c.rate, 512);
        before.prepareToPlay (c.rate, 512);
        EXPECT_EQ (before.getLatencySamples(), c.latency);

        // Set while running: the next timer tick reports it.
        BrisquelProcessor after;
        after.setRateAndBufferSizeDetails (c.rate, 512);
        after.prepareToPlay (c.rate, 512);
        setPlain (after, "range", (float) c.range);
        setPlain (after, "mode", c.spectral ? 1.0f : 0.0f);
        // Calling the callback directly stands in for the timer, so the test needs neither a
        // running message loop nor a wait.
        after.timerCallback();
        EXPECT_EQ (after.getLatencySamples(), c.latency);
    }
}

TEST (ProcessorShell, groupReferenceReportsZeroLatencyUnlessStereoModeIsOn)
{
    BrisquelProcessor p;
    p.setRateAndBufferSizeDetails (48000.0, 512);
    p.prepareToPlay (48000.0, 512);
    // Group and role are set together before the tick. The last step below shows that role 1
    // without a group does not bring the latency to zero.
    setPlain (p, "group", 3.0f);
    setPlain (p, "role", 1.0f);
    p.timerCallback();
    EXPECT_EQ (p.getLatencySamples(), 0);

    setPlain (p, "stereo", 1.0f);
    p.timerCallback();
    EXPECT_EQ (p.getLatencySamples(), 498);

    // Role stays at 1 here. Turning stereo off alone would return to the zero case above, so the
    // 498 comes from leaving the group.
    setPlain (p, "stereo", 0.0f);
    setPlain (p, "group", 0.0f);
    p.timerCallback();
    EXPECT_EQ (p.getLatencySamples(), 498);
}

TEST (ProcessorShell, latencyChangesOnlyAtTheTimerTickAfterAParameterChange)
{
    BrisquelProcessor p;
    p.setRateAndBufferSizeDetails (48000.0, 512);
    p.prepareToPlay (48000.0, 512);
    // The spectral frame adds 2048 to 498, giving 2546, but the old figure must stand until the
    // tick.
    setPlain (p, "mode", 1.0f);
    EXPECT_EQ (p.getLatencySamples(), 498);
    p.timerCallback();
    EXPECT_EQ (p.getLatencySamples(), 2546);
}

TEST (ProcessorShell, constructorLatencyIsFor48kUntilPrepared)
{
    BrisquelProcessor p;
    // Range 3 is 20 ms: 960 + 18 = 978 at the assumed 48 kHz, then 882 + 18 = 900 once the real
    // rate of 44.1 kHz is known.
    setPlain (p, "range", 3.0f);
    p.timerCallback();
    EXPECT_EQ (p.getLatencySamples(), 978);
    p.setRateAndBufferSizeDetails (44100.0, 256);
    p.prepareToPlay (44100.0, 256);
    EXPECT_EQ (p.getLatencySamples(), 900);
}

TEST (ProcessorShell, prepareSizesTheDryPathForTheRateAndBlockSize)
{
    struct Case
    {
        double rate;
        int block;
        int ringLength;    // spectral frame + ceil(rate x 0.2) + 34: the widest Range
        int blockLength;   // max(block, 8192)
    };
    // The spectral frame grows with the rate: 2048 at 44.1 and 48 kHz, 4096 at 96 kHz, 8192 at 192
    // kHz. Only the 10000 block exceeds the 8192 minimum. At 500 Hz the 0.2 s would be 100
    // samples, so a ring with 9600 proves the fallback.
    const Case cases[] = {
        { 44100.0, 512, 2048 + 8820 + 34, 8192 },
        { 48000.0, 8192, 2048 + 9600 + 34, 8192 },
        { 96000.0, 10000, 4096 + 19200 + 34, 10000 },
        { 192000.0, 64, 8192 + 38400 + 34, 8192 },
        { 500.0, 512, 2048 + 9600 + 34, 8192 },   // an unusable rate prepares for 48 kHz
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, block " << c.block);
        BrisquelProcessor p;
        p.setRateAndBufferSizeDetails (c.rate, c.block);
        p.prepareToPlay (c.rate, c.block);
        EXPECT_EQ (internals (p).dryRing().getNumChannels(), 2);
        EXPECT_EQ (internals (p).dryRing().getNumSamples(), c.ringLength);
        EXPECT_EQ (internals (p).dryBlock().getNumChannels(), 2);
        EXPECT_EQ (internals (p).dryBlock().getNumSamples(), c.blockLength);
        EXPECT_EQ (internals (p).dryRingWritePos(), 0);
        // This size and the two scratch sizes below are the same in every case, whatever the rate
        // and block.
        EXPECT_EQ (internals (p).ownHistory().size(), 65536u);
        EXPECT_EQ (internals (p).stereoDelayRing().size(), (size_t) c.ringLength);
        EXPECT_EQ (internals (p).referenceScratch().size(), 4096u);
        EXPECT_EQ (internals (p).ownScratch().size(), 4096u);
        EXPECT_EQ (internals (p).expectedPosition(), INT64_MIN);

        // The largest latency any setting can ask for still fits the ring.
        setPlain (p, "longrange", 3.0f);
        // Latency is frame + range + 18 and the ring is frame + range + 34, so exactly 16 samples
        // remain. At 44.1 kHz: 2048 + 8820 + 18 = 10886, and 10886 + 16 = 10902. These settings
        // change after preparing, so the ring must already have been sized for them.
        setPlain (p, "mode", 1.0f);
        p.timerCallback();
        EXPECT_EQ (p.getLatencySamples() + 16, c.ringLength);
    }
}

#if defined(__SSE__) || defined(_M_X64)
// A block runs with denormals flushed whatever the host's thread has set, and leaves the thread's
// flags as it found them: switched on and off again, or left alone when the host set them.
// Seen through the dry copy (read out while BYPASS ALL is on): a denormal input reads as zero
// where denormals are off.
TEST (ProcessorShell, blocksFlushDenormalsAndLeaveTheThreadsFlagsAsTheyWere)
{
    // The flag sits in a table shared by the whole process. Clearing it in a destructor covers the
    // early return of a failed ASSERT, which would otherwise leave bypass on for later tests.
    struct BypassAllOn
    {
        BypassAllOn() { GroupTable::instance().bypassAll.store (true); }
        ~BypassAllOn() { GroupTable::instance().bypassAll.store (false); }
    } bypassAllOn;
    constexpr unsigned int flushFlags = 0x8040;   // flush-to-zero and denormals-are-zero
    const unsigned int original = _mm_getcsr();
    // Covers neither flag, each one alone, and both, so restoring only one of the two bits would
    // show up.
    for (const unsigned int hostFlags : { 0u, 0x8000u, 0x0040u, flushFlags })
    {
        SCOPED_TRACE (juce::String::toHexString ((int) hostFlags));
        BrisquelProcessor p;
        ASSERT_TRUE (configure (p, Set::stereo(), Set::stereo(), 48000.0, 2048));
        const int latency = p.getLatencySamples();
        juce::AudioBuffer<float> buffer (4, 2048);
        buffer.clear();
        // 1.0e-40 is below the smallest normal float, about 1.2e-38, so it is denormal yet not
        // zero. Only the left main channel carries it; the other three stay silent.
        for (int i = 0; i < 2048; ++i)
            buffer.setSample (0, i, 1.0e-40f);
        juce::MidiBuffer midi;

        // Replaces just the two flush bits and keeps the thread's rounding mode and exception
        // masks.
        const unsigned int before = (original & ~flushFlags) | hostFlags;
        _mm_setcsr (before);
        p.processBlock (buffer, midi);
        const unsigned int after = _mm_getcsr();
        // Must come before the checks. With denormals-are-zero still on, comparing a leftover
        // denormal with 0.0f would count as equal and hide a failure.
        _mm_setcsr (original);

        // Compares the whole register, including the sticky exception bits that arithmetic can
        // raise, not just the two flush flags.
        EXPECT_EQ (after, before);
        // The dry copy is delayed by the latency, so earlier samples are silence from before the
        // block and would read zero regardless.
        for (int i = latency; i < 2048; ++i)
            ASSERT_EQ (internals (p).dryBlock().getSample (0, i), 0.0f) << "sample " << i;
    }
}
#endif
