#pragma once

// One pair through the engine as the plug-in drives it from its side-chain: default settings
// (Range +/-10 ms unless another is given, Response Medium, Polarity Auto), fixed blocks, mono
// reference and track.
#include "AlignmentEngine.h"

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <thread>
#include <vector>

namespace bench
{
struct EngineRun
{
    int commits = 0;
    double firstCommit = -1.0;   // seconds of audio; -1: nothing was committed
    float offset = 0.0f;         // at the end
    int polarity = +1;
    float confidence = 0.0f;      // published at the end
    float highestScore = 0.0f;    // the highest robust z-score of any cycle's peak
    float lowestScore = 1.0e9f;   // the lowest after the first second
    // The applied offset from the end of the first commit's crossfade on: its lowest and highest.
    float appliedLowest = 0.0f, appliedHighest = 0.0f;
    int glidedBlocks = 0;   // blocks whose output glided after a moving source
};

inline EngineRun runEngine (double sampleRate, const float* reference, const float* track, int length, int blockSize,
                            int rangeIndex = brisquel::AlignSettings {}.rangeIndex, bool trace = false)
{
    brisquel::AlignmentEngine engine;
    engine.prepare (sampleRate, rangeIndex);
    brisquel::AlignSettings settings;
    settings.rangeIndex = rangeIndex;

    std::vector<float> work (track, track + length);
    EngineRun r;
    float lastOffset = engine.delay.offsetSamples;
    int lastPolarity = engine.delay.polarity;
    bool settled = false;
    for (int at = 0; at < length; at += blockSize)
    {
        const int n = std::min (blockSize, length - at);
        float* t[1] = { work.data() + at };
        const float* ref[1] = { reference + at };
        engine.process (t, 1, ref, 1, n, settings);
        if (trace && (at / blockSize) % 4 == 0)
        {
            const auto& e = engine.estimator;
            const auto& m = engine.motion;
            std::printf ("%7.3f applied %9.3f glide %d fading %d | eng %d watch %d fol %d pos %8.2f vel %+6.2f | cand %8.2f score %6.1f agree %d | det %8.2f score %6.1f fails %d\n",
                         (at + n) / sampleRate, engine.delay.appliedOffset(), engine.delay.gliding, engine.delay.fading,
                         m.tracker.engaged, m.tracker.watching, m.tracker.following, m.tracker.position, m.tracker.velocity,
                         e.lastCandidateOffset, e.decisionScore, e.agreementCount, m.lastDetection, m.lastScore,
                         m.tracker.failedDecisions);
        }
        if (engine.estimator.decisionFound)
        {
            r.highestScore = std::max (r.highestScore, engine.estimator.decisionScore);
            if (at > sampleRate)
                r.lowestScore = std::min (r.lowestScore, engine.estimator.decisionScore);
        }
        if (engine.delay.offsetSamples != lastOffset || engine.delay.polarity != lastPolarity)
        {
            if (r.firstCommit < 0.0)
            {
                // The running crossfade's position counts the samples since the commit.
                const int commitSample = engine.delay.fading && engine.delay.fadePosition <= n ? at + n - engine.delay.fadePosition : at + n - 1;
                r.firstCommit = commitSample / sampleRate;
            }
            ++r.commits;
            lastOffset = engine.delay.offsetSamples;
            lastPolarity = engine.delay.polarity;
        }
        r.glidedBlocks += engine.delay.gliding || engine.delay.glideMoved ? 1 : 0;
        if (r.firstCommit >= 0.0 && ! engine.delay.fading)
        {
            const float applied = engine.delay.appliedOffset();
            r.appliedLowest = settled ? std::min (r.appliedLowest, applied) : applied;
            r.appliedHighest = settled ? std::max (r.appliedHighest, applied) : applied;
            settled = true;
        }
    }
    r.offset = engine.delay.offsetSamples;
    r.polarity = engine.delay.polarity;
    r.confidence = engine.snapshot.publishedConfidence.load();
    return r;
}

// Runs job(i) for i = 0 .. count - 1 on threadCount threads.
template <typename Job>
void forEachCase (size_t count, int threadCount, const Job& job)
{
    std::atomic<size_t> next { 0 };
    std::vector<std::thread> workers;
    for (int w = 0; w < threadCount; ++w)
        workers.emplace_back ([&] {
            for (size_t i = next++; i < count; i = next++)
                job (i);
        });
    for (auto& w : workers)
        w.join();
}
}   // namespace bench
