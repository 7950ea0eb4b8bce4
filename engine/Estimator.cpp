// Offset and polarity estimation: frame capture and the six-step estimator cycle.
#include "AlignmentEngine.h"

namespace brisquel
{
void AlignmentEngine::estimatorFeed (float, float, const AlignSettings&) {}
void AlignmentEngine::captureAnalysisFrames() {}
void AlignmentEngine::estimatorStep (const AlignSettings&) {}
} // namespace brisquel
