#pragma once

// brisquel-soak's session: its fixed setup, the state of every instance, and the Soak that runs
// it. The work is split by concern: SoakMain.cpp runs the session and sums it up, SoakSession.cpp
// makes the instances and the message thread's events, SoakAudio.cpp the audio threads,
// SoakChecks.cpp the checks.
#include "plugin/BrisquelProcessor.h"
#include "tests/support/TestPlayHead.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace soak
{
inline constexpr double rate = 48000.0;
inline constexpr int announcedBlock = 2048;
inline constexpr int longestBlock = 10000;   // now and then a host sends more than it announced
inline constexpr int threadCount = 4;
inline constexpr int timerTickSamples = 4800;   // the processor timer's 100 ms
inline constexpr float outputLimit = 100.0f;    // inputs stay within +-0.5; anything near this is a fault
inline constexpr int parameterCount = 10;
inline constexpr const char* parameterIds[parameterCount] = { "mode", "range", "hold", "group", "role", "stereo", "polarity", "response", "strength", "longrange" };
inline constexpr int firstStructural = 3;   // group, role and stereo change what an instance is

// The host's transport for one timeline: groups A and B each have their own, the other
// instances share a third.
struct Timeline
{
    int64_t position = 0;
    bool playing = true;
    uint32_t seed = 0;         // the material played along this timeline
    double stopUntil = -1.0;   // simulated time at which a stop ends
};

enum class Kind
{
    groupReference,
    groupMember,
    sidechain,
    stereoMode,
};

struct Setup
{
    const char* name;
    Kind kind;
    int timeline;
    bool stereoMain;
    int lag;        // samples the track is late against its reference (negative: early)
    int polarity;   // +1, or -1 when the track is inverted
    int group;      // "group" choice index: 0 Off, 1 A, 2 B
    bool spectral;
};

inline constexpr Setup setups[] = {
    { "A reference", Kind::groupReference, 0, true, 0, 1, 1, false },
    { "A member 1", Kind::groupMember, 0, true, 23, 1, 1, false },
    { "A member 2", Kind::groupMember, 0, false, -17, -1, 1, true },
    { "B reference", Kind::groupReference, 1, false, 0, 1, 2, false },
    { "B member", Kind::groupMember, 1, true, 41, 1, 2, true },
    { "side-chain mono", Kind::sidechain, 2, false, 30, 1, 0, false },
    { "side-chain stereo", Kind::sidechain, 2, true, -52, -1, 0, true },
    { "stereo R to L", Kind::stereoMode, 2, true, 12, 1, 0, false },
};
inline constexpr int instanceCount = (int) (sizeof (setups) / sizeof (setups[0]));

// Instances with their Reference on another thread: 0-4, 1-5, 2-6, 3-7.
inline int threadOf (int instance) { return instance % threadCount; }

// The parameters of an instance at home, as plain values ("group" and the choices as indices).
inline std::array<float, parameterCount> homeValues (const Setup& s)
{
    return { s.spectral ? 1.0f : 0.0f, 2.0f, 0.0f, (float) s.group, s.kind == Kind::groupReference ? 1.0f : 0.0f,
             s.kind == Kind::stereoMode ? 1.0f : 0.0f, 0.0f, 1.0f, 100.0f, 0.0f };
}

struct Instance
{
    const Setup* setup = nullptr;
    std::unique_ptr<brisquel::BrisquelProcessor> processor;
    TestPlayHead head;   // the position of the sub-block it is processing
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    std::array<double, parameterCount> restoreAt {};   // when an automated value goes home again
    double bypassUntil = -1.0;                         // host bypass stretch
    juce::MemoryBlock savedState;

    // What this cycle asks of the instance (written by the main thread while the workers wait).
    bool bypassed = false;
    int split = 0;            // 0: one block; otherwise the length of the first of two sub-blocks
    bool ranEngine = false;   // this cycle went through processBlock with samples (set by the worker)

    // Results of the worker, read by the main thread while the workers wait.
    int64_t blocks = 0;
    int64_t samples = 0;
    int64_t bypassedBlocks = 0;
    int64_t nonFinite = 0;
    int64_t beyondLimit = 0;
    float largest = 0.0f;
    std::array<int64_t, 6> statusBlocks {};
    std::string firstFault;
};

struct Cycle
{
    int n = 0;
    std::array<int64_t, 3> start {};
    std::array<bool, 3> playing {};
};

struct Options
{
    double seconds = 3600.0;
    uint32_t seed = 1;
};

class Soak
{
public:
    explicit Soak (const Options& o);
    int run();

private:
    // ---- set-up and events on the message thread, between cycles (SoakSession.cpp) ----------------
    void create (int i);
    void setHome (int i);
    static void setPlain (brisquel::BrisquelProcessor& p, int k, float value);

    bool chance (double probability) { return std::uniform_real_distribution<double> (0.0, 1.0) (rng) < probability; }
    double uniform (double a, double b) { return std::uniform_real_distribution<double> (a, b) (rng); }
    int pick (int count) { return (int) (rng() % (uint32_t) count); }

    // Rates are per simulated second; each cycle draws its events with probability rate x length.
    void scheduleEvents();
    void goHome();
    // One host cycle: one block length for everybody, as hosts do; some instances split it in two.
    void prepareCycle (bool settling);
    void advanceTimelines();
    // A host saves the project while it plays; the state must be a whole document.
    void saveConcurrently();
    // A host restores a saved project while it plays: the learned values reach the audio thread
    // through the engine's hand-over, the parameters through their atomics.
    void restoreConcurrently();

    // ---- the audio threads (SoakAudio.cpp) ------------------------------------------------------
    void startWorkers();
    void waitForWorkers();
    void stopWorkers();
    void workerLoop (int w);
    void processCycle (int i);
    void processBlock (Instance& in, int offset, int n);
    void fault (Instance& in, int64_t count, const char* what, int64_t position);

    // ---- checks on the message thread (SoakChecks.cpp) ------------------------------------------
    void fail (int i, const std::string& what);
    // The timer reports the latency for the parameters in force: the table's value.
    void tickTimers();
    // After every cycle, with the workers waiting: each group's count is the number of its Align
    // members, and its owner (if any) is one of its Reference members. A group whose holder left
    // stays free until another Reference member runs its next block; free through two cycles in
    // which all its Reference members ran, it has lost a claim.
    void checkGroupTable();
    // The settle period ran with every instance at home: each one that aligns has found its pair.
    void checkFinalAlignment();
    void checkCountsWhileAllAreHome();
    // Every instance leaves: the table must be empty again.
    void destroyAll();

    void summarise (double wall);

    Options options;
    std::mt19937 rng;
    std::array<Instance, instanceCount> instances;
    std::array<Timeline, 3> timelines;
    Cycle cycle;
    double now = 0.0;
    bool bypassAllOn = false;
    double bypassAllUntil = -1.0;

    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable start, finished;
    uint64_t generation = 0;
    int remaining = 0;
    bool quit = false;

    int64_t cycles = 0, automations = 0, structural = 0, stops = 0, loopJumps = 0, resets = 0, reprepares = 0;
    int64_t relearns = 0, bypassStretches = 0, bypassAllToggles = 0, saves = 0, restores = 0;
    int64_t latencyChecks = 0, latencyMismatches = 0, snapshotChecks = 0, snapshotFaults = 0;
    int64_t tableChecks = 0, tableViolations = 0, failures = 0;
    int countsAtHome[2] = { -1, -1 };
    std::array<int, brisquel::GroupTable::groupCount> leftCounts {};
    std::array<int, brisquel::GroupTable::groupCount> unclaimedCycles {};
    std::vector<std::string> finalLines;
};
}   // namespace soak
