// The cost of each estimator step against one transform of the near Ranges' frame, measured in
// one run: a cycle's work is spread so that no audio sample pays for much more than half a
// transform. A long Range's window goes in slices per step: the heaviest slice is what counts.
#include "EstimatorSteps.h"

#include "AlignmentEngine.h"
#include "BenchSupport.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace
{
// An odd count gives the sorted times a single middle value.
constexpr int repetitions = 301;
constexpr int delaySamples = 40;

// Valid indices are 0 to 6; the report below passes 2, 4, 5 and 6, which give 10, 50, 100 and 200.
const char* rangeName (int rangeIndex)
{
    static const char* const names[] = { "2.5", "5", "10", "20", "50", "100", "200" };
    return names[rangeIndex];
}

// One inverse transform of the near Ranges' frame at this rate: the yardstick of every row.
double nearTransform (double rate)
{
    brisquel::RealFftPlan plan;
    const int n = brisquel::analysisSizeFor (rate);
    plan.init (brisquel::log2Of (n));
    // A real transform of n points has n / 2 + 1 complex bins.
    std::vector<brisquel::Complex> scratch ((size_t) n / 2 + 1);
    std::vector<double> times;
    for (int rep = 0; rep < repetitions; ++rep)
    {
        // Refilled outside the timed span, so each repetition transforms the same values and the
        // fill is not counted.
        std::fill (scratch.begin(), scratch.end(), brisquel::Complex { 0.5f, 0.0f });
        const double t0 = bench::wallSeconds();
        plan.inverse (scratch.data());
        times.push_back (bench::wallSeconds() - t0);
    }
    return bench::medianOf (times);
}
}   // namespace

// For each rate and range, primes an engine with noise, then drives its estimator by hand through
// repeated cycles. Each call is timed on its own and filed under the state and slice it began in,
// and the medians are printed as ratios to the yardstick for that rate.
void reportEstimatorSteps()
{
    std::printf ("Estimator steps (median of %d cycles, microseconds; ratio to one inverse transform of the near\n"
                 "Ranges' frame; a long Range's window goes in slices, each step's heaviest slice shown):\n",
                 repetitions);
    for (double rate : { 48000.0, 96000.0 })
    {
        const double fft = nearTransform (rate);
        for (int rangeIndex : { 2, 4, 5, 6 })
        {
            auto engine = std::make_unique<brisquel::AlignmentEngine>();
            engine->prepare (rate, rangeIndex);
            brisquel::AlignSettings settings;
            settings.rangeIndex = rangeIndex;

            // Fill the rings and the smoothed spectra with a delayed noise pair first.
            const int length = (int) (2.0 * rate);
            std::mt19937 rng (5);
            std::normal_distribution<float> dist (0.0f, 0.2f);
            std::vector<float> reference ((size_t) length), track ((size_t) length);
            for (auto& x : reference)
                x = dist (rng);
            // The track is the reference 40 samples late; its first 40 samples have no source and
            // stay zero.
            for (int i = 0; i < length; ++i)
                track[(size_t) i] = i >= delaySamples ? reference[(size_t) (i - delaySamples)] : 0.0f;
            float* t[1] = { track.data() };
            const float* r[1] = { reference.data() };
            engine->process (t, 1, r, 1, length, settings);

            auto& estimator = engine->estimator;
            std::vector<double> capture;
            int callsPerCycle = 0;
            std::map<std::pair<int, int>, std::vector<double>> times;   // (step, slice) -> times
            for (int rep = 0; rep < repetitions; ++rep)
            {
                // Start each repetition from a fresh capture, whatever cycle the priming call or
                // the previous repetition left under way.
                estimator.abandonCycle();
                double t0 = bench::wallSeconds();
                if (estimator.estimatorSlices == 1)
                {
                    estimator.captureAnalysisFrames();
                }
                else
                {
                    // Only slice 0 is captured here. Setting the state to captureRest and the
                    // slice to 1 by hand lets the stepping loop below carry on with the remaining
                    // slices and time them separately.
                    estimator.beginCapture();
                    estimator.captureSlice (0);
                    estimator.estimatorState = brisquel::Estimator::captureRest;
                    estimator.estimatorSlice = 1;
                }
                capture.push_back (bench::wallSeconds() - t0);
                int call = 0;
                // Stops when the cycle returns to idle. The bound ends the loop even if it does
                // not: with 4 slices, after 256 calls.
                for (; call < 64 * estimator.estimatorSlices && estimator.estimatorState != brisquel::Estimator::idle; ++call)
                {
                    // Read the key before the call, since the step moves the state and slice on
                    // and its time would otherwise be filed under the next one.
                    const std::pair<int, int> key { estimator.estimatorState, estimator.estimatorSlice };
                    t0 = bench::wallSeconds();
                    estimator.estimatorStep (settings, engine->sampleRate, engine->delay, engine->motion.tracker, engine->snapshot);
                    times[key].push_back (bench::wallSeconds() - t0);
                }
                // Keeps the longest cycle seen. The capture above is not counted, which is why the
                // printout adds 1.
                callsPerCycle = std::max (callsPerCycle, call);
            }
            std::printf ("  %3.0f kHz, +/-%s ms, N = %d", rate / 1000.0, rangeName (rangeIndex), estimator.analysisSize);
            if (estimator.estimatorSlices > 1)
                std::printf (" in %d slices", estimator.estimatorSlices);
            else
                std::printf (": transform %.1f us", 1.0e6 * fft);
            const double captureTime = bench::medianOf (capture);
            std::printf (" | capture %.1f (%.2f)", 1.0e6 * captureTime, captureTime / fft);
            std::map<int, double> heaviestOf;   // step -> its heaviest slice's median
            // Takes the median of each slice first, then the largest of those: slices with medians
            // of 10 and 14 us give the step 14 us. A new map entry starts at 0.0, so the first
            // median always replaces it.
            for (const auto& [key, v] : times)
                heaviestOf[key.first] = std::max (heaviestOf[key.first], bench::medianOf (v));
            // Covers the timed steps only; the capture has its own column.
            double heaviest = 0.0;
            for (const auto& [step, m] : heaviestOf)
            {
                heaviest = std::max (heaviest, m);
                const std::string name = step == brisquel::Estimator::captureRest ? "capture rest" : "step " + std::to_string (step);
                std::printf (" %s %.1f (%.2f)", name.c_str(), 1.0e6 * m, m / fft);
            }
            // The seconds are steps times the step interval over the rate: 11 calls plus the
            // capture, at an interval of 256 samples, would take 3072 samples, or 0.064 s at 48
            // kHz.
            std::printf (" | heaviest %.2f transforms; the cycle %d steps of the hop's %d (%.2f s)\n", heaviest / fft, callsPerCycle + 1,
                         estimator.estimatorHop / estimator.estimatorStepInterval,
                         (double) ((callsPerCycle + 1) * estimator.estimatorStepInterval) / rate);
        }
    }
}
