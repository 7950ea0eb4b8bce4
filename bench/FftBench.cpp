// FftPlan::forward against FFTW's single-precision in-place complex plan of the same size.
//
// Each timed iteration first copies fresh input into the work buffer (a repeated in-place
// forward transform would grow the data until it overflows); a copy-only run of the same size
// is timed too, and the ratio is given with and without that copy.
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

void copyOnly (benchmark::State& state, int order)
{
    const int n = 1 << order;
    const auto input = noise (n);
    std::vector<brisquel::Complex> work ((size_t) n);
    for (auto _ : state)
    {
        std::memcpy (work.data(), input.data(), (size_t) n * sizeof (brisquel::Complex));
        benchmark::DoNotOptimize (work.data());
        benchmark::ClobberMemory();
    }
}

void brisquelForward (benchmark::State& state, int order)
{
    const int n = 1 << order;
    brisquel::FftPlan plan;
    plan.init (order);
    const auto input = noise (n);
    std::vector<brisquel::Complex> work ((size_t) n);
    for (auto _ : state)
    {
        std::memcpy (work.data(), input.data(), (size_t) n * sizeof (brisquel::Complex));
        plan.forward (work.data());
        benchmark::DoNotOptimize (work.data());
        benchmark::ClobberMemory();
    }
}

void fftwForward (benchmark::State& state, int order)
{
    const int n = 1 << order;
    fftwf_complex* work = fftwf_alloc_complex ((size_t) n);
    // Planning with FFTW_MEASURE overwrites the buffer, so it comes before the input.
    fftwf_plan plan = fftwf_plan_dft_1d (n, work, work, FFTW_FORWARD, FFTW_MEASURE);
    const auto input = noise (n);
    for (auto _ : state)
    {
        std::memcpy (work, input.data(), (size_t) n * sizeof (fftwf_complex));
        fftwf_execute (plan);
        benchmark::DoNotOptimize (work);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan (plan);
    fftwf_free (work);
}

// Prints the usual table and keeps the median time of each benchmark for the ratio summary.
class MedianCollector : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> medianMicroseconds;

    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medianMicroseconds[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
};
} // namespace

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    for (int order : orders)
    {
        const int n = 1 << order;
        for (auto [what, fn] : { std::pair { "copy", &copyOnly }, std::pair { "brisquel", &brisquelForward },
                                 std::pair { "fftw", &fftwForward } })
            benchmark::RegisterBenchmark (label (what, n).c_str(), fn, order)
                ->Unit (benchmark::kMicrosecond)
                ->Repetitions (5)
                ->ReportAggregatesOnly (true);
    }

    MedianCollector reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);

    std::printf ("\nFftPlan::forward vs FFTW (fftwf, FFTW_MEASURE, in place), median of 5:\n");
    std::printf ("%8s %12s %12s %10s %14s %18s\n", "points", "ours us", "fftw us", "copy us", "ours/fftw", "ours/fftw no copy");
    bool goalMet = true;
    for (int order : orders)
    {
        const int n = 1 << order;
        auto& m = reporter.medianMicroseconds;
        if (! m.count (label ("brisquel", n)) || ! m.count (label ("fftw", n)) || ! m.count (label ("copy", n)))
            continue;   // filtered out on the command line
        const double ours = m[label ("brisquel", n)], fftw = m[label ("fftw", n)], copy = m[label ("copy", n)];
        const double ratio = ours / fftw;
        const double net = (ours - copy) / (fftw - copy);
        std::printf ("%8d %12.2f %12.2f %10.2f %14.2f %18.2f\n", n, ours, fftw, copy, ratio, net);
        if (n == 8192)
            goalMet = net <= goalAt8192;
    }
    std::printf ("goal at 8192 points: ours/fftw <= %.1f -> %s\n", goalAt8192, goalMet ? "met" : "NOT met");

    benchmark::Shutdown();
    fftwf_cleanup();
    return 0;
}
