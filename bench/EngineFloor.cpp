/*
 * Runs a fixed load of ring reads and transforms whose time can be measured. The constructor plans
 * the transforms and fills their inputs once. After that, process stores each frame in three
 * doubled rings, overwrites the block with filtered reads and executes the four plans whenever
 * hopCounter reaches hop. Write position, hop count and rings carry over between calls, so block
 * size does not shift the transforms.
 */
#include "EngineFloor.h"
#include "EngineRules.h"
#include "SincTable.h"

#include <fftw3.h>

#include <random>

#if defined(__SSE2__) || defined(_M_X64)
 #include <emmintrin.h>
#endif

namespace bench
{
namespace
{
// 32 products summed eight lanes wide (two SSE registers): the form a fast read can take.
float dot32 (const float* samples, const float* weights)
{
#if defined(__SSE2__) || defined(_M_X64)
    __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps();
    for (int t = 0; t < 32; t += 8)
    {
        // The weights use the aligned load, so they must start on a 16-byte boundary; the samples
        // may start anywhere in a ring.
        a = _mm_add_ps (a, _mm_mul_ps (_mm_loadu_ps (samples + t), _mm_load_ps (weights + t)));
        b = _mm_add_ps (b, _mm_mul_ps (_mm_loadu_ps (samples + t + 4), _mm_load_ps (weights + t + 4)));
    }
    a = _mm_add_ps (a, b);
    a = _mm_add_ps (a, _mm_movehl_ps (a, a));
    a = _mm_add_ss (a, _mm_shuffle_ps (a, a, 1));
    return _mm_cvtss_f32 (a);
#else
    float lanes[8] = {};
    for (int t = 0; t < 32; ++t)
        lanes[t & 7] += samples[t] * weights[t];
    return ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
#endif
}
}   // namespace

EngineFloor::EngineFloor (double sampleRate, int rangeIndex)
{
    for (auto& ring : rings)
        ring.assign (2 * ringSize, 0.0f);
    row = brisquel::SincTable::instance().rows[512];

    transformSize = brisquel::analysisSizeFor (sampleRate, rangeIndex);
    hop = transformSize / 2;
    const auto n = (size_t) transformSize;
    for (auto& b : buffers)
        b = reinterpret_cast<float*> (fftwf_alloc_complex (n));
    // Out of place, from inputs that stay as they are, so that repeating the transforms cannot
    // grow the data; planning overwrites the buffers, so the inputs are filled afterwards.
    auto* c = reinterpret_cast<fftwf_complex**> (buffers);
    // The plans chain buffers 0 to 1 to 2 to 3 and back to 1. Buffer 0 is never an output, so each
    // run starts from the same data.
    plans[0] = fftwf_plan_dft_1d (transformSize, c[0], c[1], FFTW_FORWARD, FFTW_MEASURE);
    plans[1] = fftwf_plan_dft_1d (transformSize, c[1], c[2], FFTW_BACKWARD, FFTW_MEASURE);
    plans[2] = fftwf_plan_dft_1d (transformSize, c[2], c[3], FFTW_FORWARD, FFTW_MEASURE);
    plans[3] = fftwf_plan_dft_1d (transformSize, c[3], c[1], FFTW_BACKWARD, FFTW_MEASURE);
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    for (auto* b : buffers)
        for (size_t i = 0; i < 2 * n; ++i)
            b[i] = dist (rng) / (float) transformSize;
}

EngineFloor::~EngineFloor()
{
    for (auto* p : plans)
        fftwf_destroy_plan (static_cast<fftwf_plan> (p));
    for (auto* b : buffers)
        fftwf_free (b);
}

void EngineFloor::process (float* const* track, int numSamples)
{
    float* left = track[0];
    float* right = track[1];
    float* l = rings[0].data();
    float* r = rings[1].data();
    float* m = rings[2].data();
    for (int i = 0; i < numSamples; ++i)
    {
        const float mono = 0.5f * (left[i] + right[i]);
        // Store the inputs before the reads below overwrite left[i] and right[i].
        l[writeIndex] = l[writeIndex + ringSize] = left[i];
        r[writeIndex] = r[writeIndex + ringSize] = right[i];
        m[writeIndex] = m[writeIndex + ringSize] = mono;
        // With writeIndex 0 this is 0 + 4096 - 500 - 16 = 3580, so taps cover 3580 to 3611. With
        // writeIndex 4095 they end at 7706, still below 8192.
        const int oldest = writeIndex + ringSize - delay - 16;
        left[i] = dot32 (l + oldest, row);
        right[i] = dot32 (r + oldest, row);
        const float measured = dot32 (m + oldest, row);
        left[i] += 0.0f * measured;   // keeps the third read alive
        // The mask wraps 4095 to 0 and needs ringSize to be a power of two.
        writeIndex = (writeIndex + 1) & (ringSize - 1);

        if (++hopCounter >= hop)
        {
            hopCounter = 0;
            for (auto* p : plans)
                fftwf_execute (static_cast<fftwf_plan> (p));
        }
    }
}
}   // namespace bench
