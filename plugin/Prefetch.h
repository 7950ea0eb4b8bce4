#pragma once

// Asks for the cache lines of a ring's next samples ahead of the block that writes them: the
// group's rings are too long to stay in the cache between two passes, and without the hint the
// block that writes them, and reads them back at once, waits for each line in turn.
#include <cstdint>

#if defined(__SSE__) || defined(_M_X64)
 #include <xmmintrin.h>
#endif

namespace brisquel
{
inline constexpr int prefetchSamples = 64;   // four cache lines ahead; the hardware follows longer runs itself

// The lines of ring[(from + i) & mask] for i = 0 .. min (count, prefetchSamples) - 1, in a ring
// of four-byte samples whose length is a power of two (mask = length - 1).
template <typename T>
void prefetchRing (const T* ring, int mask, int64_t from, int count)
{
    static_assert (sizeof (T) == 4, "counts four-byte samples");
#if defined(__SSE__) || defined(_M_X64)
    constexpr int lineSamples = 16;   // 64-byte lines
    const int end = count < prefetchSamples ? count : prefetchSamples;
    for (int i = 0; i < end; i += lineSamples)
        _mm_prefetch ((const char*) (ring + ((from + i) & mask)), _MM_HINT_T0);
#else
    (void) ring, (void) mask, (void) from, (void) count;
#endif
}
}   // namespace brisquel
