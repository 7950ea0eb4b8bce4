// The spectral stage's output frame, stereo and one-channel, timed alone on the same stage in
// turns. A one-channel frame is real and takes a real transform of half the work; a stereo one
// packs its two channels into one complex transform of the frame.
#include "OutputFrames.h"

#include "AlignmentEngine.h"
#include "BenchSupport.h"

#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace
{
constexpr int repetitions = 301;
}   // namespace

void reportOutputFrames()
{
    std::printf ("Output frame of the spectral stage (median of %d frames, microseconds):\n", repetitions);
    for (double rate : { 48000.0, 96000.0 })
    {
        auto engine = std::make_unique<brisquel::AlignmentEngine>();
        engine->prepare (rate);
        auto& stage = engine->phaseCorrection;
        std::mt19937 rng (9);
        std::normal_distribution<float> dist (0.0f, 0.2f);
        for (auto& ring : stage.spectralInput)
            for (auto& x : ring)
                x = dist (rng);
        const brisquel::AlignSettings settings;
        std::vector<double> times[2];
        for (int rep = 0; rep < repetitions; ++rep)
            for (int channels : { 2, 1 })
            {
                const double t0 = bench::wallSeconds();
                stage.processOutputFrame (channels, settings);
                times[channels - 1].push_back (bench::wallSeconds() - t0);
            }
        const double stereo = bench::medianOf (times[1]), one = bench::medianOf (times[0]);
        std::printf ("  %3.0f kHz, u = %d: stereo %.1f us, one channel %.1f us (%.2f of stereo)\n", rate / 1000.0, stage.frameSize,
                     1.0e6 * stereo, 1.0e6 * one, one / stereo);
    }
}
