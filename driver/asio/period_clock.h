// How many of the cards' periods one wake-up of the period thread stands for.
//
// The cards signal an auto-reset event once per completed half. A signal that comes while
// the event is still set (the thread was late, or the host's callback ran over a period)
// merges into the pending one: the thread wakes once for several periods, and only the
// clock can tell how many. The card's signals come a period apart by its own crystal; the
// thread wakes some time after each, never before. So the clock keeps `latest`, the time
// of the latest signal as the wake-ups show it, and counts the whole periods between that
// and this wake-up.
//
// `latest` is kept at the lower edge of the wake-up times, which is the signal time plus
// the quickest wake-up: a wake-up earlier than predicted pulls it down (a card that runs
// fast against our clock), and every 8 wake-ups it is lifted by the smallest gap they
// showed (a card that runs slow). Either step is at most a 256th of a period: far more
// than a crystal drifts, and little enough that one odd wake-up cannot move the edge by
// much. Kept there, it is never much later than a wake-up nor earlier than its signal, so a
// wake-up that comes late but before the next signal counts one period however late it
// is, and a wake-up after merged signals counts all of them, unless it came sooner after
// the last of them than the quickest wake-up: then the one missed is counted at the next
// wake-up.
//
// The kernel side may also deliver a signal late (its own deferred work held up): the card
// completed the half on time, and a wake-up then counts the halves the card completed by
// the clock, its late signals included. Those signals stay owed until they come, and one
// that comes before the next period is due is taken without a period. Signals that were
// merged stay owed for good, which does no harm: a period's own signal does not come so
// early.
//
// The first wake-ups after a start place the edge at once. Should the count still slip by a
// period (a genuine signal taken for a late one, or the other way round), the steady
// wake-ups that follow all come three quarters of a period or more off the edge it expects:
// 32 of them in a row take the period back (or give it up) and place the edge again.
//
// Cards ticked faster than real time (a test driving each period) only ever count one
// period per signal.
#pragma once

#include <cstdint>

class PeriodClock {
public:
    // From the next wake-up on, periods of `ticks` counter ticks; the next wake-up is the
    // first after the cards started, and counts one.
    // A period that is no length (no buffer size or rate known yet) leaves every wake-up
    // one period: the signals are all there is to count by.
    void restart(double ticks) {
        known_ = ticks > 0.0 && ticks < kLongestPeriod;
        period_ = known_ ? ticks : 1.0;
        perTick_ = 1.0 / period_;
        started_ = false;
    }

    // The periods the wake-up at `now` stands for: one, or more when signals were merged, or
    // none when its signal is one that the wake-up before counted by the clock already.
    uint32_t periodsAt(int64_t now) {
        const double t = static_cast<double>(now);
        if (!known_)
            return 1;
        if (!started_) {
            started_ = true;
            latest_ = t;
            unconfirmed_ = 0;
            settling_ = kSettling;
            offRun_ = 0;
            resetWindow();
            return 1;
        }
        // Whole periods since the latest signal; below one it is 0 (a cast truncates to the
        // floor for what is not negative).
        const double since = (t - latest_) * perTick_ + kTolerance;
        const double whole = since < 1.0 ? 0.0 : since;
        if (whole < 1.0 && unconfirmed_ > 0 && since < kLateSignal) {
            // The signal of a period counted already: a late signal (the kernel side's own
            // delay) that the wake-up before took by the clock.
            --unconfirmed_;
            return 0;
        }
        const uint32_t periods = whole < 1.0 ? 1u : whole > kMostPeriods ? uint32_t(kMostPeriods) : static_cast<uint32_t>(whole);
        // Periods counted beyond this wake-up's own signal may still come as signals of their
        // own, late, also after wake-ups that count periods of their own.
        unconfirmed_ = unconfirmed_ + (periods - 1) > kMostOwed ? kMostOwed : unconfirmed_ + (periods - 1);
        uint32_t counted = periods;
        latest_ += periods * period_;
        double gap = t - latest_;
        // Held to the cards: wake-ups three quarters of a period off the edge, one after another,
        // are a count that slipped by a period (a late signal taken for a period's own, or
        // the other way round), not wake-ups that late or early all alike; the edge itself
        // moves too slowly for that.
        // The run counts up for late wake-ups and down for early ones.
        const int32_t off = gap >= kSlipped * period_ ? 1 : gap <= -kSlipped * period_ ? -1 : 0;
        offRun_ = off != 0 && (offRun_ > 0) == (off > 0) ? offRun_ + off : off;
        if (offRun_ == kRun || offRun_ == -kRun) {
            counted += off;  // never below zero: an early wake-up counted one period
            latest_ += off * period_;
            gap -= off * period_;
            // The edge that let the count slip is placed again by the wake-ups to come.
            settling_ = kSettling;
            offRun_ = 0;
        }
        if (gap < 0) {
            // The first wake-ups after a start place the edge (the first of them may have come
            // late); after them it moves a step at a time.
            latest_ -= settling_ > 0 || -gap < kMostStep * period_ ? -gap : kMostStep * period_;
            gap = 0;
        }
        if (settling_ > 0)
            --settling_;
        if (gap < smallestGap_)
            smallestGap_ = gap;
        if (++windowCount_ == kWindow) {
            latest_ += smallestGap_ < kMostStep * period_ ? smallestGap_ : kMostStep * period_;
            resetWindow();
        }
        return counted;
    }

private:
    void resetWindow() {
        smallestGap_ = period_;
        windowCount_ = 0;
    }

    static constexpr uint32_t kWindow = 8;
    // Wake-ups that far off, in a row, that mean the count slipped: 32 wake-ups each three
    // quarters of a period late, none of them losing a signal, is more than a machine that
    // still streams does.
    static constexpr double kSlipped = 3.0 / 4;
    static constexpr int32_t kRun = 32;
    // Wake-ups after a start, or after the count slipped, that may pull the edge down at once.
    static constexpr uint32_t kSettling = 16;
    // A signal less than seven eighths of a period after the latest period counted, while
    // periods counted by the clock still owe their signals, is one of those: a period's own
    // signal never comes early. The last eighth is left for the spread of the wake-ups below
    // the edge (the kernel's own delays, tens of microseconds); a late signal that comes in
    // it is counted as a period, and the period's own signal then comes early and is taken
    // as the late one, so the count is right again a period later.
    static constexpr double kLateSignal = 7.0 / 8;
    // The edge's steps: a 256th of a period every 8 wake-ups follows a card half a per mille
    // slow; a larger lift would raise the edge to the quickest of only 8 wake-ups, and a
    // quicker one after them would look early.
    static constexpr double kMostStep = 1.0 / 256;
    // Signals merged for good stay owed too; the bound keeps a clock that later runs ahead of
    // the cards from taking more than this many of their signals for late ones.
    static constexpr uint32_t kMostOwed = 1024;
    // A wake-up exactly as quick as the quickest is a period on, whatever the rounding.
    static constexpr double kTolerance = 1.0 / 1024;
    // A host stalled for minutes still comes back in step; more is no count of periods.
    static constexpr double kMostPeriods = 1u << 24;
    // Longer than any period in counter ticks (an hour at a GHz counter).
    static constexpr double kLongestPeriod = 3.6e12;

    double period_ = 1.0;
    double perTick_ = 1.0;
    double latest_ = 0.0;
    double smallestGap_ = 0.0;
    uint32_t windowCount_ = 0;
    uint32_t unconfirmed_ = 0;
    uint32_t settling_ = 0;
    int32_t offRun_ = 0;  // wake-ups that far off in a row: + late, - early
    bool started_ = false;
    bool known_ = false;
};
