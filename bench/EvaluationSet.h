#pragma once

// The real-material evaluation set that bench/make-evaluation-set.sh renders: its manifest,
// the run of every case through the engine, and the report by family and by rate.
#include <string>
#include <vector>

namespace bench
{
struct SetCase
{
    std::string id, family, kind, source;
    double sampleRate = 0.0;
    double lag = 0.0;   // the truth, samples; positive when the track is late
    int polarity = +1;
    std::string expect;       // "lock", "none" or "either"
    double tolerance = 0.0;   // largest error of a right lock
    double period = 0.0;      // a lock at lag + whole periods is right too; 0: aperiodic
    std::string reference;    // "-": left channel of the track file
    std::string track;
    int rangeIndex = 2;   // the Range to run at (the manifest's "range" in ms; +/-10 ms without it)
};

struct Audio
{
    double sampleRate = 0.0;
    std::vector<std::vector<float>> channels;
};

// 16/24/32-bit PCM or 32-bit float WAV; false when the file is not one of those.
bool readWav (const std::string& path, Audio& audio);

// The data rows of FOLDER/manifest.tsv (comments and the header line left out), each split at its
// tabs; false and a message naming `maker`, the script that renders the set, when there is none.
bool readManifestRows (const std::string& folder, const char* maker, std::vector<std::vector<std::string>>& rows,
                       std::string& error);

// Reads FOLDER/manifest.tsv; an empty list and a message on failure.
std::vector<SetCase> readManifest (const std::string& folder, std::string& error);

// Runs every case (threadCount at once) and prints the tables and the goals. Writes one line
// per case to casesPath when it is not empty. Returns false when a file could not be read.
bool reportEvaluationSet (const std::string& folder, const std::vector<SetCase>& cases, int threadCount,
                          const std::string& casesPath);
}   // namespace bench
