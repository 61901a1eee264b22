#include "card_clock.h"

#include <algorithm>
#include <chrono>

namespace sim {

uint64_t CardClock::nowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// ---- the grid ----

void CardClock::reset(uint64_t periodNs) {
    card_ = 0;
    anchorNs_ = 0;
    periodNs_ = periodNs;
    done_ = 0;
    base_ = 0;
    runGrid_ = false;
    signals_ = 0;
    lastSignalNs_ = 0;
    lateTicks_ = 0;
    lostSignals_ = 0;
    heldSignals_ = 0;
    signalsAtRun_ = 0;
    publish();
}

// The card's DMA starts now, and its halves are due a period apart from here, whatever grid
// the clock ran on before.
void CardClock::anchor(int card, uint64_t periodNs) {
    card_ = card;
    anchorNs_ = nowNs();
    periodNs_ = periodNs;
    done_ = 0;
    base_ = 0;
    runGrid_ = true;
    signalsAtRun_.store(signals_.load(std::memory_order_acquire), std::memory_order_release);
    publish();
}

// The halves whose deadline passed keep the old period (those not completed yet are owed all
// the same); the grid starts again at the latest of those deadlines with the new period, so
// the next half is due a new period after it.
void CardClock::follow(const Cards& cards) {
    const uint64_t period = cards.at[card_].periodNs();
    if (period == periodNs_)
        return;
    const uint64_t now = nowNs();
    if (anchorNs_ != 0 && periodNs_ != 0 && now >= anchorNs_) {
        const int64_t passed = int64_t((now - anchorNs_) / periodNs_);
        anchorNs_ += uint64_t(passed) * periodNs_;
        done_ -= passed;
        base_ += passed;
    }
    periodNs_ = period;
    if (runGrid_)
        publish();
}

int64_t CardClock::deadline(int64_t half) const { return int64_t(anchorNs_) + (half + 1) * int64_t(periodNs_); }

uint64_t CardClock::owed(uint64_t now) const {
    if (periodNs_ == 0)
        return 0;
    const int64_t due = now >= anchorNs_ ? int64_t((now - anchorNs_) / periodNs_) : 0;
    return due > done_ ? uint64_t(due - done_) : 0;
}

// Under the lock; an odd count marks the words as being written. While a run's grid holds,
// its halves count from the start the current period puts them at.
void CardClock::publish() {
    uint64_t runStart = 0;
    if (runGrid_) {
        const int64_t start = int64_t(anchorNs_) - base_ * int64_t(periodNs_);
        runStart = start > 0 ? uint64_t(start) : 1;
    }
    const uint32_t sequence = gridSequence_.load(std::memory_order_relaxed);
    gridSequence_.store(sequence + 1, std::memory_order_relaxed);
    // Stored with release, so that a reader that sees one of them sees the odd count too.
    runStartNs_.store(runStart, std::memory_order_release);
    publishedPeriodNs_.store(periodNs_, std::memory_order_release);
    gridSequence_.store(sequence + 2, std::memory_order_release);
}

void CardClock::readGrid(uint64_t& runStart, uint64_t& period) const {
    for (;;) {
        const uint32_t before = gridSequence_.load(std::memory_order_acquire);
        // Acquire loads: the count read after them cannot be read before them.
        runStart = runStartNs_.load(std::memory_order_acquire);
        period = publishedPeriodNs_.load(std::memory_order_acquire);
        if ((before & 1) == 0 && gridSequence_.load(std::memory_order_relaxed) == before)
            return;
        std::this_thread::yield();
    }
}

uint64_t CardClock::runStartNs() const {
    uint64_t start, period;
    readGrid(start, period);
    return start;
}

uint64_t CardClock::periodNs() const {
    uint64_t start, period;
    readGrid(start, period);
    return period;
}

int64_t CardClock::completedByGrid(uint64_t now) const {
    uint64_t start, period;
    readGrid(start, period);
    if (start == 0 || period == 0 || now < start + period)
        return 0;
    return int64_t((now - start) / period);
}

// ---- completing and signalling ----

// Every half is completed before the first of their signals goes out: a card's DMA keeps its
// time even when the signals (here: the clock thread) come late.
int CardClock::completeAndSignal(Cards& cards, int halves, bool held, bool onTime) {
    HANDLE events[kMaxSimCards];
    int eventCount = 0;
    done_ += halves;
    for (int h = 0; h < halves; ++h)
        for (int i = 0; i < cards.count; ++i)
            cards.at[i].completeHalf(i, cards.board);
    // On their own time only a card whose DMA runs interrupts: idle cards on the clock's grid
    // signal nothing, also in the moment between a driver's clearing its event and its run
    // request. A tick by hand signals as the test says.
    for (int i = 0; i < cards.count; ++i)
        if (HANDLE event = cards.at[i].state().event; event && (!onTime || cards.at[i].running()))
            events[eventCount++] = event;
    // A stalled card's DMA goes on; only its interrupt stays away.
    if (eventCount > 0 && held) {
        heldSignals_.fetch_add(uint64_t(halves), std::memory_order_acq_rel);
        eventCount = 0;
    }
    // The signal goes out under the lock, so an unregistration cannot close the event between
    // our reading it and setting it. Halves completed at once (the clock came late) signal
    // once, as a card's late deferred call in the kernel sets the event once for every half it
    // finds completed: the others never reach the event, merged as surely as a signal that
    // finds the event still set.
    if (eventCount > 0) {
        lastSignalNs_.store(nowNs(), std::memory_order_release);
        signals_.fetch_add(uint64_t(halves), std::memory_order_acq_rel);
        lostSignals_.fetch_add(uint64_t(halves - 1) * uint64_t(eventCount), std::memory_order_acq_rel);
    }
    // A signal that finds the event still set merges into the pending one: the period thread
    // will wake once for both. That is a period the driver has to make up.
    for (int i = 0; i < eventCount; ++i)
        if (setEventFindingItSet(events[i]))
            lostSignals_.fetch_add(1, std::memory_order_acq_rel);
    return eventCount;
}

void CardClock::complete(Cards& cards) {
    for (int i = 0; i < cards.count; ++i)
        cards.at[i].completeHalf(i, cards.board);
}

void CardClock::signal(Cards& cards) {
    bool any = false;
    for (int i = 0; i < cards.count; ++i)
        if (HANDLE event = cards.at[i].state().event) {
            any = true;
            if (setEventFindingItSet(event))
                lostSignals_.fetch_add(1, std::memory_order_acq_rel);
        }
    if (any) {
        lastSignalNs_.store(nowNs(), std::memory_order_release);
        signals_.fetch_add(1, std::memory_order_acq_rel);
    }
}

// ---- the real-time clock ----

void CardClock::start(const Cards& cards, std::function<int(int most)> completeDue) {
    if (thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Cards already running keep the grid of their run, with the halves ticked on it by
        // hand; idle cards get one from now until a run anchors theirs.
        if (!cards.anyRunning() || anchorNs_ == 0) {
            card_ = 0;
            anchorNs_ = nowNs();
            periodNs_ = cards.at[0].periodNs();
            done_ = 0;
            base_ = 0;
            runGrid_ = false;  // the published grid stays the last run's
        }
    }
    stopping_ = false;
    running_ = true;
    thread_ = std::thread([this, completeDue] {
        using clock = std::chrono::steady_clock;
        // A card's crystal does not wait for anybody: a clock thread that was late completes
        // the halves it owes at once, so the cards' frame count keeps pace with time. At most
        // 64 go out as one signal and the rest follow at once: the grid never slips.
        constexpr int kHalvesPerSignal = 64;
        for (;;) {
            int64_t wake;
            {
                std::lock_guard<std::mutex> lock(lock_);
                wake = deadline(done_);
            }
            std::this_thread::sleep_until(
                clock::time_point(std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(wake))));
            // Read before the halves are counted: the last round completes all due by the stop.
            const bool stopping = stopping_.load();
            uint64_t completed = 0;
            for (int n; (n = completeDue(kHalvesPerSignal)) > 0;) {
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

void CardClock::stop() {
    if (!thread_.joinable())
        return;
    stopping_ = true;
    thread_.join();
    running_ = false;
}

}  // namespace sim
