#include "FftPlan.h"

namespace brisquel
{
void FftPlan::init (int order) { size = 1 << order; }
void FftPlan::forward (Complex*) const {}
void FftPlan::inverseUnscaled (Complex*) const {}
void FftPlan::inverse (Complex*) const {}
} // namespace brisquel
