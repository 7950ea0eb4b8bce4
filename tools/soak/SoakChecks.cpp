// The soak's checks on the message thread: the latency at every timer tick, the snapshot, the
// group table after every cycle, the alignment at the end and an empty table once all have left.
#include "Soak.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace brisquel;   // the plug-in's own types

namespace soak
{
namespace
{
int choiceIndex (BrisquelProcessor& p, const char* id)
{
    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (p.apvts.getParameter (id)))
        return choice->getIndex();
    return p.apvts.getParameter (id)->getValue() > 0.5f ? 1 : 0;
}

// The latency an instance needs on its own, from its parameters: 0 for a group's Reference, else
// the Range's base delay at 48 kHz plus the spectral frame.
int ownTableLatency (BrisquelProcessor& p)
{
    if (choiceIndex (p, "stereo") == 0 && choiceIndex (p, "group") >= 1 && choiceIndex (p, "role") == 1)
        return 0;
    static constexpr int timeMode[rangeCount] = { 138, 258, 498, 978, 2418, 4818, 9618 };
    return timeMode[rangeIndexOf (choiceIndex (p, "range"), choiceIndex (p, "longrange"))] + (choiceIndex (p, "mode") == 1 ? 2048 : 0);
}

// The group an instance counts in (stereo Off, group A..H), or 0 for none.
int tableGroup (BrisquelProcessor& p)
{
    return choiceIndex (p, "stereo") == 0 ? choiceIndex (p, "group") : 0;
}

// What the table gives for `p` among `all`: in a group, the largest latency any Align member of the
// group needs, so that every instance of the group reports the same.
template <typename Instances>
int tableLatency (BrisquelProcessor& p, const Instances& all)
{
    int latency = ownTableLatency (p);
    const int group = tableGroup (p);
    if (group == 0)
        return latency;
    for (const auto& other : all)
        if (tableGroup (*other.processor) == group && choiceIndex (*other.processor, "role") == 0)
            latency = std::max (latency, ownTableLatency (*other.processor));
    return latency;
}
}   // namespace

void Soak::fail (int i, const std::string& what)
{
    if (failures++ < 20)
        std::fprintf (stderr, "soak: %.3f s, %s: %s\n", now, i >= 0 ? setups[i].name : "session", what.c_str());
}

void Soak::tickTimers()
{
    // A group's latency needs a tick of every member to be counted, and one more of each to be reported.
    for (auto& in : instances)
        in.processor->timerCallback();
    for (int i = 0; i < instanceCount; ++i)
    {
        auto& p = *instances[(size_t) i].processor;
        p.timerCallback();
        const int expected = tableLatency (p, instances);
        ++latencyChecks;
        if (p.getLatencySamples() != expected)
        {
            ++latencyMismatches;
            fail (i, "latency " + std::to_string (p.getLatencySamples()) + " instead of " + std::to_string (expected));
        }
        const auto& e = p.engine;
        const float before = e.snapshot.publishedCorrelationBefore.load(), after = e.snapshot.publishedCorrelationAfter.load();
        const float confidence = e.snapshot.publishedConfidence.load(), offset = e.snapshot.publishedOffsetSamples.load();
        ++snapshotChecks;
        if (! (before >= -1.0f && before <= 1.0f && after >= -1.0f && after <= 1.0f && confidence >= 0.0f
               && confidence <= 1.0f && std::fabs (offset) <= 960.0f && std::isfinite (e.snapshot.publishedOffsetMs.load())))
        {
            ++snapshotFaults;
            fail (i, "published snapshot out of range");
        }
    }
}

void Soak::checkGroupTable()
{
    auto& table = GroupTable::instance();
    ++tableChecks;
    for (int g = 0; g < GroupTable::groupCount; ++g)
    {
        int members = 0;
        bool ownerFound = false, hasReference = false, allReferencesRan = true;
        const int64_t owner = table.slots[(size_t) g].owner.load();
        for (const auto& in : instances)
        {
            const auto& p = *in.processor;
            if (p.currentGroup.load() != g)
                continue;
            if (p.currentRole.load() == 0)
                ++members;
            else
            {
                hasReference = true;
                allReferencesRan = allReferencesRan && in.ranEngine;
                ownerFound = ownerFound || owner == p.instanceId;
            }
        }
        auto& freeCycles = unclaimedCycles[(size_t) g];
        freeCycles = hasReference && owner == 0 && allReferencesRan ? freeCycles + 1 : 0;
        const int count = table.slots[(size_t) g].alignCount.load();
        if (count != members || (owner != 0 && ! ownerFound) || freeCycles >= 2)
        {
            ++tableViolations;
            fail (-1, "group " + std::to_string (g) + ": count " + std::to_string (count) + " for " + std::to_string (members)
                          + " members, owner " + std::to_string (owner));
        }
    }
}

void Soak::checkFinalAlignment()
{
    for (int i = 0; i < instanceCount; ++i)
    {
        const auto& s = setups[i];
        const auto& e = instances[(size_t) i].processor->engine;
        if (s.kind == Kind::groupReference)
            continue;
        const float offset = e.snapshot.publishedOffsetSamples.load();
        const int polarity = e.snapshot.publishedPolarity.load();
        const bool ok = std::fabs (offset - (float) s.lag) < 0.25f && polarity == s.polarity;
        finalLines.push_back (std::string ("    ") + s.name + ": offset " + juce::String (offset, 3).toStdString()
                              + " (true " + std::to_string (s.lag) + "), polarity " + std::to_string (polarity)
                              + ", correlation after " + juce::String (e.snapshot.publishedCorrelationAfter.load(), 3).toStdString()
                              + (ok ? "" : "  NOT ALIGNED"));
        if (! ok)
            fail (i, "not aligned at the end");
    }
}

void Soak::checkCountsWhileAllAreHome()
{
    auto& table = GroupTable::instance();
    countsAtHome[0] = table.slots[0].alignCount.load();
    countsAtHome[1] = table.slots[1].alignCount.load();
    if (countsAtHome[0] != 2 || countsAtHome[1] != 1)
        fail (-1, "group counts at home are not 2 and 1");
    for (int g = 0; g < 2; ++g)
        if (table.slots[(size_t) g].owner.load() != instances[g == 0 ? 0 : 3].processor->instanceId)
            fail (-1, "group " + std::to_string (g) + " not held by its Reference");
}

void Soak::destroyAll()
{
    std::vector<int> order (instanceCount);
    for (int i = 0; i < instanceCount; ++i)
        order[(size_t) i] = i;
    std::shuffle (order.begin(), order.end(), rng);
    for (int i : order)
    {
        auto& in = instances[(size_t) i];
        in.processor->setPlayHead (nullptr);
        in.processor.reset();
    }
    auto& table = GroupTable::instance();
    for (int g = 0; g < GroupTable::groupCount; ++g)
    {
        leftCounts[(size_t) g] = table.slots[(size_t) g].alignCount.load();
        if (leftCounts[(size_t) g] != 0 || table.slots[(size_t) g].owner.load() != 0)
            fail (-1, "group " + std::to_string (g) + " not empty after all left");
    }
    GroupTable::instance().bypassAll.store (false);
}
}   // namespace soak
