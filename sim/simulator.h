// A model of the card's kernel-mode driver, as the driver module relies on it: N cards
// behind one device-interface class, each answering the ten commands on its control block;
// the status block and the sample memory it maps; the half bindings and run masks of every
// channel; and a period clock that, for each completed half, records the inputs, plays the
// outputs into a capture and signals the registered event. It keeps a log of every block
// it receives and can be told to fail any command on any card.
#pragma once

#include <win32.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "card/control_request.h"
#include "guarded_memory.h"

namespace sim {

enum class Fault : uint8_t {
    None,
    CallFails,   // the device call returns failure and leaves the block alone
    Unchanged,   // the device call succeeds but writes nothing back
    Removed,     // the device call fails as it does for a card that has left the bus
};

enum class InputSource : uint8_t {
    Generator,  // a signal that names its card, channel and frame
    Loopback,   // each input channel records what its output channel plays
    Silence,
};

constexpr int kCommandCount = 10;
// Index 0..9 of a command in the fault and count tables; -1 for an unknown command.
int commandIndex(Command c);
int commandIndexOf(const ControlRequest& block);
extern const Command kAllCommands[kCommandCount];

constexpr int kMaxSimCards = 9;
constexpr int kChannels = 4;

struct LogEntry {
    int card;                // interface index of the card the block reached
    ControlRequest request;  // as the driver sent it
    ControlRequest answer;   // as it went back
    BOOL result;
};

struct CardState {
    // Configuration
    uint32_t identity[2];
    uint32_t busy = 0;
    uint32_t bufferFrames = 256;
    int32_t rate = 48000;
    bool openFails = false;
    bool detailFails = false;
    Fault faults[kCommandCount] = {};
    // What the driver made of it
    int openHandles = 0;
    HANDLE event = nullptr;  // the card's own reference to the registered event
    void* bindings[2][kChannels][2] = {};  // [direction: 0 out, 1 in][channel][half]
    uint32_t runMask[2] = {0, 0};          // [direction]
    int half = 0;                          // the half the card completes next
    uint64_t framesPlayed = 0;
    uint64_t outputReadyCount = 0;
    int32_t lastOutputReadyHalf = -1;
    GuardedBlock status;
    uint32_t statusMapping[2] = {0, 0};
    std::vector<int32_t> capture[kChannels];
};

// The cards' bad day, staged for a host to live through: what cards do besides streaming.
// Each time counts from the first run request after Simulator::stage() (streaming time, not
// the time a host sat with the driver open), on the time the driver's counter reads: the
// cards' own while they are ticked by hand, real time under the real-time clock. A value of
// 0, or a part whose values are out of the ranges below, stages nothing of its kind.
struct StagingPlan {
    // The cards leave the bus: every request on a handle still open fails as
    // Fault::CallFails does, no card is listed or opened any more, the cards let go of their
    // events (no signal comes again) and their DMA stops. Once.
    uint32_t vanishAfterMs = 0;
    // Every stallEveryMs the cards stop interrupting for stallMs: their DMA goes on, and the
    // halves they complete meanwhile are never signalled; the next signal is the first half
    // completed after the stall. A late kernel deferred call, which signals the halves it
    // finds at once, is the real-time clock's own late tick; this is the card that goes quiet.
    uint32_t stallMs = 0;
    uint32_t stallEveryMs = 0;
    // Every card takes this rate by itself (as setRateOnCard) once, after newRateAfterMs.
    // The real-time clock takes its period at the cards' start: the new one from the next.
    int32_t newRate = 0;
    uint32_t newRateAfterMs = 0;
    // Every card answers this many frames per half from then on (as setBufferFrames) once,
    // and plays halves of that size at once.
    uint32_t newBufferFrames = 0;
    uint32_t newBufferFramesAfterMs = 0;
};
namespace staging {
constexpr uint32_t kLongestMs = 24u * 60 * 60 * 1000;     // any time of the plan: a day
constexpr uint32_t kLongestStallMs = 10 * 1000;            // and shorter than its interval
constexpr uint32_t kLongestStallEveryMs = 60u * 60 * 1000;
constexpr int32_t kLowestRate = 8000, kHighestRate = 192000;
constexpr uint32_t kFewestFrames = 16, kMostFrames = 8192;
}  // namespace staging

class Simulator {
public:
    static Simulator& get();

    // Starts over with `cards` cards that answer the right identity, are free, and run
    // `bufferFrames` frames per half at `rate`. Releases whatever was mapped before.
    void reset(int cards, uint32_t bufferFrames = 256, int32_t rate = 48000);

    // Configuration, per card (interface index 0..cards-1).
    void setIdentity(int card, uint32_t first, uint32_t second);
    void setBusy(int card, uint32_t busy);
    void setOpenFails(int card, bool fails);
    void setDetailFails(int card, bool fails);
    void setFault(int card, Command command, Fault fault);
    void setFaultAll(Command command, Fault fault);
    void clearFaults();
    void setClassDevsFails(bool fails);
    void setRateOnCard(int card, int32_t rate);  // the card changes its rate on its own
    void setBufferFrames(int card, uint32_t frames);  // answered from the next query on
    void setInputSource(InputSource source);
    void setCaptureLimit(size_t framesPerChannel);
    void setLogLimit(size_t entries);  // kept across reset(); 0 keeps no log and frees it
    void clearCaptures();

    // Observation.
    int cardCount() const;
    std::vector<LogEntry> log() const;
    void clearLog();
    uint64_t commandCount(Command c) const;  // every block of this command ever received
    uint64_t totalRequests() const;
    int openHandles() const;         // card handles not yet closed, all cards
    int liveDeviceInfoSets() const;  // SetupDi lists not yet destroyed
    int mappings() const;            // sample memory and status blocks mapped now
    uint64_t outOfBoundsBindings() const;  // channel halves programmed outside the sample memory
    uint64_t badUnmaps() const;            // status unmaps that did not carry back the map answer
    CardState cardState(int card) const;   // a copy, capture included
    int lastCompletedHalf(int card) const;  // -1 before the first
    // Without the simulator's lock: a host may ask from inside its callback in real time.
    uint64_t framesPlayed(int card) const;
    std::vector<int32_t> capture(int card, int channel) const;
    void* sampleMemory() const;
    size_t sampleMemorySize() const;
    static int32_t generatorSample(int card, int channel, uint64_t frame);

    // The period clock. tick() completes one half on every card and signals; the real-time
    // clock does the same from its own thread, a period apart on absolute deadlines.
    //
    // The driver keeps in step with the cards by the high-resolution counter. Cards ticked
    // by hand keep a time of their own, which the driver's counter reads (on Linux through
    // the Win32 layer, on Windows through the interposed import): each tick() is one period
    // of it later. tickAt() places a tick at a given count and setTime() moves the count
    // between ticks, for tests that place wake-ups to the tick. The real-time clock, and
    // useRealTime() for a clock thread of the caller's own, hand the counter back to real
    // time, until the next reset or until the real-time clock stops (the cards' own time then
    // goes on from where real time stood).
    void tick();
    void tickAt(int64_t counter);
    // A half's end and its signal apart, for tests that place the period thread's wake-ups
    // to the tick: completeAt() completes one half on every card at `counter` and signals
    // nothing; signalAt() sets the registered events at `counter` (one signal for whatever
    // was completed since, as a late deferred call in the kernel sends).
    void completeAt(int64_t counter);
    void signalAt(int64_t counter);
    void setTime(int64_t counter);
    int64_t periodTicks() const;
    void useRealTime();
    // What the driver's counter reads now.
    BOOL driverTime(LARGE_INTEGER& count) const {
        if (drivenTime_.load()) {
            count.QuadPart = drivenCounter_.load();
            return TRUE;
        }
        return QueryPerformanceCounter(&count);
    }
    void startClock();
    void stopClock();
    bool clockRunning() const { return clock_.joinable(); }
    // The cards' own time, as the real-time clock keeps it: a card's DMA starts when the
    // driver's run request reaches the first card to run while none ran, and completes half k
    // (0, 1, ...) at runStartNs() + (k + 1) * periodNs(), whenever the clock thread gets to
    // it. A hand-ticked card keeps the tick count instead. Read without the simulator's lock.
    uint64_t runStartNs() const;  // nowNs() of that run request; 0 before the first
    uint64_t periodNs() const;
    // Halves whose deadline is at or before nowNs on that grid; 0 before the first run.
    int64_t completedByGrid(uint64_t nowNs) const;
    // signals() when that run request came.
    uint64_t signalsAtRun() const { return signalsAtRun_.load(std::memory_order_acquire); }
    // framesPlayed() under the simulator's lock: a host that wrote a half before asking knows
    // whether the card took it before or after the writes.
    uint64_t framesPlayedAfterWrites(int card) const;
    uint64_t signals() const { return signals_.load(std::memory_order_acquire); }
    uint64_t lastSignalNs() const { return lastSignalNs_.load(std::memory_order_acquire); }
    uint64_t lateTicks() const { return lateTicks_.load(); }
    // Signals that found the event still set from the one before, or that went out as one
    // with others for halves completed at once (counted on Linux only).
    uint64_t lostSignals() const { return lostSignals_.load(std::memory_order_acquire); }
    static uint64_t nowNs();

    // Staging (see StagingPlan). A new plan replaces the one before and waits for the next
    // run request; reset() clears it. Applied where the cards meet the driver: at each
    // completed half (tick() or the real-time clock) and at each device call, so an event
    // lands at the first of those at or after its time.
    void stage(const StagingPlan& plan);
    // Halves the cards completed in a stall with an event registered, never signalled.
    uint64_t heldSignals() const { return heldSignals_.load(std::memory_order_acquire); }

    // The device calls, as the platform routes them here.
    HDEVINFO getClassDevs(const GUID* classGuid, DWORD flags);
    BOOL enumInterfaces(HDEVINFO set, const GUID* classGuid, DWORD index, PSP_DEVICE_INTERFACE_DATA data);
    BOOL interfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                         DWORD detailSize, PDWORD requiredSize);
    BOOL destroyInfoList(HDEVINFO set);
    HANDLE createFile(LPCSTR path, DWORD access);
    BOOL deviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                         LPDWORD returned);
    // TRUE/FALSE for a card handle; -1 when the handle is not one of ours.
    int closeCardHandle(HANDLE handle);

private:
    Simulator();
    void releaseAll();
    int cardOf(HANDLE handle) const;
    BOOL execute(int card, ControlRequest& block);
    bool insideSampleMemory(const void* address, uint64_t bytes) const;
    void completeHalf(int card);

    mutable std::mutex mutex_;
    int cardCount_ = 0;
    CardState cards_[kMaxSimCards];
    std::vector<LogEntry> log_;
    size_t logLimit_ = 1 << 16;
    uint64_t counts_[kCommandCount] = {};
    uint64_t totalRequests_ = 0;
    std::vector<void*> handles_;  // live card handles (each points to an int card index)
    int liveSets_ = 0;
    bool classDevsFail_ = false;
    GuardedBlock sampleMemory_;
    uint64_t outOfBounds_ = 0;
    uint64_t badUnmaps_ = 0;
    uint32_t mappingCookie_ = 0x51A70000;
    InputSource inputSource_ = InputSource::Generator;
    size_t captureLimit_ = 1 << 16;

    std::thread clock_;
    std::atomic<bool> clockStop_{false};
    std::atomic<uint64_t> signals_{0};
    std::atomic<uint64_t> lastSignalNs_{0};
    std::atomic<uint64_t> lateTicks_{0};
    std::atomic<uint64_t> lostSignals_{0};
    std::atomic<uint64_t> framesPlayed_[kMaxSimCards] = {};
    std::atomic<bool> drivenTime_{true};
    std::atomic<int64_t> drivenCounter_{0};
    // The grid the clock thread completes halves on, under the lock: half k of it is due at
    // gridAnchorNs_ + (k + 1) * gridPeriodNs_, and gridDone_ halves of it are completed. A run
    // that starts the first card anchors it at the request; before any, at the clock's start.
    uint64_t gridAnchorNs_ = 0;
    uint64_t gridPeriodNs_ = 0;
    uint64_t gridDone_ = 0;
    // The run's grid as hosts read it, written under the lock and read with a sequence count.
    std::atomic<uint32_t> gridSequence_{0};
    std::atomic<uint64_t> runStartNs_{0};
    std::atomic<uint64_t> periodNs_{0};
    std::atomic<uint64_t> signalsAtRun_{0};
    void publishGrid(uint64_t runStart, uint64_t period);
    void readGrid(uint64_t& runStart, uint64_t& period) const;
    void anchorGrid(int card);
    void publishTime();
    void signalPeriod();
    // halves < 0: the real-time clock's call, for what the grid owes now (at most -halves).
    // Answers the halves completed.
    int signalPeriods(int halves);
    uint64_t owedOnGrid(uint64_t nowNs) const;  // under mutex_

    // Staging: the plan and how far it got, under mutex_; the flags are read without it.
    struct Staging {
        StagingPlan plan;
        bool running = false;  // the run request came: `start` holds its time
        bool startDriven = false;
        int64_t start = 0;
        bool vanished = false, rateChanged = false, framesChanged = false;
    };
    Staging staging_;
    std::atomic<bool> staged_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<uint64_t> heldSignals_{0};
    void clearStaging();
    void applyStaging();
    void noteRunRequest(int card, const ControlRequest& request);
    bool holdSignals(int halves);
};

// Closes a handle that is not one of the simulator's: the system's own CloseHandle.
BOOL kernelCloseHandle(HANDLE handle);

}  // namespace sim

// The device calls with their Win32 signatures, for the platform's routing on Linux and
// for the import interposer on Windows.
extern "C" {
HDEVINFO WINAPI SimSetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags);
BOOL WINAPI SimSetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA devInfo, const GUID* classGuid,
                                           DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA data);
BOOL WINAPI SimSetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                                PDWORD requiredSize, PSP_DEVINFO_DATA devInfo);
BOOL WINAPI SimSetupDiDestroyDeviceInfoList(HDEVINFO set);
HANDLE WINAPI SimCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                             DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL WINAPI SimDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                               LPDWORD returned, LPOVERLAPPED overlapped);
BOOL WINAPI SimCloseHandle(HANDLE handle);
// The counter the driver reads: the cards' own time while they are ticked by hand.
BOOL WINAPI SimQueryPerformanceCounter(LARGE_INTEGER* count);
}

namespace sim {
// Linux: routes the platform's device calls to the simulator (idempotent).
void install();
}  // namespace sim
