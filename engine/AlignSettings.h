#pragma once

namespace brisquel
{
// The "polarity" choices: Auto follows the estimator, Normal and Invert force the sign.
namespace PolarityMode
{
inline constexpr int automatic = 0;
inline constexpr int normal = 1;
inline constexpr int invert = 2;
}   // namespace PolarityMode

// The parameters as the engine sees them, snapshotted once per block.
struct AlignSettings
{
    bool spectral = false;
    int rangeIndex = 2;   // 0 .. rangeCount - 1, index into rangeMilliseconds
    bool hold = false;
    int polarityMode = PolarityMode::automatic;
    int responseIndex = 1;   // 0 Fast, 1 Medium, 2 Slow
    float amount = 1.0f;     // Spectral Amount, 0..1
};

// The Range choices in milliseconds: the four near ones of the "range" parameter, then the long
// ones of "longrange" (far microphones, a room or an audience against the desk). Single precision
// on purpose: the latency, the search range and the delay limits are all derived from these exact values.
inline constexpr int nearRangeCount = 4;
inline constexpr int rangeCount = 7;
inline constexpr int widestRange = rangeCount - 1;
inline constexpr float rangeMilliseconds[rangeCount] = { 2.5f, 5.0f, 10.0f, 20.0f, 50.0f, 100.0f, 200.0f };

inline constexpr int clampIndex (int value, int top)
{
    return value < 0 ? 0 : (value > top ? top : value);
}
}   // namespace brisquel
