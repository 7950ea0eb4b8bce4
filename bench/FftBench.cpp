// FftPlan against FFTW's single-precision in-place complex plans of the same size.
//
// Each timed iteration runs a forward transform, the unscaled inverse and a pass that scales by
// 1 / N, so the data comes back to where it was without a copy. (A copy of fresh input would do
// the same, but on the development machine, a virtual one, the C library's copies of more than a
// few KiB took longer than the transform itself: 7 us for 16 KiB.) The scaling pass is timed
// alone too; the time per transform is half of what is left, for both.
#include "FftPlan.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr int orders[] = { 11, 13, 15 };   // 2048, 8192, 32768 points
constexpr double goalAt8192 = 3.0;         // ours may take at most three times FFTW's time

std::vector<brisquel::Complex> noise (int n)
{
    std::mt19937 rng (1234);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    std::vector<brisquel::Complex> x ((size_t) n);
    for (auto& c : x)
        c = { dist (rng), dist (rng) };
    return x;
}

std::string label (const char* what, int n) { return std::string (what) + "/" + std::to_string (n); }

void scale (float* d, int count, float factor)
{
    for (int i = 0; i < count; ++i)
        d[i] *= factor;
}

void scaleOnly (benchmark::State& state, int order)
{
    const int n = 1 << order;
    auto work = noise (n);
    for (auto _ : state)
    {
        scale (reinterpret_cast<float*> (work.data()), 2 * n, 1.0f);
        benchmark::DoNotOptimize (work.data());
        benchmark::ClobberMemory();
    }
}

void brisquelPair (benchmark::State& state, int order)
{
    const int n = 1 << order;
    brisquel::FftPlan plan;
    plan.init (order);
    auto work = noise (n);
    for (auto _ : state)
    {
        plan.forward (work.data());
        plan.inverseUnscaled (work.data());
        scale (reinterpret_cast<float*> (work.data()), 2 * n, 1.0f / (float) n);
        benchmark::DoNotOptimize (work.data());
        benchmark::ClobberMemory();
    }
}

void fftwPair (benchmark::State& state, int order)
{
    const int n = 1 << order;
    fftwf_complex* work = fftwf_alloc_complex ((size_t) n);
    // Planning with FFTW_MEASURE overwrites the buffer, so it comes before the input.
    fftwf_plan forward = fftwf_plan_dft_1d (n, work, work, FFTW_FORWARD, FFTW_MEASURE);
    fftwf_plan backward = fftwf_plan_dft_1d (n, work, work, FFTW_BACKWARD, FFTW_MEASURE);
    const auto input = noise (n);
    std::memcpy (work, input.data(), (size_t) n * sizeof (fftwf_complex));
    for (auto _ : state)
    {
        fftwf_execute (forward);
        fftwf_execute (backward);
        scale (reinterpret_cast<float*> (work), 2 * n, 1.0f / (float) n);
        benchmark::DoNotOptimize (work);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan (forward);
    fftwf_destroy_plan (backward);
    fftwf_free (work);
}

// Prints the usual table and keeps the median CPU time of each benchmark for the ratio summary.
class MedianCollector : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> medianMicroseconds;

    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medianMicroseconds[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }
};
}   // namespace

int main (int argc, char** argv)
{
    // The repetitions of ours and FFTW's take turns, so that both meet the machine as it is
    // (a later flag on the command line still wins).
    std::vector<char*> args (argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert (args.begin() + 1, interleave);
    int count = (int) args.size();
    benchmark::Initialize (&count, args.data());
    for (int order : orders)
    {
        const int n = 1 << order;
        for (auto [what, fn] : { std::pair { "scale", &scaleOnly }, std::pair { "brisquel", &brisquelPair },
                                 std::pair { "fftw", &fftwPair } })
            benchmark::RegisterBenchmark (label (what, n).c_str(), fn, order)
                ->Unit (benchmark::kMicrosecond)
                ->Repetitions (5)
                ->ReportAggregatesOnly (true);
    }

    MedianCollector reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);

    std::printf ("\nFftPlan vs FFTW (fftwf, FFTW_MEASURE, in place), one transform, median of 5 (CPU time):\n");
    std::printf ("%8s %12s %12s %10s\n", "points", "ours us", "fftw us", "ours/fftw");
    bool goalMet = true;
    for (int order : orders)
    {
        const int n = 1 << order;
        auto& m = reporter.medianMicroseconds;
        if (! m.count (label ("brisquel", n)) || ! m.count (label ("fftw", n)) || ! m.count (label ("scale", n)))
            continue;   // filtered out on the command line
        const double pass = m[label ("scale", n)];
        const double ours = 0.5 * (m[label ("brisquel", n)] - pass), fftw = 0.5 * (m[label ("fftw", n)] - pass);
        const double ratio = ours / fftw;
        std::printf ("%8d %12.2f %12.2f %10.2f\n", n, ours, fftw, ratio);
        if (n == 8192)
            goalMet = ratio <= goalAt8192;
    }
    std::printf ("goal at 8192 points: ours/fftw <= %.1f -> %s\n", goalAt8192, goalMet ? "met" : "NOT met");

    benchmark::Shutdown();
    fftwf_cleanup();
    return 0;
}
