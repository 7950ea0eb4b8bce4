// A counting global operator new for the engine benchmark: prepare's bytes, and proof that
// nothing is allocated while blocks run.
#include "BenchSupport.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
// Every replaced operator new reports to note, which adds to the totals only while this flag is
// set. The flag is program-wide, so allocations by other threads between start and stop count too.
std::atomic<bool> counting { false };
// Sums the sizes asked for, without malloc's overhead or the rounding in allocateAligned; no
// delete subtracts, so this is not live memory.
std::atomic<long long> bytes { 0 };
std::atomic<long long> allocations { 0 };

void note (std::size_t size)
{
    if (counting.load (std::memory_order_relaxed))
    {
        bytes.fetch_add ((long long) size, std::memory_order_relaxed);
        allocations.fetch_add (1, std::memory_order_relaxed);
    }
}

// A request for 0 bytes asks malloc for 1, since malloc (0) may return null, which would be taken
// here for exhaustion.
void* allocate (std::size_t size)
{
    note (size);
    if (void* p = std::malloc (size > 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    note (size);
    const auto a = (std::size_t) alignment;
    // Rounds the size up to a multiple of the alignment, as aligned_alloc requires: 100 bytes at
    // 64 become 128.
    if (void* p = std::aligned_alloc (a, (size + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}
}   // namespace

namespace bench
{
void startCounting()
{
    // Totals are cleared before the flag rises; they stay readable after stopCounting until the
    // next start.
    bytes = 0;
    allocations = 0;
    counting = true;
}

void stopCounting() { counting = false; }
long long countedAllocations() { return allocations.load(); }
long long countedBytes() { return bytes.load(); }
}   // namespace bench

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    // Noted before malloc, so a request that fails and returns null is counted as well.
    note (size);
    return std::malloc (size > 0 ? size : 1);
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    note (size);
    return std::malloc (size > 0 ? size : 1);
}
void* operator new (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
// free takes memory from both malloc and aligned_alloc, so every form of delete can ignore size
// and alignment.
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
