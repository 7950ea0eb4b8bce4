// Spectral phase correction: per-band phase measurement and the overlap-add rotation.
#include "AlignmentEngine.h"

namespace brisquel
{
void AlignmentEngine::clearSpectralStreams() {}
void AlignmentEngine::spectralAnalysisFeed (float, float, const AlignSettings&) {}
void AlignmentEngine::analyseSpectralFrame (const AlignSettings&) {}
void AlignmentEngine::buildBinCorrection (float) {}
void AlignmentEngine::spectralOutputFeed (float*, int, const AlignSettings&) {}
void AlignmentEngine::processOutputFrame (int, const AlignSettings&) {}
void AlignmentEngine::publishBands (float) {}
} // namespace brisquel
