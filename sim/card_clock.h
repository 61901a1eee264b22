// The cards' time: the grid their DMA completes halves on, the real-time clock thread that
// keeps it, and the completion and signalling of halves, by that thread or by hand.
//
// A card's DMA starts when the driver's run request reaches the first card to run while none
// runs, and completes half k (0, 1, ...) a period after half k - 1, the first a period after
// the run request, whenever the clock thread gets to it. The period is that card's size over
// its rate; when either changes, the grid takes the new period from the next half on, no half
// lost or repeated. A late clock thread completes every half it owes at once.
//
// This room keeps nothing of the computer's counter (counter.h): the grid runs on the
// steady clock, and neither starting nor stopping it moves the counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "card.h"

namespace sim {

class CardClock {
public:
    // `lock` is the simulator's: the grid is kept under it with the cards, so that a run that
    // anchors a new grid is seen by the completion that follows it.
    explicit CardClock(std::mutex& lock) : lock_(lock) {}
    ~CardClock() { stop(); }
    CardClock(const CardClock&) = delete;
    CardClock& operator=(const CardClock&) = delete;

    static uint64_t nowNs();

    // ---- under the lock ----
    // No run yet, the counts at 0, a grid of `periodNs` following card 0.
    void reset(uint64_t periodNs);
    // A run request started `card`'s DMA while no card ran: its halves are due from now.
    void anchor(int card, uint64_t periodNs);
    // The period of the card the grid follows: a new one takes effect from the next half.
    void follow(const Cards& cards);
    // Halves due on the grid by `now` and not completed yet.
    uint64_t owed(uint64_t now) const;
    // `halves` halves complete on every card, then one signal for them to every registered
    // event, unless `held` (the cards stopped interrupting); `onTime` (the clock's own halves,
    // not a tick by hand): to the events of running cards only. Answers how many were set.
    int completeAndSignal(Cards& cards, int halves, bool held, bool onTime);
    // Halves complete on every card, nothing signalled (completeAt()).
    void complete(Cards& cards);
    // One signal to every registered event for whatever was completed since (signalAt()).
    void signal(Cards& cards);

    // ---- the real-time clock ----
    // Cards already running keep the grid of their run, with the halves ticked on it by hand;
    // idle cards get one from now until a run anchors theirs. `completeDue(most)` completes
    // and signals what the grid owes now, at most `most` halves, and answers how many; it
    // takes the lock itself, as start() does (not to be called under it).
    void start(const Cards& cards, std::function<int(int most)> completeDue);
    // Completes every half due by the stop, then no more.
    void stop();
    bool running() const { return running_.load(std::memory_order_acquire); }

    // ---- read without the lock ----
    // The run's grid as a host reads it: half k since the run is due at
    // runStartNs() + (k + 1) * periodNs(). The run request's time, until the period changes
    // under the run: from then on the start that the new period counts the halves from.
    uint64_t runStartNs() const;
    uint64_t periodNs() const;
    int64_t completedByGrid(uint64_t nowNs) const;
    uint64_t signalsAtRun() const { return signalsAtRun_.load(std::memory_order_acquire); }
    uint64_t signals() const { return signals_.load(std::memory_order_acquire); }
    uint64_t lastSignalNs() const { return lastSignalNs_.load(std::memory_order_acquire); }
    uint64_t lateTicks() const { return lateTicks_.load(); }
    uint64_t lostSignals() const { return lostSignals_.load(std::memory_order_acquire); }
    uint64_t heldSignals() const { return heldSignals_.load(std::memory_order_acquire); }

private:
    int64_t deadline(int64_t half) const;  // of half `half` of the grid, under the lock
    void publish();
    void readGrid(uint64_t& runStart, uint64_t& period) const;

    std::mutex& lock_;
    std::thread thread_;  // started and joined by the caller of start() and stop() alone
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};

    // Under the lock. Half k of the grid (k may be negative: halves owed from before the
    // period changed) is due at anchorNs_ + (k + 1) * periodNs_; done_ of them are complete.
    // base_ halves of the run came before anchorNs_.
    int card_ = 0;  // the card whose period the grid follows
    uint64_t anchorNs_ = 0;
    uint64_t periodNs_ = 0;
    int64_t done_ = 0;
    int64_t base_ = 0;
    bool runGrid_ = false;  // the grid is the one a run anchored, which hosts read

    // The run's grid as hosts read it, written under the lock and read with a sequence count.
    std::atomic<uint32_t> gridSequence_{0};
    std::atomic<uint64_t> runStartNs_{0};
    std::atomic<uint64_t> publishedPeriodNs_{0};
    std::atomic<uint64_t> signalsAtRun_{0};

    std::atomic<uint64_t> signals_{0};
    std::atomic<uint64_t> lastSignalNs_{0};
    std::atomic<uint64_t> lateTicks_{0};
    std::atomic<uint64_t> lostSignals_{0};
    std::atomic<uint64_t> heldSignals_{0};
};

}  // namespace sim
