// The soak session's instances, and the events the message thread draws between host cycles:
// automation, structural changes, resets, re-prepares, re-learns, bypasses, stops, loop jumps,
// saves and restores while audio runs.
#include "Soak.h"

#include <algorithm>

using namespace brisquel;   // the plug-in's own types

namespace soak
{
// The Soak constructor calls this for each instance before it starts the workers, so the setup
// here runs without audio beside it. Home values go in before prepareToPlay, so the processor is
// prepared with the parameters it starts playing with.
void Soak::create (int i)
{
    auto& in = instances[(size_t) i];
    in.setup = &setups[i];
    in.processor = std::make_unique<BrisquelProcessor>();
    auto& p = *in.processor;
    juce::AudioProcessor::BusesLayout layout;
    const auto main = in.setup->stereoMain ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::mono();
    layout.inputBuses.add (main);
    layout.inputBuses.add (in.setup->kind == Kind::sidechain ? main : juce::AudioChannelSet::disabled());
    layout.outputBuses.add (main);
    if (! p.setBusesLayout (layout))
        fail (i, "layout refused");
    setHome (i);
    p.setPlayHead (&in.head);
    p.setRateAndBufferSizeDetails (rate, announcedBlock);
    p.prepareToPlay (rate, announcedBlock);
    // Room for a stereo main and a stereo side-chain input, at the longest cycle prepareCycle can
    // draw, which exceeds the announced block.
    in.buffer.setSize (4, longestBlock);
    // A negative time means no return home is pending; 0 would count as due.
    in.restoreAt.fill (-1.0);
}

void Soak::setHome (int i)
{
    auto& p = *instances[(size_t) i].processor;
    const auto home = homeValues (*instances[(size_t) i].setup);
    for (int k = 0; k < parameterCount; ++k)
        setPlain (p, k, home[(size_t) k]);
}

// Takes a plain value, as homeValues gives it, and normalises it, since setValueNotifyingHost
// expects 0 to 1.
void Soak::setPlain (BrisquelProcessor& p, int k, float value)
{
    auto* param = p.apvts.getParameter (parameterIds[k]);
    param->setValueNotifyingHost (param->convertTo0to1 (value));
}

// Runs between waitForWorkers and startWorkers, so reset and re-prepare never overlap a cycle.
// Each probability is a rate multiplied by dt, which keeps events per second independent of cycle
// length: after 2048 samples dt is about 0.043 s, and 0.5 * dt gives about 2 %, or one automation
// every two seconds per instance.
void Soak::scheduleEvents()
{
    // cycle.n is still the previous cycle's length here; the floor of one sample keeps dt above
    // zero after an empty cycle.
    const double dt = std::max (1, cycle.n) / rate;
    for (int i = 0; i < instanceCount; ++i)
    {
        auto& in = instances[(size_t) i];
        auto& p = *in.processor;
        for (int k = 0; k < parameterCount; ++k)
            if (in.restoreAt[(size_t) k] >= 0.0 && now >= in.restoreAt[(size_t) k])
            {
                setPlain (p, k, homeValues (*in.setup)[(size_t) k]);
                in.restoreAt[(size_t) k] = -1.0;
            }
        // Any value of any parameter, in normalised form as a host sends it.
        if (chance (0.5 * dt))
        {
            // Two index ranges that together leave out the three structural parameters, which have
            // their own, rarer event below.
            const int k = pick (firstStructural);
            const int other = firstStructural + 3 + pick (parameterCount - firstStructural - 3);
            const int which = chance (0.5) ? k : other;
            p.apvts.getParameter (parameterIds[which])->setValueNotifyingHost ((float) uniform (0.0, 1.0));
            in.restoreAt[(size_t) which] = now + uniform (0.5, 6.0);
            ++automations;
        }
        // Group, role or stereo: the instance becomes something else for a while.
        if (chance (dt / 40.0))
        {
            const int which = firstStructural + pick (3);
            p.apvts.getParameter (parameterIds[which])->setValueNotifyingHost ((float) uniform (0.0, 1.0));
            in.restoreAt[(size_t) which] = now + uniform (1.0, 6.0);
            ++structural;
        }
        if (chance (dt / 90.0))
        {
            p.reset();
            ++resets;
        }
        if (chance (dt / 600.0))
        {
            p.releaseResources();
            p.prepareToPlay (rate, announcedBlock);
            ++reprepares;
        }
        if (chance (dt / 60.0))
        {
            p.engine.requestClear();
            ++relearns;
        }
        // A new stretch starts only once the last has ended; prepareCycle turns the time into the
        // flag for each cycle.
        if (in.bypassUntil < now && chance (dt / 45.0))
        {
            in.bypassUntil = now + uniform (0.2, 2.0);
            ++bypassStretches;
        }
    }
    for (auto& t : timelines)
    {
        if (t.playing && chance (dt / 30.0))
        {
            t.playing = false;
            t.stopUntil = now + uniform (0.3, 3.0);
            ++stops;
        }
        else if (! t.playing && now >= t.stopUntil)
            t.playing = true;
        // Jumps also hit stopped timelines. A backward jump stops at 0: from 2 s, a jump of 5 s
        // lands on 0, not -3 s.
        if (chance (dt / 12.0))
        {
            // A loop back by up to 8 s, or now and then a jump far ahead.
            t.position = chance (0.8) ? std::max<int64_t> (0, t.position - (int64_t) (uniform (0.1, 8.0) * rate))
                                      : t.position + (int64_t) (uniform (1.0, 20.0) * rate);
            ++loopJumps;
        }
    }
    if (! bypassAllOn && chance (dt / 90.0))
    {
        bypassAllOn = true;
        bypassAllUntil = now + uniform (0.5, 2.0);
        GroupTable::instance().bypassAll.store (true);
        ++bypassAllToggles;
    }
    else if (bypassAllOn && now >= bypassAllUntil)
    {
        bypassAllOn = false;
        GroupTable::instance().bypassAll.store (false);
    }
}

// run stops calling scheduleEvents once settling begins, so nothing later would end a stop, a
// bypass or a changed parameter. All of it has to be undone here, or the final alignment check
// would see it.
void Soak::goHome()
{
    for (int i = 0; i < instanceCount; ++i)
    {
        setHome (i);
        instances[(size_t) i].restoreAt.fill (-1.0);
        instances[(size_t) i].bypassUntil = -1.0;
    }
    for (auto& t : timelines)
        t.playing = true;
    bypassAllOn = false;
    GroupTable::instance().bypassAll.store (false);
}

void Soak::prepareCycle (bool settling)
{
    const int r = pick (100);
    // While settling, draws below 5 fall through to the powers of two and draws from 95 up to the
    // announced range, so no cycle is empty or longer than announced.
    if (r < 5 && ! settling)
        cycle.n = 0;
    else if (r < 50)
        cycle.n = 32 << pick (7);   // 32 ... 2048
    else if (r < 95 || settling)
        cycle.n = 1 + pick (announcedBlock);
    else
        cycle.n = announcedBlock + 1 + pick (longestBlock - announcedBlock);
    // Copied before the workers start, so instances sharing a timeline see one position throughout
    // the cycle.
    for (int t = 0; t < 3; ++t)
    {
        cycle.start[(size_t) t] = timelines[(size_t) t].position;
        cycle.playing[(size_t) t] = timelines[(size_t) t].playing;
    }
    for (auto& in : instances)
    {
        in.bypassed = ! settling && now < in.bypassUntil;
        // 0 means no split; otherwise the split lies from 1 to n - 1, leaving both parts
        // non-empty.
        in.split = cycle.n > 1 && chance (0.1) ? 1 + pick (cycle.n - 1) : 0;
    }
}

void Soak::advanceTimelines()
{
    for (auto& t : timelines)
        if (t.playing)
            t.position += cycle.n;
}

// Called while the workers render. The bytes stay with the instance for restoreConcurrently to
// load later.
void Soak::saveConcurrently()
{
    const int i = pick (instanceCount);
    auto& in = instances[(size_t) i];
    in.savedState.reset();
    in.processor->getStateInformation (in.savedState);
    ++saves;
    auto xml = juce::AudioProcessor::getXmlFromBinary (in.savedState.getData(), (int) in.savedState.getSize());
    if (xml == nullptr || ! xml->hasTagName ("Brisquel") || xml->getChildByName ("Learned") == nullptr)
        fail (i, "saved state is not a whole document");
}

void Soak::restoreConcurrently()
{
    const int i = pick (instanceCount);
    auto& in = instances[(size_t) i];
    // Until this instance has been saved once there is nothing to load, and the attempt is not
    // counted.
    if (in.savedState.getSize() == 0)
        return;
    in.processor->setStateInformation (in.savedState.getData(), (int) in.savedState.getSize());
    for (int k = 0; k < parameterCount; ++k)   // the restored values for a while, then home again
        in.restoreAt[(size_t) k] = now + uniform (1.0, 3.0);
    ++restores;
}
}   // namespace soak
