// Test-only detector for allocation, locking and waiting on the audio thread.
//
// The test binary replaces malloc and its relatives, operator new/delete and the pthread lock
// and wait calls. Each replacement counts the call when the calling thread is armed and
// forwards it unchanged; other threads (the message thread, JUCE's timer thread) are never
// counted. The first event of each kind keeps its call stack for the failure message.
#pragma once

#include <string>

namespace rtguard
{
enum Kind
{
    allocation,     // malloc, calloc, realloc, the aligned allocators, operator new
    deallocation,   // free (non-null), operator delete (non-null)
    lock,           // pthread mutex lock and trylock, rwlocks, spin locks
    wait,           // condition waits, semaphores, sleeps, thread yields
    kindCount
};

struct Counts
{
    int events[kindCount] {};
    int total() const;
};

// Arms or disarms the calling thread only. Scopes nest.
void arm();
void disarm();

struct ArmedScope
{
    ArmedScope() { arm(); }
    ~ArmedScope() { disarm(); }
    ArmedScope (const ArmedScope&) = delete;
    ArmedScope& operator= (const ArmedScope&) = delete;
};

// What armed threads did since the last reset, and where each kind first happened.
Counts counts();
void reset();
std::string report();
}   // namespace rtguard
