// The replacements behind RealtimeGuard.h. Linked into the real-time test binary only.
//
// Memory comes from glibc's own allocator entry points (__libc_malloc and friends), so the
// replacements never recurse; the pthread calls forward to the next definition found by
// dlsym. Counting is a thread-local check, an atomic increment and, for the first event of a
// kind, one backtrace into a fixed buffer, so an armed thread is slowed but never changed.
#include "RealtimeGuard.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>
#include <vector>

// Stands in for the allocator, the C++ new and delete operators and a set of pthread, semaphore
// and sleep calls for the whole binary. Each replacement reports to note(), which drops the event
// unless the calling thread is armed, and then passes the call on. Counters and first stacks are
// shared by all threads, while the armed depth belongs to each thread. Recording keeps only raw
// addresses; turning them into names needs the heap and a child process, so that waits until
// report() is called. A measurement runs in the order reset(), arm(), the code under test,
// disarm(), then counts() or report().
extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
    void __libc_free (void*);
}

namespace rtguard
{
namespace
{
constexpr int maxFrames = 48;

// Fixed storage, so a capture needs no heap. Only the first depth entries mean anything, and 0
// means nothing was captured; a stack deeper than maxFrames loses its outermost callers.
struct Stack
{
    void* frames[maxFrames] {};
    int depth = 0;
};

// Atomic because several armed threads may count at once. firstStacks is plain data: only the
// thread that turns a kind's stackTaken from false to true writes that kind's stack.
std::atomic<int> eventCounts[kindCount] {};
Stack firstStacks[kindCount];
std::atomic<bool> stackTaken[kindCount] {};

// A depth and not a flag, so scopes can nest: arm, arm, disarm leaves 1, and the thread still
// counts.
thread_local int armedDepth = 0;
thread_local bool noting = false;   // inside note(): what backtrace itself does is not counted

// Every replacement calls this. The noting flag stops recursion: should backtrace allocate or
// lock, those calls come back here and return at once.
void note (Kind kind)
{
    if (armedDepth <= 0 || noting)
        return;
    noting = true;
    eventCounts[kind].fetch_add (1);
    // exchange returns the old value, so exactly one caller per kind sees false and captures;
    // later events only add to the count.
    if (! stackTaken[kind].exchange (true))
        firstStacks[kind].depth = backtrace (firstStacks[kind].frames, maxFrames);
    noting = false;
}

// Indexed by Kind, so the order must match the enum. The words are singular because report()
// appends the plural s.
const char* kindName (int kind)
{
    static const char* names[] = { "allocation", "deallocation", "lock", "wait" };
    return names[kind];
}

// Returns the name unchanged when it can't be demangled, as with plain C functions. The
// demangler's buffer comes from malloc, hence the copy and the free.
std::string demangle (const char* name)
{
    int status = 0;
    char* demangled = abi::__cxa_demangle (name, nullptr, nullptr, &status);
    if (demangled == nullptr)
        return name;
    std::string result = demangled;
    std::free (demangled);
    return result;
}

// Names and places of some frames of one object file, by addr2line on its symbol table (and
// file:line where built with debug information).
void nameFrames (const std::string& file, const std::vector<int>& which, const std::vector<size_t>& offsets,
                 std::vector<std::string>& names, std::vector<std::string>& places)
{
    // With -f, addr2line answers each address with two lines, the function and then file:line. The
    // loop below relies on that and on the answers coming in the order of the addresses.
    std::string command = "addr2line -f -C -e '" + file + "'";
    for (int f : which)
    {
        char address[32];
        // A frame holds the return address, which is just past the call and may already belong to
        // the next line or function. Offset 0x1234 is therefore looked up as 0x1233.
        std::snprintf (address, sizeof (address), " 0x%zx", offsets[(size_t) f] - 1);   // inside the call
        command += address;
    }
    FILE* pipe = popen ((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr)
        return;
    char line[2048];
    for (int f : which)
    {
        if (std::fgets (line, sizeof (line), pipe) == nullptr)
            break;
        std::string function (line, std::strcspn (line, "\n"));
        if (std::fgets (line, sizeof (line), pipe) == nullptr)
            break;
        std::string where (line, std::strcspn (line, "\n"));
        if (function != "??")
            names[(size_t) f] = function;
        if (! where.empty() && where[0] != '?' && where[0] != ':')
            places[(size_t) f] = where;
    }
    pclose (pipe);
}

// Function and place of each frame. The plug-in's code has hidden visibility, so frames in
// this executable, and frames without a dynamic symbol in a loaded plug-in module, are named by
// addr2line; the others by the dynamic symbol table.
std::string describeStack (void* const* frames, int depth)
{
    // Looking up this function's own address gives the load base of the object it lives in, which
    // is compared with each frame's below.
    Dl_info self {};
    dladdr ((void*) &describeStack, &self);

    std::vector<std::string> names ((size_t) depth), places ((size_t) depth);
    std::vector<size_t> offsets ((size_t) depth);
    std::vector<std::pair<std::string, std::vector<int>>> objects;   // file, its frames to name
    for (int f = 0; f < depth; ++f)
    {
        Dl_info info {};
        // A frame in no known object keeps an empty name and place, and is printed as a question
        // mark with empty brackets.
        if (dladdr (frames[f], &info) == 0)
            continue;
        // Relative to the load base, so it doesn't depend on where the object was mapped in this
        // run.
        offsets[(size_t) f] = (size_t) ((const char*) frames[f] - (const char*) info.dli_fbase);
        const char* object = info.dli_fname != nullptr ? std::strrchr (info.dli_fname, '/') : nullptr;
        char place[256];
        std::snprintf (place, sizeof (place), "%s+0x%zx", object != nullptr ? object + 1 : "?", offsets[(size_t) f]);
        places[(size_t) f] = place;
        if (info.dli_sname != nullptr)
            names[(size_t) f] = demangle (info.dli_sname);
        const bool inSelf = info.dli_fbase == self.dli_fbase;
        if (! inSelf && (info.dli_sname != nullptr || info.dli_fname == nullptr))
            continue;
        // The process id is spelled out because addr2line runs in another process, where
        // /proc/self/exe would mean addr2line itself.
        const std::string file = inSelf ? "/proc/" + std::to_string (getpid()) + "/exe" : info.dli_fname;
        // Frames are grouped by file so that addr2line starts once per object and not once per
        // frame. The stored frame indices put the answers back in stack order.
        auto known = std::find_if (objects.begin(), objects.end(), [&] (const auto& o) { return o.first == file; });
        if (known == objects.end())
            known = objects.insert (objects.end(), { file, {} });
        known->second.push_back (f);
    }
    for (const auto& [file, which] : objects)
        nameFrames (file, which, offsets, names, places);

    std::string text;
    for (int f = 0; f < depth; ++f)
        text += "    " + (names[(size_t) f].empty() ? std::string ("?") : names[(size_t) f]) + "  (" + places[(size_t) f] + ")\n";
    return text;
}

// The unwinder loads on first use; do that before any thread is armed.
struct WarmUp
{
    WarmUp()
    {
        void* frames[4];
        backtrace (frames, 4);
    }
} warmUp;
}   // namespace

// Events of 2, 2, 1 and 0 give 5.
int Counts::total() const
{
    int sum = 0;
    for (int e : events)
        sum += e;
    return sum;
}

// Calls must pair up on the same thread. A stray disarm leaves the depth at -1, and the next arm
// only brings it back to 0, where nothing is counted.
void arm() { ++armedDepth; }
void disarm() { --armedDepth; }

// Each counter is loaded on its own, so the result is one consistent moment only while no armed
// thread is running.
Counts counts()
{
    Counts c;
    for (int k = 0; k < kindCount; ++k)
        c.events[k] = eventCounts[k].load();
    return c;
}

// stackTaken is cleared last: a capture that it lets in can't then have its depth wiped by the
// line before.
void reset()
{
    for (int k = 0; k < kindCount; ++k)
    {
        eventCounts[k].store (0);
        firstStacks[k].depth = 0;
        stackTaken[k].store (false);
    }
}

// Empty when nothing was counted. Building the text allocates through the replaced operators, so
// call it disarmed, or the report adds events of its own.
std::string report()
{
    std::string text;
    for (int k = 0; k < kindCount; ++k)
    {
        const int n = eventCounts[k].load();
        if (n == 0)
            continue;
        text += std::to_string (n) + " " + kindName (k) + (n == 1 ? "" : "s") + " on the audio thread; the first at:\n";
        // Frame 0 is note(), frame 1 the replaced call.
        if (firstStacks[k].depth > 1)
            text += describeStack (firstStacks[k].frames + 1, firstStacks[k].depth - 1);
    }
    return text;
}
}   // namespace rtguard

//==============================================================================
// Memory.
extern "C"
{
    void* malloc (size_t size) noexcept
    {
        rtguard::note (rtguard::allocation);
        return __libc_malloc (size);
    }

    void* calloc (size_t count, size_t size) noexcept
    {
        rtguard::note (rtguard::allocation);
        return __libc_calloc (count, size);
    }

    // One allocation event whatever happens to the block; a move to a new address adds no
    // deallocation.
    void* realloc (void* pointer, size_t size) noexcept
    {
        rtguard::note (rtguard::allocation);
        return __libc_realloc (pointer, size);
    }

    // Freeing null does nothing, so it is not an event.
    void free (void* pointer) noexcept
    {
        if (pointer != nullptr)
            rtguard::note (rtguard::deallocation);
        __libc_free (pointer);
    }

    void* memalign (size_t alignment, size_t size) noexcept
    {
        rtguard::note (rtguard::allocation);
        return __libc_memalign (alignment, size);
    }

    void* aligned_alloc (size_t alignment, size_t size) noexcept
    {
        rtguard::note (rtguard::allocation);
        return __libc_memalign (alignment, size);
    }

    // Reports failure by return value. With 8-byte pointers, an alignment of 24 passes the first
    // test, but 24 & 23 is 16, so it gets EINVAL and *result is left alone; 64 & 63 is 0, so 64
    // goes through. The event is counted either way.
    int posix_memalign (void** result, size_t alignment, size_t size) noexcept
    {
        rtguard::note (rtguard::allocation);
        if (alignment % sizeof (void*) != 0 || (alignment & (alignment - 1)) != 0)
            return EINVAL;
        *result = __libc_memalign (alignment, size);
        return *result != nullptr ? 0 : ENOMEM;
    }

    void* valloc (size_t size) noexcept
    {
        rtguard::note (rtguard::allocation);
        return __libc_memalign ((size_t) sysconf (_SC_PAGESIZE), size);
    }
}

namespace
{
// Calls __libc_malloc and not malloc, so one new counts once. A size of 0 becomes 1 because
// operator new must return a non-null pointer even then, and malloc may return null for 0.
void* allocateOrThrow (size_t size)
{
    rtguard::note (rtguard::allocation);
    if (void* p = __libc_malloc (size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* allocateAlignedOrThrow (size_t size, std::align_val_t alignment)
{
    rtguard::note (rtguard::allocation);
    if (void* p = __libc_memalign ((size_t) alignment, size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

// Serves every form of delete, since plain and aligned blocks alike come from glibc and
// __libc_free takes both.
void release (void* pointer) noexcept
{
    if (pointer != nullptr)
        rtguard::note (rtguard::deallocation);
    __libc_free (pointer);
}
}   // namespace

void* operator new (size_t size) { return allocateOrThrow (size); }
void* operator new[] (size_t size) { return allocateOrThrow (size); }
void* operator new (size_t size, std::align_val_t a) { return allocateAlignedOrThrow (size, a); }
void* operator new[] (size_t size, std::align_val_t a) { return allocateAlignedOrThrow (size, a); }

// The nothrow forms hand a null pointer back to the caller where the others throw std::bad_alloc.
void* operator new (size_t size, const std::nothrow_t&) noexcept
{
    rtguard::note (rtguard::allocation);
    return __libc_malloc (size != 0 ? size : 1);
}

void* operator new[] (size_t size, const std::nothrow_t&) noexcept
{
    rtguard::note (rtguard::allocation);
    return __libc_malloc (size != 0 ? size : 1);
}

void* operator new (size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    rtguard::note (rtguard::allocation);
    return __libc_memalign ((size_t) a, size != 0 ? size : 1);
}

void* operator new[] (size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    rtguard::note (rtguard::allocation);
    return __libc_memalign ((size_t) a, size != 0 ? size : 1);
}

// Size and alignment are dropped because __libc_free needs only the pointer.
void operator delete (void* p) noexcept { release (p); }
void operator delete[] (void* p) noexcept { release (p); }
void operator delete (void* p, size_t) noexcept { release (p); }
void operator delete[] (void* p, size_t) noexcept { release (p); }
void operator delete (void* p, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, size_t, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, size_t, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { release (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { release (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { release (p); }

//==============================================================================
// Locks and waits: counted, then forwarded to the C library.
namespace
{
// RTLD_NEXT starts the search after this object; an ordinary lookup could find the replacement
// itself and call it forever.
template <typename Function>
Function next (const char* name)
{
    return reinterpret_cast<Function> (dlsym (RTLD_NEXT, name));
}
}   // namespace

// Defines one replacement. The name serves as both the function defined and the symbol looked up,
// and arguments is a bracketed list pasted after real, giving real (m). The pointer is looked up
// on the first call and kept. Relaxed order is enough: threads racing here find the same address,
// and nothing else is published with it. A guarded static could itself take a lock and come back
// in here.
#define RTGUARD_FORWARD(kind, returnType, name, parameters, arguments, exceptions) \
 extern "C" returnType name parameters exceptions                                  \
 {                                                                                 \
  using Function = returnType (*) parameters;                                      \
  static std::atomic<Function> forward { nullptr }; /* no init guard */            \
  Function real = forward.load (std::memory_order_relaxed);                        \
  if (real == nullptr)                                                             \
   forward.store (real = next<Function> (#name), std::memory_order_relaxed);       \
  rtguard::note (rtguard::kind);                                                   \
  return real arguments;                                                           \
 }

// Events are counted before the call, so a trylock or timed lock that fails still counts.
// Unlocking is not in the list: a lock and unlock pair is one event. The empty last argument is
// for calls that glibc declares without a no-throw promise, being cancellation points.
RTGUARD_FORWARD (lock, int, pthread_mutex_lock, (pthread_mutex_t * m), (m), noexcept)
RTGUARD_FORWARD (lock, int, pthread_mutex_trylock, (pthread_mutex_t * m), (m), noexcept)
RTGUARD_FORWARD (lock, int, pthread_mutex_timedlock, (pthread_mutex_t * m, const struct timespec* t), (m, t), noexcept)
RTGUARD_FORWARD (lock, int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l), noexcept)
RTGUARD_FORWARD (lock, int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l), noexcept)
RTGUARD_FORWARD (lock, int, pthread_spin_lock, (pthread_spinlock_t * l), (l), noexcept)
RTGUARD_FORWARD (wait, int, pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t* m), (c, m), )
RTGUARD_FORWARD (wait, int, pthread_cond_timedwait, (pthread_cond_t * c, pthread_mutex_t* m, const struct timespec* t), (c, m, t), )
RTGUARD_FORWARD (wait, int, sem_wait, (sem_t * s), (s), )
RTGUARD_FORWARD (wait, int, sem_timedwait, (sem_t * s, const struct timespec* t), (s, t), )
RTGUARD_FORWARD (wait, int, nanosleep, (const struct timespec* t, struct timespec* r), (t, r), )
RTGUARD_FORWARD (wait, int, clock_nanosleep, (clockid_t c, int flags, const struct timespec* t, struct timespec* r), (c, flags, t, r), )
RTGUARD_FORWARD (wait, int, usleep, (useconds_t u), (u), )
RTGUARD_FORWARD (wait, int, sched_yield, (), (), noexcept)
