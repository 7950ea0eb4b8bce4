#pragma once

// What the engine benchmark's parts share: this thread's processor time, one core to stay on,
// the median of a set of times, and the heap allocations counted by the program's own operator
// new (AllocationCount.cpp).
#include <algorithm>
#include <cstdio>
#include <vector>

#if defined(__linux__)
 #include <sched.h>
#endif
#include <chrono>
#if defined(__unix__) || defined(__APPLE__)
 #include <time.h>
 #define BRISQUEL_THREAD_CLOCK 1
#else
 #define BRISQUEL_THREAD_CLOCK 0
#endif

namespace bench
{
inline double medianOf (std::vector<double> v)
{
    std::nth_element (v.begin(), v.begin() + (long) v.size() / 2, v.end());
    return v[v.size() / 2];
}

// The steady clock: read without a system call (tens of nanoseconds), where this thread's
// processor time costs one of about half a microsecond, which varies with the kernel's locks.
inline double wallSeconds()
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds of processor time this thread has used: a block that was preempted by another
// process shows in the wall-clock time, not in this one. Elsewhere the wall clock stands in.
inline double threadSeconds()
{
#if BRISQUEL_THREAD_CLOCK
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
#else
    return wallSeconds();
#endif
}

// A thread that the scheduler moves between cores keeps losing its caches and its clock speed;
// on a shared machine that swamps the engine's own cost. Stay on one allowed core (the last).
inline void stayOnOneCore()
{
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity (0, sizeof (allowed), &allowed) != 0)
        return;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
        if (CPU_ISSET (cpu, &allowed))
        {
            cpu_set_t one;
            CPU_ZERO (&one);
            CPU_SET (cpu, &one);
            if (sched_setaffinity (0, sizeof (one), &one) == 0)
                std::printf ("pinned to core %d\n", cpu);
            return;
        }
#endif
}

// Heap allocations and their bytes between startCounting and stopCounting.
void startCounting();
void stopCounting();
long long countedAllocations();
long long countedBytes();
}   // namespace bench
