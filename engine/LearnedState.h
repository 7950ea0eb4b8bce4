#pragma once

#include <vector>

namespace brisquel
{
// What the engine has learned and the host project keeps.
struct LearnedState
{
    bool valid = true;
    double offsetSeconds = 0.0;     // positive: the track is late
    int polarity = +1;              // +1 normal, -1 inverted
    std::vector<float> bandPhase;   // radians, band 0 first, at most maxBands values
};
}   // namespace brisquel
