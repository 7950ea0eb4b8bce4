#include "Session.h"

#include "plugin/GroupTable.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

using namespace brisquel;   // the plug-in's own types

namespace aligner
{
namespace
{
// A member treats a Reference further than this from its block as another timeline (and reads the
// Reference's ring at most 131072 back, which a lead this short never reaches).
constexpr juce::int64 timelineWindow = 32768;
constexpr int progressIntervalMs = 100;
constexpr juce::int64 progressEvery = 65536;   // samples of reference between progress reports
constexpr juce::int64 finished = std::numeric_limits<juce::int64>::max();

// Who may go on: the Reference publishes ahead of the members, never further ahead of the slowest
// than the group reaches; a member renders a block only once the Reference has published all of it,
// so every member analyses every position exactly as in step with a host. A side waits only when
// it must, and is woken only when it may go on: with a block a turn, waking everyone on every
// block would cost more than the blocks on a busy machine.
class Pace
{
public:
    Pace (const std::vector<juce::int64>& memberTotals, juce::int64 lead, int blockSize)
        : totals (memberTotals),
          next (memberTotals.size(), 0),
          referenceLead (lead),
          // Once held back, the Reference waits until it can run half its lead at once; a member is
          // never held back by that as long as the lead leaves it two blocks (see allows()).
          hysteresis (juce::jmin (lead / 2, juce::jmax<juce::int64> (0, lead - 2 * blockSize)))
    {}

    void published (juce::int64 end)
    {
        std::unique_lock<std::mutex> hold (lock);
        referenceEnd = end;
        const bool wake = membersWaiting > 0;
        hold.unlock();
        if (wake)
            memberMayGo.notify_all();
    }

    void advanced (size_t member, juce::int64 position)
    {
        std::unique_lock<std::mutex> hold (lock);
        next[member] = position;
        const bool wake = (referenceWantsEnd > 0 && allows (referenceWantsEnd)) || (referenceWantsAll && allDone());
        hold.unlock();
        if (wake)
            referenceMayGo.notify_one();
    }

    void awaitReference (juce::int64 end)
    {
        std::unique_lock<std::mutex> hold (lock);
        ++membersWaiting;
        memberMayGo.wait (hold, [&] { return referenceEnd >= end; });
        --membersWaiting;
    }

    // True once the Reference may publish up to `end`; false after waiting `timeoutMs` in vain.
    bool awaitMembersFor (juce::int64 end, int timeoutMs)
    {
        std::unique_lock<std::mutex> hold (lock);
        if (allows (end))
            return true;
        referenceWantsEnd = end + hysteresis;
        const bool free = referenceMayGo.wait_for (hold, std::chrono::milliseconds (timeoutMs),
                                                   [&] { return allows (referenceWantsEnd); });
        referenceWantsEnd = 0;
        return free;
    }

    bool awaitAllFor (int timeoutMs)
    {
        std::unique_lock<std::mutex> hold (lock);
        referenceWantsAll = true;
        const bool done = referenceMayGo.wait_for (hold, std::chrono::milliseconds (timeoutMs), [&] { return allDone(); });
        referenceWantsAll = false;
        return done;
    }

    double fraction()
    {
        const std::lock_guard<std::mutex> hold (lock);
        double done = 0.0, all = 0.0;
        for (size_t i = 0; i < totals.size(); ++i)
        {
            done += (double) juce::jmin (next[i], totals[i]);
            all += (double) totals[i];
        }
        return all > 0.0 ? done / all : 1.0;
    }

private:
    // Whether publishing up to `end` keeps the Reference within the slowest member's reach.
    bool allows (juce::int64 end) const
    {
        if (next.empty())
            return true;
        const auto slowest = *std::min_element (next.begin(), next.end());
        return slowest == finished || end <= slowest + referenceLead;
    }

    bool allDone() const
    {
        return std::all_of (next.begin(), next.end(), [] (juce::int64 p) { return p == finished; });
    }

    std::mutex lock;
    std::condition_variable memberMayGo, referenceMayGo;
    const std::vector<juce::int64> totals;
    std::vector<juce::int64> next;
    juce::int64 referenceEnd = 0;
    const juce::int64 referenceLead, hysteresis;
    int membersWaiting = 0;
    juce::int64 referenceWantsEnd = 0;   // 0: the Reference is not waiting for an end
    bool referenceWantsAll = false;
};

// The group's Reference instance, playing the reference file.
struct ReferencePlayer
{
    HostedProcessor host;
    AudioInput input;
    juce::AudioBuffer<float> block;

    void render (juce::int64 position, int n)
    {
        input.read (block, position, n);
        auto& io = host.io;
        io.setSize (io.getNumChannels(), n, false, false, true);
        io.clear();
        for (int ch = 0; ch < input.channels; ++ch)
            io.copyFrom (ch, 0, block, ch, 0, n);
        host.render (position, n);
    }
};

int freeGroup()
{
    auto& table = GroupTable::instance();
    for (int g = 0; g < GroupTable::groupCount; ++g)
    {
        const auto& slot = table.slots[(size_t) g];
        if (slot.owner.load() == 0 && slot.alignCount.load() == 0)
            return g;
    }
    return -1;
}

// Each worker takes every jobs-th track and moves its tracks on a block each in turn.
void renderTracks (std::vector<std::unique_ptr<TrackRun>>& runs, Pace& pace, int worker, int jobs)
{
    for (bool any = true; any;)
    {
        any = false;
        for (size_t i = (size_t) worker; i < runs.size(); i += (size_t) jobs)
        {
            auto& run = *runs[i];
            if (run.done())
                continue;
            pace.awaitReference (run.position() + run.nextBlockLength());
            run.renderBlock();
            pace.advanced (i, run.done() ? finished : run.position());
            any = true;
        }
    }
}
}   // namespace

const char* verdictWord (Verdict verdict)
{
    switch (verdict)
    {
        case Verdict::aligned: return "aligned";
        case Verdict::nothingFound: return "nothing found";
        case Verdict::tooShort: return "too short";
        case Verdict::unreadable: return "unreadable";
        case Verdict::otherRate: return "other rate";
        case Verdict::unsupported: return "unsupported";
        case Verdict::notWritten: return "not written";
    }
    return "";
}

juce::String runSession (const SessionSetup& setup, const std::vector<TrackResult*>& tracks,
                         const ProgressCallback& progress)
{
    const bool grouped = setup.routing == Routing::group;
    AlignSetup common;
    common.responseIndex = setup.responseIndex;
    common.amount = setup.amount;
    common.stereo = setup.stereo;
    common.blockSize = setup.blockSize;
    common.group = grouped ? freeGroup() : -1;
    if (grouped && common.group < 0)
        return "every plug-in group in this process is taken";

    std::unique_ptr<ReferencePlayer> player;
    if (grouped)
    {
        player = std::make_unique<ReferencePlayer>();
        if (auto error = openAudioFile (setup.reference, player->input); error.isNotEmpty())
            return "reference " + error;
        player->block.setSize (player->input.channels, setup.blockSize);
        common.sampleRate = player->input.sampleRate;
        if (auto error = player->host.setUp (player->input.channels, 0, common, true); error.isNotEmpty())
            return "reference: " + error;
    }

    std::vector<std::unique_ptr<TrackRun>> runs;
    std::vector<TrackResult*> rows;
    for (auto* track : tracks)
    {
        AudioInput input;
        std::unique_ptr<AudioInput> reference;
        auto error = openAudioFile (track->input, input);
        if (error.isEmpty() && setup.routing != Routing::stereo)
        {
            reference = std::make_unique<AudioInput>();
            if (auto problem = openAudioFile (setup.reference, *reference); problem.isNotEmpty())
                return "reference " + problem;
        }
        auto run = std::make_unique<TrackRun>();
        auto perTrack = common;
        perTrack.sampleRate = input.sampleRate;   // each plug-in at its file's rate (a group's all share the reference's)
        perTrack.track = track->settings;
        if (error.isEmpty())
            error = run->setUp (std::move (input), std::move (reference), perTrack,
                                setup.writeOutputs ? &track->output : nullptr, setup.routing);
        if (error.isNotEmpty())
        {
            track->verdict = Verdict::notWritten;
            track->reason = error;
            continue;
        }
        runs.push_back (std::move (run));
        rows.push_back (track);
    }

    std::vector<HostedProcessor*> instances;
    if (player != nullptr)
        instances.push_back (&player->host);
    for (auto& run : runs)
        instances.push_back (&run->host);
    settleLatencies (instances, grouped);

    std::vector<juce::int64> totals;
    juce::int64 referenceTotal = 0;
    for (auto& run : runs)
    {
        run->start();
        totals.push_back (run->total());
        referenceTotal = juce::jmax (referenceTotal, run->total());
    }

    Pace pace (totals, juce::jmax<juce::int64> (timelineWindow, setup.blockSize), setup.blockSize);
    if (! grouped)
        pace.published (finished);   // nothing to wait for: each track has its reference at hand

    const unsigned cores = juce::jmax (1u, std::thread::hardware_concurrency());
    const int jobs = juce::jlimit (1, juce::jmax (1, (int) runs.size()), setup.jobs > 0 ? setup.jobs : (int) cores);
    std::vector<std::thread> workers;
    for (int w = 0; w < jobs && ! runs.empty(); ++w)
        workers.emplace_back ([&runs, &pace, w, jobs] { renderTracks (runs, pace, w, jobs); });

    const auto report = [&] { if (progress) progress (pace.fraction()); };
    if (player != nullptr)
        for (juce::int64 position = 0; position < referenceTotal; position += setup.blockSize)
        {
            const int n = (int) juce::jmin<juce::int64> (setup.blockSize, referenceTotal - position);
            while (! pace.awaitMembersFor (position + n, progressIntervalMs))
                report();
            player->render (position, n);
            pace.published (position + n);
            if ((position / setup.blockSize) % juce::jmax<juce::int64> (1, progressEvery / setup.blockSize) == 0)
                report();
        }
    while (! pace.awaitAllFor (progressIntervalMs))
        report();
    for (auto& worker : workers)
        worker.join();
    report();

    for (size_t i = 0; i < runs.size(); ++i)
    {
        auto& row = *rows[i];
        row.processed = true;
        if (auto error = runs[i]->finish (row.outcome); error.isNotEmpty())
        {
            row.verdict = Verdict::notWritten;
            row.reason = error;
        }
        else
        {
            row.verdict = isLocked (row.outcome) ? Verdict::aligned : Verdict::nothingFound;
        }
    }
    return {};
}
}   // namespace aligner
