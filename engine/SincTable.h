#pragma once

namespace brisquel
{
// The process-wide 32-tap Kaiser-windowed sinc interpolation table:
// 1025 phases (fraction r / 1024), each row 32-byte aligned.
struct SincTable
{
    static constexpr int taps = 32;
    static constexpr int phases = 1024;    // rows 0..phases; row `phases` is never read
    static constexpr int centreTap = 15;   // tap t reads sample offset t - 15

    alignas (32) float rows[phases + 1][taps];

    // Built once, thread-safely, on first use; only read afterwards.
    static const SincTable& instance();
    static int buildCount();   // how many times a table was built (1 once built)

private:
    SincTable();   // only instance() builds one
};

// Modified Bessel function of the first kind, order zero, by its power series (double).
double besselI0 (double x);
}   // namespace brisquel
