#include "simulator.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include "posix/control.h"
#endif

namespace sim {

const Command kAllCommands[kCommandCount] = {CmdIdentify,         CmdSetNotifyEvent, CmdSetRate,
                                              CmdSetChannelBuffer, CmdMapSampleMemory, CmdRunChannels,
                                              CmdQueryBusy,        CmdOutputReady,    CmdMapStatus,
                                              CmdQueryBufferFrames};

int commandIndex(Command c) {
    for (int i = 0; i < kCommandCount; ++i)
        if (kAllCommands[i].group == c.group && kAllCommands[i].command == c.command)
            return i;
    return -1;
}

int commandIndexOf(const ControlRequest& block) {
    return commandIndex(Command{block.word(RequestOffset::group), block.word(RequestOffset::command)});
}

namespace {

const GUID kCardClass = {0x5B1E7C42, 0x93AD, 0x4F60, {0x8E, 0x27, 0xD4, 0x1C, 0x0A, 0x9B, 0x3F, 0x58}};
const char kPathPrefix[] = "\\\\?\\pci#plv3sim#card";

struct DeviceInfoSet {
    uint32_t magic;
    bool cardClass;
};
constexpr uint32_t kSetMagic = 0x53455431;

// The status block's rate word, written whole as the card's kernel side writes it while the
// driver may be reading it.
void storeRate(GuardedBlock& status, int32_t rate) {
    __atomic_store_n(reinterpret_cast<int32_t*>(static_cast<uint8_t*>(status.data) + 28), rate, __ATOMIC_RELAXED);
}

// One period of a card in nanoseconds, at the rate it runs (48 kHz when it has none).
uint64_t cardPeriodNs(const CardState& c) {
    const int32_t rate = c.rate > 0 ? c.rate : 48000;
    return uint64_t(c.bufferFrames) * 1000000000ull / uint64_t(rate);
}

bool rateSupported(int32_t rate) {
    static const int32_t rates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
    return std::find(std::begin(rates), std::end(rates), rate) != std::end(rates);
}

}  // namespace

#ifdef _WIN32
BOOL kernelCloseHandle(HANDLE handle) { return ::CloseHandle(handle); }
// Windows does not tell whether the event was still set.
bool setEventFindingItSet(HANDLE event) {
    ::SetEvent(event);
    return false;
}
#else
BOOL kernelCloseHandle(HANDLE handle) { return Plv3CloseKernelHandle(handle); }
bool setEventFindingItSet(HANDLE event) {
    BOOL wasSet = FALSE;
    Plv3SetEventReporting(event, &wasSet);
    return wasSet != FALSE;
}
#endif

// Where the cards' own time starts at a reset: far from 0, like a system's uptime.
constexpr int64_t kDrivenEpoch = int64_t(1) << 36;

Simulator& Simulator::get() {
    static Simulator* instance = new Simulator;  // lives as long as the process
    return *instance;
}

Simulator::Simulator() { reset(1); }

uint64_t Simulator::nowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void Simulator::releaseAll() {
    for (int i = 0; i < kMaxSimCards; ++i) {
        CardState& c = cards_[i];
        if (c.event)
            kernelCloseHandle(c.event);
        guardedFree(c.status);
        c = CardState{};
        framesPlayed_[i].store(0, std::memory_order_release);
    }
    guardedFree(sampleMemory_);
    for (void* h : handles_)
        delete static_cast<int*>(h);
    handles_.clear();
}

void Simulator::reset(int cards, uint32_t bufferFrames, int32_t rate) {
    stopClock();
    std::lock_guard<std::mutex> lock(mutex_);
    releaseAll();
    cardCount_ = std::max(0, std::min(cards, kMaxSimCards));
    for (int i = 0; i < kMaxSimCards; ++i) {
        cards_[i].identity[0] = kIdentityFirst;
        cards_[i].identity[1] = kIdentitySecond;
        cards_[i].bufferFrames = bufferFrames;
        cards_[i].rate = rate;
    }
    log_.clear();
    log_.reserve(logLimit_);
    std::fill(std::begin(counts_), std::end(counts_), 0);
    totalRequests_ = 0;
    liveSets_ = 0;
    classDevsFail_ = false;
    outOfBounds_ = 0;
    badUnmaps_ = 0;
    inputSource_ = InputSource::Generator;
    captureLimit_ = 1 << 16;
    signals_ = 0;
    lastSignalNs_ = 0;
    lateTicks_ = 0;
    lostSignals_ = 0;
    drivenTime_ = true;
    drivenCounter_ = kDrivenEpoch;
    publishTime();
    clearStaging();
    gridAnchorNs_ = 0;
    gridPeriodNs_ = cardPeriodNs(cards_[0]);
    gridDone_ = 0;
    signalsAtRun_ = 0;
    publishGrid(0, gridPeriodNs_);
}

// ---- configuration ----

void Simulator::setIdentity(int card, uint32_t first, uint32_t second) {
    std::lock_guard<std::mutex> lock(mutex_);
    cards_[card].identity[0] = first;
    cards_[card].identity[1] = second;
}
void Simulator::setBusy(int card, uint32_t busy) {
    std::lock_guard<std::mutex> lock(mutex_);
    cards_[card].busy = busy;
}
void Simulator::setOpenFails(int card, bool fails) {
    std::lock_guard<std::mutex> lock(mutex_);
    cards_[card].openFails = fails;
}
void Simulator::setDetailFails(int card, bool fails) {
    std::lock_guard<std::mutex> lock(mutex_);
    cards_[card].detailFails = fails;
}
void Simulator::setFault(int card, Command command, Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    cards_[card].faults[commandIndex(command)] = fault;
}
void Simulator::setFaultAll(Command command, Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (CardState& c : cards_)
        c.faults[commandIndex(command)] = fault;
}
void Simulator::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (CardState& c : cards_)
        std::fill(std::begin(c.faults), std::end(c.faults), Fault::None);
    classDevsFail_ = false;
}
void Simulator::setClassDevsFails(bool fails) {
    std::lock_guard<std::mutex> lock(mutex_);
    classDevsFail_ = fails;
}
void Simulator::setRateOnCard(int card, int32_t rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    CardState& c = cards_[card];
    c.rate = rate;
    if (c.status.data)
        storeRate(c.status, rate);
}
void Simulator::setBufferFrames(int card, uint32_t frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    cards_[card].bufferFrames = frames;
}
void Simulator::setInputSource(InputSource source) {
    std::lock_guard<std::mutex> lock(mutex_);
    inputSource_ = source;
}
void Simulator::clearCaptures() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (CardState& c : cards_)
        for (auto& capture : c.capture)
            capture.clear();
}
void Simulator::setCaptureLimit(size_t framesPerChannel) {
    std::lock_guard<std::mutex> lock(mutex_);
    captureLimit_ = framesPerChannel;
    // The capture grows on the period, under the lock the cards' clock and every device call
    // take: grown there, each doubling copies all that was played so far and holds the cards
    // up for many periods (17 at 64 frames, at the 2048th half). Room made now keeps their
    // time.
    for (int i = 0; i < cardCount_; ++i)
        for (auto& capture : cards_[i].capture)
            capture.reserve(framesPerChannel);
}

void Simulator::setLogLimit(size_t entries) {
    std::lock_guard<std::mutex> lock(mutex_);
    logLimit_ = entries;
    if (log_.size() > entries)
        log_.erase(log_.begin() + static_cast<std::ptrdiff_t>(entries), log_.end());
    log_.shrink_to_fit();
}

// ---- observation ----

int Simulator::cardCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cardCount_;
}
std::vector<LogEntry> Simulator::log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}
void Simulator::clearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}
uint64_t Simulator::commandCount(Command c) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[commandIndex(c)];
}
uint64_t Simulator::totalRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totalRequests_;
}
int Simulator::openHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(handles_.size());
}
int Simulator::liveDeviceInfoSets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return liveSets_;
}
int Simulator::mappings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = sampleMemory_.data ? 1 : 0;
    for (const CardState& c : cards_)
        n += c.status.data ? 1 : 0;
    return n;
}
uint64_t Simulator::outOfBoundsBindings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outOfBounds_;
}
uint64_t Simulator::badUnmaps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return badUnmaps_;
}
CardState Simulator::cardState(int card) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cards_[card];
}
std::vector<int32_t> Simulator::capture(int card, int channel) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cards_[card].capture[channel];
}
void* Simulator::sampleMemory() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sampleMemory_.data;
}
size_t Simulator::sampleMemorySize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sampleMemory_.size;
}

int32_t Simulator::generatorSample(int card, int channel, uint64_t frame) {
    return static_cast<int32_t>((uint32_t(card * kChannels + channel + 1) << 24) | uint32_t(frame & 0xFFFFFF));
}

// ---- the period clock ----

void Simulator::completeHalf(int card) {
    CardState& c = cards_[card];
    if ((c.runMask[0] | c.runMask[1]) == 0)
        return;
    const int half = c.half;
    const size_t frames = c.bufferFrames;
    for (int ch = 0; ch < kChannels; ++ch) {
        auto* in = static_cast<int32_t*>(c.bindings[1][ch][half]);
        if (!(c.runMask[1] & (1u << ch)) || !in)
            continue;
        const auto* loop = static_cast<const int32_t*>(c.bindings[0][ch][half]);
        for (size_t f = 0; f < frames; ++f) {
            switch (inputSource_) {
            case InputSource::Generator:
                in[f] = generatorSample(card, ch, c.framesPlayed + f);
                break;
            case InputSource::Loopback:
                in[f] = loop ? loop[f] : 0;
                break;
            case InputSource::Silence:
                in[f] = 0;
                break;
            }
        }
    }
    for (int ch = 0; ch < kChannels; ++ch) {
        const auto* out = static_cast<const int32_t*>(c.bindings[0][ch][half]);
        if (!(c.runMask[0] & (1u << ch)) || !out)
            continue;
        std::vector<int32_t>& cap = c.capture[ch];
        size_t room = captureLimit_ > cap.size() ? captureLimit_ - cap.size() : 0;
        cap.insert(cap.end(), out, out + std::min(room, frames));
    }
    c.half ^= 1;
    c.framesPlayed += frames;
    framesPlayed_[card].store(c.framesPlayed, std::memory_order_release);
}

namespace {
int64_t counterFrequency() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
}
}  // namespace

int Simulator::lastCompletedHalf(int card) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const CardState& c = cards_[card];
    return c.framesPlayed == 0 ? -1 : c.half ^ 1;
}

uint64_t Simulator::framesPlayed(int card) const {
    return card >= 0 && card < kMaxSimCards ? framesPlayed_[card].load(std::memory_order_acquire) : 0;
}

void Simulator::publishTime() {
#ifndef _WIN32
    Plv3SetPerformanceCounter(drivenTime_.load() ? TRUE : FALSE, drivenCounter_.load());
#endif
}

int64_t Simulator::periodTicks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t rate = cards_[0].rate > 0 ? cards_[0].rate : 48000;
    return int64_t(cards_[0].bufferFrames) * counterFrequency() / rate;
}

void Simulator::tick() {
    if (drivenTime_.load()) {
        drivenCounter_.fetch_add(periodTicks());
        publishTime();
    }
    signalPeriod();
}

void Simulator::tickAt(int64_t counter) {
    setTime(counter);
    signalPeriod();
}

void Simulator::completeAt(int64_t counter) {
    setTime(counter);
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < cardCount_; ++i)
        completeHalf(i);
}

void Simulator::signalAt(int64_t counter) {
    setTime(counter);
    std::lock_guard<std::mutex> lock(mutex_);
    bool any = false;
    for (int i = 0; i < cardCount_; ++i)
        if (cards_[i].event) {
            any = true;
            if (setEventFindingItSet(cards_[i].event))
                lostSignals_.fetch_add(1, std::memory_order_acq_rel);
        }
    if (any) {
        lastSignalNs_.store(nowNs(), std::memory_order_release);
        signals_.fetch_add(1, std::memory_order_acq_rel);
    }
}

void Simulator::setTime(int64_t counter) {
    drivenTime_ = true;
    drivenCounter_ = counter;
    publishTime();
}

void Simulator::useRealTime() {
    drivenTime_ = false;
    publishTime();
}

void Simulator::signalPeriod() { signalPeriods(1); }

// Every half due is completed before the first of their signals goes out: a card's DMA keeps
// its time even when the signals (here: the clock thread) come late.
int Simulator::signalPeriods(int halves) {
    applyStaging();
    HANDLE events[kMaxSimCards];
    int eventCount = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted under the same lock as the completion: a run that anchored a new grid
        // meanwhile is seen, and no half of the old grid is completed on the new run.
        if (halves < 0) {
            const uint64_t owed = owedOnGrid(nowNs());
            if (owed == 0)
                return 0;
            halves = int(std::min<uint64_t>(owed, uint64_t(-halves)));
        }
        gridDone_ += uint64_t(halves);
        for (int h = 0; h < halves; ++h)
            for (int i = 0; i < cardCount_; ++i)
                completeHalf(i);
        for (int i = 0; i < cardCount_; ++i)
            if (cards_[i].event)
                events[eventCount++] = cards_[i].event;
        if (eventCount > 0 && holdSignals(halves))
            eventCount = 0;
        // The signal goes out under the lock, so an unregistration cannot close the event
        // between our reading it and setting it. Halves completed at once (the clock came
        // late) signal once, as a card's late deferred call in the kernel sets the event once
        // for every half it finds completed: the others never reach the event, merged as
        // surely as a signal that finds the event still set.
        if (eventCount > 0) {
            lastSignalNs_.store(nowNs(), std::memory_order_release);
            signals_.fetch_add(uint64_t(halves), std::memory_order_acq_rel);
            lostSignals_.fetch_add(uint64_t(halves - 1) * uint64_t(eventCount), std::memory_order_acq_rel);
        }
        // A signal that finds the event still set merges into the pending one: the period
        // thread will wake once for both. That is a period the driver has to make up.
        for (int i = 0; i < eventCount; ++i)
            if (setEventFindingItSet(events[i]))
                lostSignals_.fetch_add(1, std::memory_order_acq_rel);
    }
    return halves;
}

// ---- the cards' own time ----

uint64_t Simulator::owedOnGrid(uint64_t now) const {
    if (gridPeriodNs_ == 0 || now < gridAnchorNs_ + gridPeriodNs_)
        return 0;
    const uint64_t due = (now - gridAnchorNs_) / gridPeriodNs_;
    return due > gridDone_ ? due - gridDone_ : 0;
}

// Under mutex_, at a run request that starts the first card while none runs: the card's DMA
// starts now, and its halves are due a period apart from here, whatever grid the clock ran
// on before.
void Simulator::anchorGrid(int card) {
    gridAnchorNs_ = nowNs();
    gridPeriodNs_ = cardPeriodNs(cards_[card]);
    gridDone_ = 0;
    signalsAtRun_.store(signals_.load(std::memory_order_acquire), std::memory_order_release);
    publishGrid(gridAnchorNs_, gridPeriodNs_);
}

// Under mutex_; an odd count marks the two words as being written.
void Simulator::publishGrid(uint64_t runStart, uint64_t period) {
    const uint32_t sequence = gridSequence_.load(std::memory_order_relaxed);
    gridSequence_.store(sequence + 1, std::memory_order_relaxed);
    // Stored with release, so that a reader that sees one of them sees the odd count too.
    runStartNs_.store(runStart, std::memory_order_release);
    periodNs_.store(period, std::memory_order_release);
    gridSequence_.store(sequence + 2, std::memory_order_release);
}

void Simulator::readGrid(uint64_t& runStart, uint64_t& period) const {
    for (;;) {
        const uint32_t before = gridSequence_.load(std::memory_order_acquire);
        // Acquire loads: the count read after them cannot be read before them.
        runStart = runStartNs_.load(std::memory_order_acquire);
        period = periodNs_.load(std::memory_order_acquire);
        if ((before & 1) == 0 && gridSequence_.load(std::memory_order_relaxed) == before)
            return;
        std::this_thread::yield();
    }
}

uint64_t Simulator::runStartNs() const {
    uint64_t start, period;
    readGrid(start, period);
    return start;
}

uint64_t Simulator::periodNs() const {
    uint64_t start, period;
    readGrid(start, period);
    return period;
}

int64_t Simulator::completedByGrid(uint64_t now) const {
    uint64_t start, period;
    readGrid(start, period);
    if (start == 0 || period == 0 || now < start + period)
        return 0;
    return int64_t((now - start) / period);
}

uint64_t Simulator::framesPlayedAfterWrites(int card) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return card >= 0 && card < kMaxSimCards ? cards_[card].framesPlayed : 0;
}

void Simulator::startClock() {
    if (clock_.joinable())
        return;
    useRealTime();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool running = false;
        for (int i = 0; i < cardCount_; ++i)
            running = running || (cards_[i].runMask[0] | cards_[i].runMask[1]) != 0;
        // Cards already running keep the grid of their run, with the halves ticked on it by
        // hand; idle cards get one from now until a run anchors theirs.
        if (!running || gridAnchorNs_ == 0) {
            gridAnchorNs_ = nowNs();
            gridPeriodNs_ = cardPeriodNs(cards_[0]);
            gridDone_ = 0;
        }
    }
    clockStop_ = false;
    clock_ = std::thread([this] {
        using clock = std::chrono::steady_clock;
        // A card's crystal does not wait for anybody: a clock thread that was late completes
        // the halves it owes at once, so the cards' frame count keeps pace with time. At most
        // 64 go out as one signal and the rest follow at once: the grid never slips.
        constexpr int kHalvesPerSignal = 64;
        for (;;) {
            uint64_t wake;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                wake = gridAnchorNs_ + (gridDone_ + 1) * gridPeriodNs_;
            }
            std::this_thread::sleep_until(
                clock::time_point(std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(wake))));
            // Read before the halves are counted: the last round completes all due by the stop.
            const bool stopping = clockStop_.load();
            uint64_t completed = 0;
            for (int n; (n = signalPeriods(-kHalvesPerSignal)) > 0;) {
                completed += uint64_t(n);
                if (n < kHalvesPerSignal)
                    break;
            }
            if (completed > 1)
                lateTicks_ += completed - 1;
            if (stopping)
                break;
        }
    });
}

void Simulator::stopClock() {
    if (!clock_.joinable())
        return;
    clockStop_ = true;
    clock_.join();
    // Cards ticked by hand from here on keep a time of their own again, from where real time
    // stood: a period per tick, as a driver counting by the cards' time expects them to.
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    setTime(now.QuadPart);
}

// ---- staging ----

namespace {
bool within(uint32_t value, uint32_t low, uint32_t high) { return value >= low && value <= high; }

// Each part of a plan whole or not at all: a stall without its interval, or a rate without
// its time, is nothing to stage.
StagingPlan keptParts(StagingPlan p) {
    using namespace staging;
    if (!within(p.vanishAfterMs, 1, kLongestMs))
        p.vanishAfterMs = 0;
    if (!within(p.stallMs, 1, kLongestStallMs) || !within(p.stallEveryMs, p.stallMs + 1, kLongestStallEveryMs))
        p.stallMs = p.stallEveryMs = 0;
    if (p.newRate < kLowestRate || p.newRate > kHighestRate || !within(p.newRateAfterMs, 1, kLongestMs)) {
        p.newRate = 0;
        p.newRateAfterMs = 0;
    }
    if (!within(p.newBufferFrames, kFewestFrames, kMostFrames) || !within(p.newBufferFramesAfterMs, 1, kLongestMs)) {
        p.newBufferFrames = 0;
        p.newBufferFramesAfterMs = 0;
    }
    return p;
}
}  // namespace

void Simulator::stage(const StagingPlan& plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    staging_ = Staging{};
    staging_.plan = keptParts(plan);
    const StagingPlan& p = staging_.plan;
    stalled_ = false;
    staged_ = p.vanishAfterMs != 0 || p.stallMs != 0 || p.newRate != 0 || p.newBufferFrames != 0;
}

// Under mutex_.
void Simulator::clearStaging() {
    staging_ = Staging{};
    staged_ = false;
    stalled_ = false;
    heldSignals_ = 0;
}

// Under mutex_, after a request the card carried out. Streaming starts with the first run
// request that sets a channel running; later ones (other cards, a restart) leave the plan's
// time alone, so each event comes once however the host stops and starts.
void Simulator::noteRunRequest(int card, const ControlRequest& request) {
    const CardState& c = cards_[card];
    if (!staged_.load() || staging_.running || !request.is(CmdRunChannels) || !request.word(RequestOffset::runFlag) ||
        (c.runMask[0] | c.runMask[1]) == 0)
        return;
    LARGE_INTEGER now;
    driverTime(now);
    staging_.running = true;
    staging_.start = now.QuadPart;
    staging_.startDriven = drivenTime_.load();
}

// Without mutex_: the rate and size changes go through the public setters, which take it.
void Simulator::applyStaging() {
    if (!staged_.load(std::memory_order_acquire))
        return;
    LARGE_INTEGER now;
    driverTime(now);
    bool newRate = false, newFrames = false;
    StagingPlan plan;
    int cards;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Staging& s = staging_;
        if (!s.running || s.vanished)
            return;
        // The counter went over from the cards' own time to real time or back: the two do not
        // compare, so the plan goes on from here.
        if (s.startDriven != drivenTime_.load()) {
            s.start = now.QuadPart;
            s.startDriven = drivenTime_.load();
        }
        const int64_t elapsed = now.QuadPart - s.start;
        const int64_t frequency = counterFrequency();
        auto ticks = [frequency](uint32_t ms) { return int64_t(ms) * frequency / 1000; };
        auto reached = [&](uint32_t ms) { return ms != 0 && elapsed >= ticks(ms); };
        if (reached(s.plan.vanishAfterMs)) {
            // Gone from the bus: the kernel side lets go of the events and fails whatever
            // still reaches it through a handle; the handles themselves still close.
            for (int i = 0; i < cardCount_; ++i) {
                CardState& c = cards_[i];
                std::fill(std::begin(c.faults), std::end(c.faults), Fault::CallFails);
                if (c.event)
                    kernelCloseHandle(c.event);
                c.event = nullptr;
                c.runMask[0] = c.runMask[1] = 0;
            }
            cardCount_ = 0;
            s.vanished = true;
            stalled_ = false;
            return;
        }
        if (s.plan.stallMs != 0) {
            const int64_t every = ticks(s.plan.stallEveryMs);
            stalled_ = elapsed >= every && elapsed % every < ticks(s.plan.stallMs);
        }
        newRate = !s.rateChanged && reached(s.plan.newRateAfterMs);
        newFrames = !s.framesChanged && reached(s.plan.newBufferFramesAfterMs);
        s.rateChanged = s.rateChanged || newRate;
        s.framesChanged = s.framesChanged || newFrames;
        plan = s.plan;
        cards = cardCount_;
    }
    for (int i = 0; i < cards; ++i) {
        if (newRate)
            setRateOnCard(i, plan.newRate);
        if (newFrames)
            setBufferFrames(i, plan.newBufferFrames);
    }
}

// Under mutex_. A stalled card's DMA goes on; only its interrupt stays away.
bool Simulator::holdSignals(int halves) {
    if (!stalled_.load(std::memory_order_acquire))
        return false;
    heldSignals_.fetch_add(uint64_t(halves), std::memory_order_acq_rel);
    return true;
}

// ---- device calls ----

HDEVINFO Simulator::getClassDevs(const GUID* classGuid, DWORD flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (classDevsFail_ || !classGuid || !(flags & DIGCF_DEVICEINTERFACE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    ++liveSets_;
    return new DeviceInfoSet{kSetMagic, std::memcmp(classGuid, &kCardClass, sizeof(GUID)) == 0};
}

BOOL Simulator::enumInterfaces(HDEVINFO set, const GUID* classGuid, DWORD index, PSP_DEVICE_INTERFACE_DATA data) {
    applyStaging();
    std::lock_guard<std::mutex> lock(mutex_);
    auto* s = static_cast<DeviceInfoSet*>(set);
    if (!s || set == INVALID_HANDLE_VALUE || s->magic != kSetMagic || !classGuid) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!s->cardClass || index >= DWORD(cardCount_)) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->InterfaceClassGuid = kCardClass;
    data->Flags = 1;  // active
    data->Reserved = index + 1;
    return TRUE;
}

BOOL Simulator::interfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize, PDWORD requiredSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto* s = static_cast<DeviceInfoSet*>(set);
    if (!s || set == INVALID_HANDLE_VALUE || s->magic != kSetMagic || !data || data->Reserved == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int card = static_cast<int>(data->Reserved - 1);
    char path[64];
    std::snprintf(path, sizeof path, "%s%d", kPathPrefix, card);
    const DWORD needed = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + std::strlen(path) + 1);
    if (requiredSize)
        *requiredSize = needed;
    if (!detail) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(0x6F8);  // ERROR_INVALID_USER_BUFFER
        return FALSE;
    }
    if (detailSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (cards_[card].detailFails) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path, std::strlen(path) + 1);
    return TRUE;
}

BOOL Simulator::destroyInfoList(HDEVINFO set) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto* s = static_cast<DeviceInfoSet*>(set);
    if (!s || set == INVALID_HANDLE_VALUE || s->magic != kSetMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    s->magic = 0;
    delete s;
    --liveSets_;
    return TRUE;
}

HANDLE Simulator::createFile(LPCSTR path, DWORD access) {
    applyStaging();
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t prefix = sizeof kPathPrefix - 1;
    if (!path || std::strncmp(path, kPathPrefix, prefix) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    char* end = nullptr;
    long card = std::strtol(path + prefix, &end, 10);
    if (end == path + prefix || *end != '\0' || card < 0 || card >= cardCount_) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (cards_[card].openFails || (access & (GENERIC_READ | GENERIC_WRITE)) != (GENERIC_READ | GENERIC_WRITE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    auto* handle = new int(static_cast<int>(card));
    handles_.push_back(handle);
    ++cards_[card].openHandles;
    return handle;
}

int Simulator::cardOf(HANDLE handle) const {
    auto it = std::find(handles_.begin(), handles_.end(), handle);
    return it == handles_.end() ? -1 : *static_cast<int*>(*it);
}

int Simulator::closeCardHandle(HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(handles_.begin(), handles_.end(), handle);
    if (it == handles_.end())
        return -1;
    int card = *static_cast<int*>(*it);
    --cards_[card].openHandles;
    delete static_cast<int*>(*it);
    handles_.erase(it);
    // Cards that left the bus can no longer be asked to unmap: the kernel side lets go of what
    // it mapped once the last handle to them is closed.
    if (staging_.vanished && handles_.empty()) {
        for (CardState& c : cards_)
            guardedFree(c.status);
        guardedFree(sampleMemory_);
    }
    return TRUE;
}

BOOL Simulator::deviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                LPDWORD returned) {
    applyStaging();
    std::lock_guard<std::mutex> lock(mutex_);
    const int card = cardOf(device);
    if (card < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (code != kControlCode || !in || !out || inSize != sizeof(ControlRequest) ||
        outSize != sizeof(ControlRequest)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ControlRequest block;
    std::memcpy(&block, in, sizeof block);
    const ControlRequest request = block;
    const int index = commandIndexOf(block);
    BOOL result;
    const Fault fault = index >= 0 ? cards_[card].faults[index] : Fault::None;
    if (staging_.vanished || fault == Fault::Removed) {
        // What a handle to a device that left the bus answers.
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        result = FALSE;
    } else if (fault == Fault::CallFails) {
        SetLastError(0x1F);  // ERROR_GEN_FAILURE
        result = FALSE;
    } else if (fault == Fault::Unchanged) {
        result = TRUE;
    } else {
        result = execute(card, block);
    }
    if (result && fault == Fault::None) {
        std::memcpy(out, &block, sizeof block);
        if (returned)
            *returned = sizeof block;
        noteRunRequest(card, request);
    }
    ++totalRequests_;
    if (index >= 0)
        ++counts_[index];
    if (log_.size() < logLimit_)
        log_.push_back(LogEntry{card, request, block, result});
    return result;
}

bool Simulator::insideSampleMemory(const void* address, uint64_t bytes) const {
    auto a = reinterpret_cast<uintptr_t>(address);
    auto base = reinterpret_cast<uintptr_t>(sampleMemory_.data);
    return sampleMemory_.data && a >= base && a - base <= sampleMemory_.size && sampleMemory_.size - (a - base) >= bytes;
}

BOOL Simulator::execute(int card, ControlRequest& block) {
    CardState& c = cards_[card];
    switch (commandIndexOf(block)) {
    case 0:  // identify
        block.putWord(RequestOffset::identityFirst, c.identity[0]);
        block.putWord(RequestOffset::identitySecond, c.identity[1]);
        return TRUE;
    case 1: {  // notify event: the kernel side keeps a reference of its own
        auto handle = reinterpret_cast<HANDLE>(block.address(RequestOffset::eventHandle));
        HANDLE own = nullptr;
        if (handle && !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &own, 0, FALSE,
                                       DUPLICATE_SAME_ACCESS))
            return FALSE;
        if (c.event)
            kernelCloseHandle(c.event);
        c.event = own;
        return TRUE;
    }
    case 2: {  // rate
        int32_t rate = static_cast<int32_t>(block.word(RequestOffset::rate));
        if (!rateSupported(rate))
            return FALSE;
        c.rate = rate;
        if (c.status.data)
            storeRate(c.status, rate);
        return TRUE;
    }
    case 3: {  // channel buffer
        uint32_t direction = block.word(RequestOffset::direction);
        uint32_t channel = block.word(RequestOffset::channel);
        uint32_t half = block.word(RequestOffset::half);
        auto* address = reinterpret_cast<void*>(block.address(RequestOffset::bufferAddress));
        if (direction > 1 || channel >= kChannels || half > 1 || block.word(RequestOffset::bufferBind) != 1)
            return FALSE;
        // In 64 bits: a 32-bit size_t would wrap a buffer of 2^30 frames or more to a few
        // bytes, and the card would then run its whole buffer past the block.
        if (address && !insideSampleMemory(address, uint64_t(c.bufferFrames) * 4)) {
            ++outOfBounds_;
            return FALSE;
        }
        c.bindings[direction][channel][half] = address;
        return TRUE;
    }
    case 4: {  // sample memory
        uint32_t size = block.word(RequestOffset::memorySize);
        auto* receiver = reinterpret_cast<void**>(block.address(RequestOffset::memoryReceiver));
        if (size == 0) {
            for (CardState& each : cards_)
                std::memset(each.bindings, 0, sizeof each.bindings);
            guardedFree(sampleMemory_);
            return TRUE;
        }
        if (sampleMemory_.data || !receiver || !guardedAllocate(size, sampleMemory_))
            return FALSE;
        std::memset(sampleMemory_.data, 0, size);
        *receiver = sampleMemory_.data;
        return TRUE;
    }
    case 5: {  // run channels
        uint32_t outMask = block.word(RequestOffset::outputMask) & 0xF;
        uint32_t inMask = block.word(RequestOffset::inputMask) & 0xF;
        if (block.word(RequestOffset::runFlag)) {
            bool anyRunning = false;
            for (int i = 0; i < cardCount_; ++i)
                anyRunning = anyRunning || (cards_[i].runMask[0] | cards_[i].runMask[1]) != 0;
            if ((c.runMask[0] | c.runMask[1]) == 0)
                c.half = 0;
            c.runMask[0] |= outMask;
            c.runMask[1] |= inMask;
            if (!anyRunning && (c.runMask[0] | c.runMask[1]) != 0)
                anchorGrid(card);
        } else {
            c.runMask[0] &= ~outMask;
            c.runMask[1] &= ~inMask;
        }
        return TRUE;
    }
    case 6:  // busy
        block.putWord(RequestOffset::busy, c.busy);
        return TRUE;
    case 7:  // output ready
        ++c.outputReadyCount;
        c.lastOutputReadyHalf = static_cast<int32_t>(block.word(RequestOffset::readyHalf));
        return TRUE;
    case 8: {  // status block
        if (block.word(RequestOffset::mapFlag)) {
            if (!c.status.data) {
                if (!guardedAllocate(sizeof(int32_t) * 8, c.status))
                    return FALSE;
                std::memset(c.status.data, 0, c.status.size);
                storeRate(c.status, c.rate);
                c.statusMapping[0] = ++mappingCookie_;
                c.statusMapping[1] = static_cast<uint32_t>(card);
            }
            block.putAddress(RequestOffset::statusAddress, reinterpret_cast<uintptr_t>(c.status.data));
            block.putWord(RequestOffset::mappingFirst, c.statusMapping[0]);
            block.putWord(RequestOffset::mappingSecond, c.statusMapping[1]);
            return TRUE;
        }
        if (!c.status.data || block.address(RequestOffset::statusAddress) != uintptr_t(c.status.data) ||
            block.word(RequestOffset::mappingFirst) != c.statusMapping[0] ||
            block.word(RequestOffset::mappingSecond) != c.statusMapping[1]) {
            ++badUnmaps_;
            return FALSE;
        }
        guardedFree(c.status);
        // The block is gone: answer no address, so nobody keeps reading it.
        block.putAddress(RequestOffset::statusAddress, 0);
        block.putWord(RequestOffset::mappingFirst, 0);
        block.putWord(RequestOffset::mappingSecond, 0);
        return TRUE;
    }
    case 9:  // buffer frames
        block.putWord(RequestOffset::bufferFrames, c.bufferFrames);
        return TRUE;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

}  // namespace sim

// ---- the Win32-shaped entry points ----

using sim::Simulator;

extern "C" {
HDEVINFO WINAPI SimSetupDiGetClassDevsA(const GUID* classGuid, PCSTR, HWND, DWORD flags) {
    return Simulator::get().getClassDevs(classGuid, flags);
}
BOOL WINAPI SimSetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID* classGuid, DWORD memberIndex,
                                           PSP_DEVICE_INTERFACE_DATA data) {
    return Simulator::get().enumInterfaces(set, classGuid, memberIndex, data);
}
BOOL WINAPI SimSetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                                PDWORD requiredSize, PSP_DEVINFO_DATA) {
    return Simulator::get().interfaceDetail(set, data, detail, detailSize, requiredSize);
}
BOOL WINAPI SimSetupDiDestroyDeviceInfoList(HDEVINFO set) { return Simulator::get().destroyInfoList(set); }
HANDLE WINAPI SimCreateFileA(LPCSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    return Simulator::get().createFile(path, access);
}
BOOL WINAPI SimDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                               LPDWORD returned, LPOVERLAPPED) {
    return Simulator::get().deviceIoControl(device, code, in, inSize, out, outSize, returned);
}
BOOL WINAPI SimCloseHandle(HANDLE handle) {
    int result = Simulator::get().closeCardHandle(handle);
    return result >= 0 ? result : sim::kernelCloseHandle(handle);
}
}

BOOL WINAPI SimQueryPerformanceCounter(LARGE_INTEGER* count) {
    sim::Simulator& s = sim::Simulator::get();
    if (!count)
        return FALSE;
    return s.driverTime(*count);
}

namespace sim {
void install() {
#ifndef _WIN32
    static const Plv3DeviceCalls calls = {SimSetupDiGetClassDevsA, SimSetupDiEnumDeviceInterfaces,
                                          SimSetupDiGetDeviceInterfaceDetailA, SimSetupDiDestroyDeviceInfoList,
                                          SimCreateFileA, SimDeviceIoControl, SimCloseHandle};
    Plv3InstallDeviceCalls(&calls);
#endif
}
}  // namespace sim
