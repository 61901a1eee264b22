// The driver object a host creates and drives through IASIO.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "asio.h"
#include "com/unknown.h"
#include "period_clock.h"

class DriverThread;

// The stream's life, as the host's calls move it. Which call is legal in which state:
//
//   call            Idle               Prepared              Running
//   createBuffers   -> Prepared        -> Prepared (anew)    ASE_InvalidMode
//   start           ASE_InvalidMode    -> Running            cards restarted, -> Running
//   stop            ASE_InvalidMode    ASE_InvalidMode       -> Prepared
//   disposeBuffers  releases again     -> Idle               stopped, -> Idle
//   Release         -                  buffers released      stopped, buffers released
//
// The period thread calls the host only in Running. A host call that leaves Running returns
// once the period thread is not in the host any more (the wait is bounded: see kHostWaitMs),
// so after stop no buffer switch runs, and after disposeBuffers nothing calls the host.
enum StreamState : int32_t { kStreamIdle = 0, kStreamPrepared = 1, kStreamRunning = 2 };

// The position and time stamp of the latest period, published together: a reader never
// pairs the position of one period with the time of another.
class SwitchSnapshot {
public:
    void publish(uint64_t position, uint32_t timeMs);
    void read(uint64_t& position, uint32_t& timeMs) const;

private:
    std::atomic<uint32_t> sequence_{0};
    std::atomic<uint32_t> positionHi_{0};
    std::atomic<uint32_t> positionLo_{0};
    std::atomic<uint32_t> timeMs_{0};
};

class AsioDirectSound : public IASIO, public CUnknown {
public:
    static INonDelegatingUnknown* createInstance(IUnknown* outer);

    // IUnknown on the IASIO face: forwarded to the controlling unknown.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return owner->QueryInterface(iid, out); }
    ULONG STDMETHODCALLTYPE AddRef() override { return owner->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return owner->Release(); }
    HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID iid, void** out) override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    int32_t getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) override;
    ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) override;
    ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) override;
    ASIOError setClockSource(int32_t reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(int32_t selector, void* opt) override;
    ASIOError outputReady() override;

    // The period thread's work, one call per signal.
    void onPeriod(const DriverThread& thread);
    // The period thread's work when the cards have sent no signal for the watch's length.
    void onQuiet(const DriverThread& thread);
    // The watch thread's look at the cards, once a second while running.
    void onWatch(const DriverThread& thread);
    // How long a running stream waits for the cards before it tells the host they went quiet,
    // and how long between the periods it goes on with while they are.
    DWORD quietBoundMs() const;
    DWORD silentPeriodMs() const;
    // Claims the one reset request of this trouble (until the cards speak again): true when the
    // host is to be asked, which the caller does from the driver's own thread, as a notice.
    bool claimReset(ASIOCallbacks* host);
    void silentPeriod();
    void doBufferSwitch(ASIOCallbacks* host, int32_t index, uint64_t position, uint32_t timeMs, bool positionValid);
    // The cards' period at `rate` in counter ticks, at the host's buffer size; 0 when not known.
    double periodTicks(double rate) const {
        return rate > 0 ? counterTicksPerSecond * bufferFrames.load(std::memory_order_relaxed) / rate : 0.0;
    }

    void formatErrorText(const char* format, ...);

    static constexpr int kMaxBuffers = 64;

    // Fields the period thread shares with the host's threads are atomics, each read and
    // written whole; none of them is ever locked.
    std::atomic<int32_t> deviceOpen{0};
    std::atomic<int32_t> streamState{kStreamIdle};
    // Counts the starts: a period that began in one run never hands anything into the next.
    std::atomic<uint32_t> runGeneration{0};
    std::atomic<ASIOCallbacks*> callbacks{nullptr};
    SwitchSnapshot switchSnapshot;
    // Frames the cards completed since start before the period in hand, all 64 bits: the
    // host's position is one 64-bit count whose high word carries the low word's wraps.
    uint64_t samplesProcessed = 0;
    std::atomic<int32_t> bufferFrames{0};
    int32_t activeInputCount = 0;
    int32_t activeOutputCount = 0;
    std::atomic<int16_t> inputChannelCount{0};
    std::atomic<int16_t> outputChannelCount{0};
    void* inputBuffers[kMaxBuffers] = {};
    void* outputBuffers[kMaxBuffers] = {};
    int32_t inputChannelMap[kMaxBuffers] = {};
    int32_t outputChannelMap[kMaxBuffers] = {};
    std::atomic<int32_t> bufferIndex{0};
    std::atomic<int32_t> lastBufferIndex{0};
    char errorText[128] = {};
    std::atomic<double> sampleRate{0.0};
    int32_t sampleRateHz = 0;
    // The host may read the whole published record (148 bytes); we fill the first 96.
    alignas(8) uint8_t timeRecord[sizeof(ASIOTime)] = {};
    std::atomic<int32_t> timeInfoMode{0};
    // The host may call outputReady from its callback and from its own threads alike.
    std::atomic<int32_t> outputReadySeen{0};
    uint32_t timerPeriod = 0;
    void* bufferMemory = nullptr;
    // The size of the sample memory as creation asked for it: the block no half may pass.
    uint32_t bufferMemoryBytes = 0;
    // Whether the host answered that it takes the overload message, and the reset request.
    std::atomic<int32_t> overloadReports{0};
    std::atomic<int32_t> resetReports{0};
    // The cards went quiet while running (no signal for quietBoundMs): the host was asked to
    // reset once, and the position does not advance until a signal comes again.
    std::atomic<int32_t> cardsQuiet{0};
    // The host was asked to reset in this run, for this quiet or for cards that left the bus.
    std::atomic<int32_t> resetTold{0};
    // The counter at the period thread's latest wake-up in this run, or at the run request
    // before the first (its own); and the quiet bound in counter ticks, for it.
    int64_t lastWakeAt = 0;
    int64_t quietTicks = 0;
    // The period thread's watch while the cards signal (the quiet bound), and while they are
    // quiet (about a period); set by start before the run, read by the period thread.
    DWORD quietWatchMs = INFINITE;
    DWORD silentWatchMs = INFINITE;
    // The buffer size the cards took by themselves that the host was told of (its own, from
    // createBuffers on).
    std::atomic<int32_t> sizeTold{0};
    // Signals the period thread found merged into one wake-up, since creation.
    std::atomic<uint64_t> lostPeriods{0};
    // The period thread's own: the cards' clock as its wake-ups show it, and the rate the
    // status block showed at the latest period.
    PeriodClock periodClock;
    double counterTicksPerSecond = 1e7;
    int32_t cardRateSeen = 0;
    // The cards' rate the host knows of (told, read back, or set by itself), with who is
    // changing it: one word, so that a rate the cards take by themselves is claimed by exactly
    // one of the period thread and the host's calls, and never while the host's own change
    // is under way. See RateWord.
    std::atomic<uint64_t> rateWord{0};
    // Host threads calling the transport and the rate change one at a time.
    std::mutex transportLock;
    int32_t processNow = 1;
    int32_t useOutReady = 1;
    int32_t outLatencyFactor = 1;
    int32_t inLatencyFactor = 1;

    // The object's memory goes back at once, or, when its period thread was stuck in the host
    // as it was released, when that thread ends.
    static void operator delete(void* memory);

private:
    explicit AsioDirectSound(IUnknown* outer);
    ~AsioDirectSound() override;
    static void giveBackLeftovers(void* leftovers);
    void readSettings();
    void requestTimerPeriod();
    void releaseBuffers(int32_t direction, int32_t count, void** buffers, const int32_t* channelMap);
    void releaseAllBuffers();
    void stopCards();
    bool waitHostCallsOut();

public:
    // The host's own rate change (setSampleRate, and the rate createBuffers sets again) holds
    // the rate word from begin to end: nothing it does to the cards is news to the host.
    uint64_t beginRateChange();
    void endRateChange(uint64_t begun, int32_t toldHz);
    // Brings the driver's rate to the cards' own. Answers the cards' rate as read (0 when not
    // known) and sets `newsHz` for the one caller that found a rate the host was not told,
    // which then tells it. `exact` also replaces a fraction the host asked for by the cards'
    // whole rate (a host's poll).
    int32_t followCardsRate(bool exact, int32_t& newsHz);
    // The same with the word and the cards' rate in hand, the rate read after the word.
    void takeCardsRate(uint64_t word, int32_t cards, bool exact, int32_t& newsHz);
    // Tells the host of a rate from one of its own threads, counted as a host-thread call.
    // Touches nothing of the object once the host has the thread (it may release it there).
    void tellHostRate(double rate);
};

// The layout of AsioDirectSound::rateWord: the rate in the low 32 bits, two marks, and a count
// of changes above them, so that a claim read before a change never lands after it.
namespace RateWord {
constexpr uint64_t kHostChanging = uint64_t(1) << 32;
constexpr uint64_t kNoticing = uint64_t(1) << 33;
constexpr uint64_t kChange = uint64_t(1) << 34;
inline int32_t told(uint64_t word) { return static_cast<int32_t>(static_cast<uint32_t>(word)); }
// The word after a change from `word` that leaves the host knowing `toldHz`, marks cleared.
inline uint64_t next(uint64_t word, int32_t toldHz) {
    return ((word & ~(kChange - 1)) + kChange) | static_cast<uint32_t>(toldHz);
}
}  // namespace RateWord

// Host calls made on the host's own threads (a rate or buffer size notice, the questions of
// createBuffers) are counted while they are in the host, so that disposeBuffers and Release
// return only once none is: a host may free its table then. Module-wide, not per object:
// the count is given back after the host returns, when a host that released the object in
// there has already freed it.
class HostThreadCall {
public:
    HostThreadCall();
    ~HostThreadCall();
    HostThreadCall(const HostThreadCall&) = delete;
    HostThreadCall& operator=(const HostThreadCall&) = delete;
};
// Waits until no host-thread call of another thread is in the host, boundMs at the most.
// The caller's own (disposeBuffers or Release from inside such a call) are not waited for.
bool WaitHostThreadCallsOut(DWORD boundMs);

// How often the watch thread looks at the cards while the stream runs.
constexpr DWORD kWatchMs = 1000;

// How long a host call waits for a callback that is still in the host. A callback blocked
// on the very thread that waits (a host that holds its own lock across stop while its
// callback takes that lock) would otherwise hang both for ever; after the bound the call
// goes on, and the thread still in the host touches nothing of the driver when it returns.
constexpr DWORD kHostWaitMs = 1000;

// Cards that have been quiet longer than this did not drop a few periods: the machine slept,
// or the cards were stopped and started under us. Their count since is no count of periods:
// the host is asked to reset, and the period clock starts over from the next signal.
constexpr double kLongestQuietSeconds = 1.0;

// The future() selector with which a host asks whether the driver reports overloads.
constexpr int32_t kAsioCanReportOverload = 0x24042012;

// The one live driver object, or null. The period thread reaches the object only here.
extern std::atomic<AsioDirectSound*> g_driver;
// Set while the cards, the sample memory and a released object's memory stay with a period
// thread that was stuck in the host when its object went: no new object opens the cards.
extern std::atomic<int32_t> g_cardsLeftToThread;
// The device buffer size in frames, as the cards reported it last: init and createBuffers
// read it on the host's threads, any of them at once.
extern std::atomic<int32_t> g_bufferFrames;

// Reads the driver's settings from the registry.
class RegistryKey {
public:
    explicit RegistryKey(const char* path) : path_(path) {}
    int32_t readValue(const char* name, void* buffer4);

private:
    const char* path_;
};

constexpr char kDriverName[] = "Vorlan Pelvar8";
constexpr char kSettingsKey[] = "Software\\Vorlan\\PV8RQ2727";
