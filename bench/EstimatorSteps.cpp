// The cost of each estimator step against one transform of the frame, measured in one run:
// a cycle's work is spread so that no audio sample pays for much more than half a transform.
#include "EstimatorSteps.h"

#include "AlignmentEngine.h"
#include "BenchSupport.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr int repetitions = 301;
constexpr int delaySamples = 40;
} // namespace

void reportEstimatorSteps()
{
    std::printf ("Estimator steps (median of %d cycles, microseconds; ratio to one inverse transform of the frame):\n", repetitions);
    for (double rate : { 48000.0, 96000.0 })
    {
        auto engine = std::make_unique<brisquel::AlignmentEngine>();
        engine->prepare (rate);
        const brisquel::AlignSettings settings;

        // Fill the rings and the smoothed spectra with a delayed noise pair first.
        const int length = (int) (1.5 * rate);
        std::mt19937 rng (5);
        std::normal_distribution<float> dist (0.0f, 0.2f);
        std::vector<float> reference ((size_t) length), track ((size_t) length);
        for (auto& x : reference)
            x = dist (rng);
        for (int i = 0; i < length; ++i)
            track[(size_t) i] = i >= delaySamples ? reference[(size_t) (i - delaySamples)] : 0.0f;
        float* t[1] = { track.data() };
        const float* r[1] = { reference.data() };
        engine->process (t, 1, r, 1, length, settings);

        std::vector<std::vector<double>> times (brisquel::Estimator::decide + 1);   // the capture, then each step
        std::vector<double> transform;
        auto& estimator = engine->estimator;
        std::vector<brisquel::Complex> scratch ((size_t) estimator.analysisSize / 2 + 1);
        for (int rep = 0; rep < repetitions; ++rep)
        {
            double t0 = bench::wallSeconds();
            estimator.captureAnalysisFrames();
            times[0].push_back (bench::wallSeconds() - t0);
            for (int step = 1; step <= brisquel::Estimator::decide && estimator.estimatorState != brisquel::Estimator::idle; ++step)
            {
                t0 = bench::wallSeconds();
                estimator.estimatorStep (settings, engine->sampleRate, engine->delay, engine->motion.tracker, engine->snapshot);
                times[(size_t) step].push_back (bench::wallSeconds() - t0);
            }
            std::fill (scratch.begin(), scratch.end(), brisquel::Complex { 0.5f, 0.0f });
            t0 = bench::wallSeconds();
            estimator.analysisFft.inverse (scratch.data());
            transform.push_back (bench::wallSeconds() - t0);
        }
        const double fft = bench::medianOf (transform);
        std::printf ("  %3.0f kHz, N = %d: transform %.1f us |", rate / 1000.0, estimator.analysisSize, 1.0e6 * fft);
        double heaviest = 0.0;
        for (size_t step = 0; step < times.size(); ++step)
        {
            if (times[step].empty())
                continue;
            const double m = bench::medianOf (times[step]);
            if (step > 0)
                heaviest = std::max (heaviest, m);
            std::printf (" %s %.1f (%.2f)", step == 0 ? "capture" : ("step " + std::to_string (step)).c_str(), 1.0e6 * m, m / fft);
        }
        std::printf (" | heaviest step %.2f transforms\n", heaviest / fft);
    }
}
