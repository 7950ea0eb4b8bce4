#pragma once

namespace brisquel
{
// The "polarity" choices: Auto follows the estimator, Normal and Invert force the sign.
namespace PolarityMode
{
inline constexpr int automatic = 0;
inline constexpr int normal = 1;
inline constexpr int invert = 2;
} // namespace PolarityMode

// The parameters as the engine sees them, snapshotted once per block.
struct AlignSettings
{
    bool spectral = false;
    int rangeIndex = 2;      // 0..3, index into rangeMilliseconds
    bool hold = false;
    int polarityMode = PolarityMode::automatic;
    int responseIndex = 1;   // 0 Fast, 1 Medium, 2 Slow
    float amount = 1.0f;     // Spectral Amount, 0..1
};

// The four Range choices in milliseconds. Single precision on purpose: the latency,
// the search range and the delay limits are all derived from these exact values.
inline constexpr float rangeMilliseconds[4] = { 2.5f, 5.0f, 10.0f, 20.0f };
inline constexpr int rangeCount = (int) (sizeof (rangeMilliseconds) / sizeof (rangeMilliseconds[0]));

inline constexpr int clampIndex (int value, int top)
{
    return value < 0 ? 0 : (value > top ? top : value);
}
} // namespace brisquel
