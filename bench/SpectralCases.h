#pragma once

// The material of bench_spectral: the clean, inverted and second-microphone cases of the
// real-material evaluation set (bench/make-evaluation-set.sh renders it), and further
// second-microphone colourings made here from the set's clean sources, deterministically.
#include <complex>
#include <string>
#include <vector>

namespace spectralbench
{
struct ColouredCase
{
    std::string id, family, kind, source;
    double sampleRate = 0.0;
    double lag = 0.0;   // the truth in samples; positive when the track is late
    int polarity = +1;
    std::string referenceFile;
    std::string trackFile;   // empty: the track is made here from the reference (kind names how)
    double jump = 0.0;       // a made track's lag grows by this at jumpSeconds
    double wrongBy = 0.0;    // the engine starts from a restored alignment this far beside the truth
};

inline constexpr double jumpSeconds = 2.5;   // well after every lock of the set

struct Material
{
    std::vector<float> reference, track;
};

// The set's cases of the named families, then the colourings made here from its sources, at
// every rate the set holds. An empty list and a message when the manifest cannot be read.
std::vector<ColouredCase> listCases (const std::string& folder, const std::vector<std::string>& families,
                                     std::string& error);

// Reads or makes the pair of one case; false and a message when a file cannot be read.
bool loadCase (const std::string& folder, const ColouredCase& caseInfo, Material& material, std::string& error);

// In-place transform of power-of-two size (the engine's FftPlan); the inverse is scaled by 1 / N.
void transform (std::vector<std::complex<double>>& a, bool inverse);
}   // namespace spectralbench
