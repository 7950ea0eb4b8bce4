// Groups and side-chains must align whatever a host does with latency. Hosts differ in three
// things the plug-in cannot see directly, and the simulated host here does each both ways:
//   - in step (JUCE's hosting, our own tools): every input is read at the block's timeline
//     position and reported as such; the host then delays the other tracks by the latency;
//   - read ahead (Ardour): a track whose plug-in reports latency L is read L samples ahead, the
//     position reported is that of the block's output, and a side-chain send plays from its
//     source as it is, so it reaches the plug-in L samples late.
// Each track's output is placed on the timeline where the user hears it, and every aligned track
// must then line up with its reference there. A host may also read the latencies only once, when
// a session has loaded (Ardour does so, and an export does not read them again).
#include "GroupTestSupport.h"
#include "plugin/Parameters.h"
#include "tools/align/SignalKit.h"

#include <cmath>

using namespace brisquel;   // the plug-in's own types

using namespace grouptest;

namespace
{
namespace signals = brisquel::signals;

enum class HostKind
{
    inStep,
    readAhead,
};

constexpr int timerInterval = 4800;   // the processor timer's 100 ms at 48 kHz
constexpr int64_t start = 8192;       // the timeline position playback starts from

struct TrackSetup
{
    const char* name;
    double delay;   // samples the track's audio is late against the source (negative: early)
    bool inverted;
    int group;        // -1: no group
    bool reference;   // the group's Reference
    int rangeIndex;
    int sidechainFrom;    // index of the track whose audio feeds the side-chain, -1 none
    bool plugin = true;   // false: a plain track (a side-chain send's source)
};

// The session: one group with a Reference and two members of different Ranges, and two side-chain
// aligners fed by a send from a plain track.
const TrackSetup session[] = {
    { "ref", 0.0, false, groupA, true, 2, -1 },
    { "late", 37.25, false, groupA, false, 2, -1 },
    { "inv", -12.0, true, groupA, false, 3, -1 },
    { "scsrc", 0.0, false, -1, false, 2, -1, false },
    { "sc", 23.6, false, -1, false, 2, 3 },
    { "sc2", -40.5, true, -1, false, 3, 3 },
};
constexpr int trackCount = (int) std::size (session);

// What each aligned track must line up with on the timeline.
int alignedTo (const TrackSetup& t)
{
    return t.sidechainFrom >= 0 ? t.sidechainFrom : 0;
}

struct SimulatedTrack
{
    std::vector<float> audio;                    // by timeline position
    std::unique_ptr<BrisquelProcessor> plugin;   // none for a plain track
    std::vector<float> heard;                    // the output by the timeline position it is heard at
    int hostLatency = 0;                         // what a host that reads it once has read
};

struct SimulatedHost
{
    SimulatedHost (HostKind hostKind, int64_t length) : kind (hostKind), end (start + length)
    {
        const int total = (int) (end + 4 * timerInterval);
        const auto source = signals::musicalSignal (total, rate, 7);
        for (int i = 0; i < trackCount; ++i)
        {
            auto& t = tracks[(size_t) i];
            const auto shifted = signals::delayedRead (source, 0, total, session[i].delay);
            t.audio.resize ((size_t) total);
            for (int n = 0; n < total; ++n)
                t.audio[(size_t) n] = (float) (shifted[(size_t) n] * (session[i].inverted ? -0.25 : 0.25));
            t.heard.assign ((size_t) total, 0.0f);
        }
    }

    // Instances as a host creates them for the session, or restores them from saved states.
    void insertPlugins (const std::vector<juce::MemoryBlock>* saved = nullptr)
    {
        for (int i = 0; i < trackCount; ++i)
        {
            const auto& s = session[i];
            auto& t = tracks[(size_t) i];
            if (! s.plugin)
                continue;
            t.plugin = std::make_unique<BrisquelProcessor>();
            auto& p = *t.plugin;
            if (saved != nullptr)
            {
                const auto& block = (*saved)[(size_t) i];
                p.setStateInformation (block.getData(), (int) block.getSize());
            }
            else
            {
                setPlain (p, ParameterIds::group, (float) (s.group + 1));
                setPlain (p, ParameterIds::role, s.reference ? 1.0f : 0.0f);
                setPlain (p, ParameterIds::range, (float) s.rangeIndex);
                if (kind == HostKind::readAhead)
                    p.sidechainTiming.store (BrisquelProcessor::lateByLatency);
            }
            p.setPlayHead (&head);
            p.setRateAndBufferSizeDetails (rate, maxBlock);
            p.prepareToPlay (rate, maxBlock);
        }
        // A host runs the message loop before it plays: the group's latency settles.
        tickTimers();
        tickTimers();
    }

    // Reopens a saved session as Ardour does: track by track, each instance is made, activated
    // (prepared) with its defaults and then restored. The message loop runs once while the session
    // loads, after the first track, and the host reads every latency right after the last track
    // is restored and keeps it: an export prepares every instance again but reads nothing.
    void loadLikeArdour (const std::vector<juce::MemoryBlock>& saved)
    {
        for (int i = 0; i < trackCount; ++i)
        {
            auto& t = tracks[(size_t) i];
            if (! session[i].plugin)
                continue;
            t.plugin = std::make_unique<BrisquelProcessor>();
            t.plugin->setPlayHead (&head);
            t.plugin->setRateAndBufferSizeDetails (rate, maxBlock);
            t.plugin->prepareToPlay (rate, maxBlock);
            const auto& block = saved[(size_t) i];
            t.plugin->setStateInformation (block.getData(), (int) block.getSize());
            if (i == 0)
                tickTimers();
        }
        for (auto& t : tracks)
            if (t.plugin != nullptr)
                t.hostLatency = t.plugin->getLatencySamples();
        latencyReadOnce = true;
        for (auto& t : tracks)
            if (t.plugin != nullptr)
                t.plugin->prepareToPlay (rate, maxBlock);
    }

    // The latency the host compensates for the track: what it reads now, or what it read at load.
    int hostLatencyOf (const SimulatedTrack& t) const
    {
        return latencyReadOnce ? t.hostLatency : t.plugin->getLatencySamples();
    }

    void tickTimers()
    {
        for (auto& t : tracks)
            if (t.plugin != nullptr)
                t.plugin->timerCallback();
    }

    // Plays from `start` to `end` in blocks of `block`, the tracks in `order` within each cycle.
    void play (int block, const std::vector<int>& order)
    {
        juce::AudioBuffer<float> io (4, block);
        juce::MidiBuffer midi;
        head.playing = true;
        for (int64_t at = start; at < end; at += block)
        {
            const int n = (int) std::min<int64_t> (block, end - at);
            if ((at - start) / timerInterval != (at + n - start) / timerInterval)
                tickTimers();
            head.position = at;
            for (int i : order)
            {
                auto& t = tracks[(size_t) i];
                if (t.plugin == nullptr)
                {
                    std::copy_n (t.audio.begin() + at, n, t.heard.begin() + at);
                    continue;
                }
                const int latency = hostLatencyOf (t);
                const int64_t readAt = kind == HostKind::readAhead ? at + latency : at;
                io.setSize (4, n, false, false, true);
                for (int ch = 0; ch < 2; ++ch)
                    io.copyFrom (ch, 0, t.audio.data() + readAt, n);
                const int from = session[i].sidechainFrom;
                for (int ch = 2; ch < 4; ++ch)
                    if (from >= 0)
                        io.copyFrom (ch, 0, tracks[(size_t) from].audio.data() + at, n);
                    else
                        io.clear (ch, 0, n);
                t.plugin->processBlock (io, midi);
                // In step, the host lines the output up by delaying the others: it is heard L earlier.
                const int64_t heardAt = kind == HostKind::readAhead ? at : at - latency;
                for (int j = 0; j < n; ++j)
                    if (heardAt + j >= 0)
                        t.heard[(size_t) (heardAt + j)] = io.getSample (0, j);
            }
        }
    }

    std::vector<juce::MemoryBlock> saveAll()
    {
        std::vector<juce::MemoryBlock> saved ((size_t) trackCount);
        for (int i = 0; i < trackCount; ++i)
            if (auto& p = tracks[(size_t) i].plugin)
                p->getStateInformation (saved[(size_t) i]);
        return saved;
    }

    HostKind kind;
    bool latencyReadOnce = false;
    int64_t end;
    FakePlayHead head;
    std::array<SimulatedTrack, trackCount> tracks;
};

// The residual lag of `track` against `reference` over [from, to): the peak of their correlation
// over whole lags, refined by a parabola through its neighbours. Positive: the track is late.
struct LineUp
{
    double correlation = 0.0;   // at lag 0
    double residual = 0.0;
};

LineUp lineUp (const std::vector<float>& track, const std::vector<float>& reference, int64_t from, int64_t to)
{
    const int length = (int) std::min (track.size(), reference.size());
    double c[5];
    for (int lag = -2; lag <= 2; ++lag)
        c[lag + 2] = signals::correlationAtLag (track.data(), reference.data(), length, lag, (int) from, (int) to);
    int best = 2;
    for (int k = 1; k < 4; ++k)
        if (c[k] > c[best])
            best = k;
    const double left = c[std::max (best - 1, 0)], right = c[std::min (best + 1, 4)];
    const double curvature = left - 2.0 * c[best] + right;
    const double vertex = curvature < 0.0 ? 0.5 * (left - right) / curvature : 0.0;
    return { c[2], (best - 2) + vertex };
}

struct TimingCase
{
    const char* name;
    HostKind kind;
    int block;
    bool referenceLast;   // the Reference runs after its members in each cycle
};

class HostTiming : public GroupTest, public ::testing::WithParamInterface<TimingCase>
{
};

std::vector<int> orderFor (const TimingCase& c)
{
    std::vector<int> order;
    for (int i = 0; i < trackCount; ++i)
        order.push_back (i);
    if (c.referenceLast)
        std::rotate (order.begin(), order.begin() + 1, order.end());
    return order;
}

void expectAligned (const SimulatedHost& host, int64_t from, int64_t to, const char* when)
{
    for (int i = 0; i < trackCount; ++i)
    {
        const auto& s = session[i];
        if (! s.plugin || s.reference)
            continue;
        const auto& p = *host.tracks[(size_t) i].plugin;
        const auto r = lineUp (host.tracks[(size_t) i].heard, host.tracks[(size_t) alignedTo (s)].heard, from, to);
        EXPECT_GT (r.correlation, 0.99) << s.name << ", " << when;
        EXPECT_LT (std::abs (r.residual), 0.1) << s.name << ", " << when;
        EXPECT_NEAR (p.engine.snapshot.publishedOffsetSamples.load(), s.delay, 0.1) << s.name << ", " << when;
        EXPECT_EQ (p.engine.snapshot.publishedPolarity.load(), s.inverted ? -1 : +1) << s.name << ", " << when;
    }
}
// The session played for 3 s, so that every aligned track has learned, then frozen with HOLD
// and saved.
std::vector<juce::MemoryBlock> learnedAndSaved (const TimingCase& c)
{
    SimulatedHost first (c.kind, (int64_t) (3.0 * rate));
    first.insertPlugins();
    first.play (c.block, orderFor (c));
    for (auto& t : first.tracks)
        if (t.plugin != nullptr)
            setPlain (*t.plugin, ParameterIds::hold, 1.0f);
    return first.saveAll();
}
}   // namespace

TEST_P (HostTiming, groupMembersAndSidechainsLineUpWhereTheUserHearsThem)
{
    const auto& c = GetParam();
    SimulatedHost host (c.kind, (int64_t) (4.0 * rate));
    host.insertPlugins();

    // Every instance of the group reports the latency of its widest member (+/-20 ms).
    for (int i : { 0, 1, 2 })
        EXPECT_EQ (host.tracks[(size_t) i].plugin->getLatencySamples(), 978) << session[i].name;
    EXPECT_EQ (host.tracks[4].plugin->getLatencySamples(), 498);
    EXPECT_EQ (host.tracks[5].plugin->getLatencySamples(), 978);

    host.play (c.block, orderFor (c));
    expectAligned (host, host.end - (int64_t) rate, host.end, "after 4 s");

    const int late = c.kind == HostKind::readAhead ? 498 : 0;
    EXPECT_EQ (host.tracks[4].plugin->sidechainLateBy.load(), late);
}

TEST_P (HostTiming, savedWithHoldOnAndReopenedItLinesUpFromTheFirstSample)
{
    const auto& c = GetParam();
    const auto saved = learnedAndSaved (c);

    SimulatedHost reopened (c.kind, (int64_t) rate);
    reopened.insertPlugins (&saved);
    reopened.play (c.block, orderFor (c));
    // From the first sample the host hears after the latency has passed (the delay lines held
    // silence before), up to the end.
    expectAligned (reopened, start + 978, reopened.end, "reopened");
    expectAligned (reopened, start + 978, start + 978 + 4800, "the first 0.1 s reopened");
}

// Reopened as Ardour reopens a session, the Reference is restored before its members and the
// host reads the latencies once, before the members' timers have run. Each instance must report
// its final latency from its restore on: a Reference that reported 0 (no member counted yet) and
// then its group's latency once the members' timers had ticked came out late by that latency for
// a whole export, and one whose change the host followed a block late restarted its delay line.
TEST_P (HostTiming, reopenedAsArdourLoadsItEveryInstanceReportsItsFinalLatencyFromItsRestore)
{
    const auto& c = GetParam();
    const auto saved = learnedAndSaved (c);

    SimulatedHost reopened (c.kind, (int64_t) rate);
    reopened.loadLikeArdour (saved);
    const int expected[] = { 978, 978, 978, 0, 498, 978 };
    for (int i = 0; i < trackCount; ++i)
        if (session[i].plugin)
            EXPECT_EQ (reopened.tracks[(size_t) i].hostLatency, expected[i]) << session[i].name << ": read at load";

    reopened.play (c.block, orderFor (c));
    for (int i = 0; i < trackCount; ++i)
        if (session[i].plugin)
            EXPECT_EQ (reopened.tracks[(size_t) i].plugin->getLatencySamples(), expected[i]) << session[i].name << ": after playing";

    // The Reference is heard as its input, sample for sample, from the first sample after its
    // delay line has filled (up to the last one an in-step host hears); its members line up with
    // it from there.
    const auto& reference = reopened.tracks[0];
    int differing = 0;
    for (int64_t at = start + 978; at < reopened.end - 978; ++at)
        differing += reference.heard[(size_t) at] != reference.audio[(size_t) at];
    EXPECT_EQ (differing, 0) << "samples where the Reference is not its input";
    expectAligned (reopened, start + 978, reopened.end, "reopened as Ardour loads it");
    expectAligned (reopened, start + 978, start + 978 + 4800, "the first 0.1 s reopened as Ardour loads it");
}

INSTANTIATE_TEST_SUITE_P (
    Hosts, HostTiming,
    ::testing::Values (TimingCase { "inStep512", HostKind::inStep, 512, false },
                       TimingCase { "inStep64ReferenceLast", HostKind::inStep, 64, true },
                       TimingCase { "readAhead512", HostKind::readAhead, 512, false },
                       TimingCase { "readAhead64ReferenceLast", HostKind::readAhead, 64, true },
                       TimingCase { "readAhead1000ReferenceLast", HostKind::readAhead, 1000, true }),
    [] (const auto& info) { return std::string (info.param.name); });

// "Host default" takes the side-chain as late in Ardour and Mixbus, known by the program's path:
// its file name or its folder's, never a folder further up (a build or home folder may be named so).
TEST (HostIdentity, ardourAndMixbusAreKnownByTheProgramAndItsFolderOnly)
{
    const struct
    {
        const char* path;
        bool ardour;
    } cases[] = {
        { "/usr/lib/ardour7/ardour-7.3.0~ds0", true },   // Debian's Ardour
        { "/usr/lib/ardour7/luasession", true },         // ardour7-lua
        { "/usr/lib/ardour7/utils/ardour7-export", true },
        { "/opt/Ardour-8.12.0/lib/ardour-8.12.0", true },   // ardour.org's bundle
        { "/opt/Mixbus10-10.1.0/lib/mixbus10", true },
        { "C:\\Program Files\\Ardour8\\bin\\ardour.exe", true },
        { "/home/ardour/ardour-sessions/build/tests/plugin_tests", false },
        { "/opt/ardour-tools/bin/reaper", false },   // a folder two levels up
        { "/usr/bin/carla", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (isArdourOrMixbusProgram (c.path), c.ardour) << c.path;
}
