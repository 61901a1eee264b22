// The front: the one lock, and what an event in one room means for another.
#include "simulator.h"

#include <algorithm>
#include <cstddef>

namespace sim {

Simulator& Simulator::get() {
    static Simulator* instance = new Simulator;  // lives as long as the process
    return *instance;
}

Simulator::Simulator() { reset(1); }

void Simulator::reset(int cards, uint32_t bufferFrames, int32_t rate) {
    clock_.stop();
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.reset();
    for (Card& c : cards_.at)
        c.reset(bufferFrames, rate);
    cards_.count = std::max(0, std::min(cards, kMaxSimCards));
    guardedFree(cards_.board.sampleMemory);
    // The status mappings' cookies go on counting: one from before never matches again.
    const uint32_t cookie = cards_.board.mappingCookie;
    cards_.board = Board{};
    cards_.board.mappingCookie = cookie;
    staging_.clear();
    clock_.reset(cards_.at[0].periodNs());
}

// ---- configuration ----

void Simulator::setIdentity(int card, uint32_t first, uint32_t second) {
    std::lock_guard<std::mutex> lock(mutex_);
    cards_.at[card].state().identity[0] = first;
    cards_.at[card].state().identity[1] = second;
}
void Simulator::setBusy(int card, uint32_t busy) {
    std::lock_guard<std::mutex> lock(mutex_);
    cards_.at[card].state().busy = busy;
}
void Simulator::setOpenFails(int card, bool fails) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.setOpenFails(card, fails);
}
void Simulator::setDetailFails(int card, bool fails) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.setDetailFails(card, fails);
}
void Simulator::setFault(int card, Command command, Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.setFault(card, command, fault);
}
void Simulator::setFaultAll(Command command, Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.setFaultAll(command, fault);
}
void Simulator::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.clearFaults();
}
void Simulator::setClassDevsFails(bool fails) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.setClassDevsFails(fails);
}
void Simulator::setRateOnCard(int card, int32_t rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    catchUp();
    followPeriod(cards_.at[card].setRate(rate));
}
void Simulator::setBufferFrames(int card, uint32_t frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    catchUp();
    followPeriod(cards_.at[card].setBufferFrames(frames));
}
void Simulator::setInputSource(InputSource source) {
    std::lock_guard<std::mutex> lock(mutex_);
    cards_.board.input = source;
}
void Simulator::clearCaptures() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Card& c : cards_.at)
        for (auto& capture : c.state().capture)
            capture.clear();
}
void Simulator::setCaptureLimit(size_t framesPerChannel) {
    std::lock_guard<std::mutex> lock(mutex_);
    cards_.board.captureLimit = framesPerChannel;
    // The capture grows on the period, under the lock the cards' clock and every device call
    // take: grown there, each doubling copies all that was played so far and holds the cards
    // up for many periods (17 at 64 frames, at the 2048th half). Room made now keeps their
    // time.
    for (int i = 0; i < cards_.count; ++i)
        for (auto& capture : cards_.at[i].state().capture)
            capture.reserve(framesPerChannel);
}
void Simulator::setLogLimit(size_t entries) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.setLogLimit(entries);
}

// ---- observation ----

int Simulator::cardCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cards_.count;
}
std::vector<LogEntry> Simulator::log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.log();
}
void Simulator::clearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.clearLog();
}
uint64_t Simulator::commandCount(Command c) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.commandCount(c);
}
uint64_t Simulator::totalRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.totalRequests();
}
int Simulator::openHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.openHandles();
}
int Simulator::liveDeviceInfoSets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.liveDeviceInfoSets();
}
int Simulator::mappings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = cards_.board.sampleMemory.data ? 1 : 0;
    for (const Card& c : cards_.at)
        n += c.state().status.data ? 1 : 0;
    return n;
}
uint64_t Simulator::outOfBoundsBindings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cards_.board.outOfBounds;
}
uint64_t Simulator::badUnmaps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cards_.board.badUnmaps;
}
CardState Simulator::cardState(int card) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cards_.at[card].state();
}
int Simulator::lastCompletedHalf(int card) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cards_.at[card].lastCompletedHalf();
}
uint64_t Simulator::framesPlayed(int card) const {
    return card >= 0 && card < kMaxSimCards ? cards_.at[card].framesPlayed() : 0;
}
uint64_t Simulator::framesPlayedAfterWrites(int card) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return card >= 0 && card < kMaxSimCards ? cards_.at[card].state().framesPlayed : 0;
}
std::vector<int32_t> Simulator::capture(int card, int channel) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cards_.at[card].state().capture[channel];
}
void* Simulator::sampleMemory() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cards_.board.sampleMemory.data;
}
size_t Simulator::sampleMemorySize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cards_.board.sampleMemory.size;
}

// ---- the computer's counter ----

void Simulator::takeCounter() { counter_.takeInHand(); }
void Simulator::useRealTime() { counter_.giveBack(); }

// ---- the cards' time ----

int64_t Simulator::periodTicks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cards_.at[0].periodTicks(Counter::frequency());
}

void Simulator::tick() {
    counter_.advance(periodTicks());
    signalPeriods(1);
}

void Simulator::tickAt(int64_t counter) {
    setTime(counter);
    signalPeriods(1);
}

void Simulator::completeAt(int64_t counter) {
    setTime(counter);
    std::lock_guard<std::mutex> lock(mutex_);
    clock_.complete(cards_);
}

void Simulator::signalAt(int64_t counter) {
    setTime(counter);
    std::lock_guard<std::mutex> lock(mutex_);
    clock_.signal(cards_);
}

void Simulator::setTime(int64_t counter) { counter_.place(counter); }

void Simulator::startClock() {
    clock_.start(cards_, [this](int most) { return signalPeriods(-most); });
}

void Simulator::stopClock() { clock_.stop(); }

int Simulator::signalPeriods(int halves) {
    applyStaging();
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted under the same lock as the completion: a run that anchored a new grid
    // meanwhile is seen, and no half of the old grid is completed on the new run.
    const bool onTime = halves < 0;
    if (onTime) {
        const uint64_t owed = clock_.owed(nowNs());
        if (owed == 0)
            return 0;
        halves = int(std::min<uint64_t>(owed, uint64_t(-halves)));
    }
    clock_.completeAndSignal(cards_, halves, staging_.stalled(), onTime);
    return halves;
}

void Simulator::followPeriod(bool changed) {
    if (changed)
        clock_.follow(cards_);
}

// The real-time clock may be late with halves the cards' DMA completed already: they were
// played at the size and rate of their time, so they are completed (and signalled) before a
// change by the cards themselves. Cards ticked by hand have no time but their ticks.
void Simulator::catchUp() {
    if (!clock_.running())
        return;
    for (uint64_t owed; (owed = clock_.owed(nowNs())) > 0;)
        clock_.completeAndSignal(cards_, int(std::min<uint64_t>(owed, 64)), staging_.stalled(), true);
}

// ---- staging ----

void Simulator::stage(const StagingPlan& plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    staging_.stage(plan);
}

// The rate and size land as from the cards' own control panel, every card at once.
void Simulator::applyStaging() {
    if (!staging_.staged())
        return;
    LARGE_INTEGER now;
    counter_.read(now);
    std::lock_guard<std::mutex> lock(mutex_);
    const Staging::Due due = staging_.at(now.QuadPart, counter_.inHand(), Counter::frequency());
    if (due.vanish) {
        // Gone from the bus: the kernel side lets go of the events and fails whatever still
        // reaches it through a handle; the handles themselves still close.
        for (int i = 0; i < cards_.count; ++i)
            cards_.at[i].leaveBus();
        cards_.count = 0;
        devices_.leaveBus();
        return;
    }
    if (due.newRate || due.newFrames)
        catchUp();
    bool changed = false;
    for (int i = 0; i < cards_.count; ++i) {
        if (due.newRate)
            changed = cards_.at[i].setRate(staging_.plan().newRate) || changed;
        if (due.newFrames)
            changed = cards_.at[i].setBufferFrames(staging_.plan().newBufferFrames) || changed;
    }
    followPeriod(changed);
}

// ---- the device calls ----

HDEVINFO Simulator::getClassDevs(const GUID* classGuid, DWORD flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.getClassDevs(classGuid, flags);
}

BOOL Simulator::enumInterfaces(HDEVINFO set, const GUID* classGuid, DWORD index, PSP_DEVICE_INTERFACE_DATA data) {
    applyStaging();
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.enumInterfaces(set, classGuid, index, data, cards_);
}

BOOL Simulator::interfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize, PDWORD requiredSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.interfaceDetail(set, data, detail, detailSize, requiredSize);
}

BOOL Simulator::destroyInfoList(HDEVINFO set) {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.destroyInfoList(set);
}

HANDLE Simulator::createFile(LPCSTR path, DWORD access) {
    applyStaging();
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.createFile(path, access, cards_);
}

int Simulator::closeCardHandle(HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.closeCardHandle(handle, cards_);
}

BOOL Simulator::deviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                LPDWORD returned) {
    applyStaging();
    std::lock_guard<std::mutex> lock(mutex_);
    CallOutcome call;
    const BOOL result = devices_.deviceIoControl(device, code, in, inSize, out, outSize, returned, cards_, call);
    if (!call.carriedOut)
        return result;
    // The card's DMA starts with the first card to run while none runs: its halves are due a
    // period apart from here, whatever grid the clock ran on before.
    if (call.effect.started && !cards_.othersRunning(call.card))
        clock_.anchor(call.card, cards_.at[call.card].periodNs());
    followPeriod(call.effect.periodChanged);
    // Streaming starts with the first run request that sets a channel running; later ones
    // (other cards, a restart) leave the plan's time alone.
    if (call.request.is(CmdRunChannels) && call.request.word(RequestOffset::runFlag) &&
        cards_.at[call.card].running()) {
        LARGE_INTEGER now;
        counter_.read(now);
        staging_.noteRun(now.QuadPart, counter_.inHand());
    }
    return result;
}

}  // namespace sim
