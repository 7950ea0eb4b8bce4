#pragma once

// The moving-source evaluation set that bench/make-moving-set.sh renders: every case through the
// engine as the plug-in's side-chain drives it, against the truth at every sample, beside an
// offline cross-correlation on 1 s windows of the same files; the report by family and by rate.
#include <string>

namespace bench
{
// Prints the tables and the goals; false when the manifest or a file could not be read.
bool reportMovingSet (const std::string& folder, int threadCount, int responseIndex);
}   // namespace bench
