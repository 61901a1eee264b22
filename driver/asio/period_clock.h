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
// the quickest wake-up: a wake-up earlier than predicted pulls it down at once (a card
// that runs fast against our clock), and every 8 wake-ups it is lifted by the smallest
// gap they showed (a card that runs slow). Kept there, it is never later than a wake-up
// and never earlier than its signal, so a wake-up that comes late but before the next
// signal counts one period however late it is, and a wake-up after merged signals counts
// all of them, unless it came sooner after the last of them than the quickest wake-up:
// then the one missed is counted at the next wake-up.
//
// The kernel side may also deliver a signal late (its own deferred work held up): the card
// completed the half on time, and a wake-up then counts the halves the card completed by
// the clock, its late signals included; when those signals come after all, they are taken
// without a period. Cards ticked faster than real time (a test driving each period) only
// ever count one period per signal.
#pragma once

#include <cstdint>

class PeriodClock {
public:
    // From the next wake-up on, periods of `ticks` counter ticks; the next wake-up is the
    // first after the cards started, and counts one.
    void restart(double ticks) {
        period_ = ticks;
        perTick_ = 1.0 / ticks;
        started_ = false;
    }

    // The periods the wake-up at `now` stands for: one, or more when signals were merged, or
    // none when its signal is one that the wake-up before counted by the clock already.
    uint32_t periodsAt(int64_t now) {
        const double t = static_cast<double>(now);
        if (!started_) {
            started_ = true;
            latest_ = t;
            unconfirmed_ = 0;
            resetWindow();
            return 1;
        }
        // Whole periods since the latest signal; below one it is 0 (a cast truncates to the
        // floor for what is not negative).
        const double since = (t - latest_) * perTick_ + kTolerance;
        const double whole = since < 1.0 ? 0.0 : since;
        if (whole < 1.0 && unconfirmed_ > 0 && since < kLateSignal + kTolerance) {
            // The signal of a period counted already: a late signal (the kernel side's own
            // delay) that the wake-up before took by the clock.
            --unconfirmed_;
            return 0;
        }
        const uint32_t periods = whole < 1.0 ? 1u : whole > kMostPeriods ? uint32_t(kMostPeriods) : static_cast<uint32_t>(whole);
        // Periods counted beyond this wake-up's own signal may still come as signals of their
        // own, late, before the next period's edge; once a wake-up comes a period on, they
        // were merged for good.
        unconfirmed_ = periods - 1;
        latest_ += periods * period_;
        double gap = t - latest_;
        if (gap < 0) {
            latest_ = t;
            gap = 0;
        }
        if (gap < smallestGap_)
            smallestGap_ = gap;
        if (++windowCount_ == kWindow) {
            latest_ += smallestGap_;
            resetWindow();
        }
        return periods;
    }

private:
    void resetWindow() {
        smallestGap_ = period_;
        windowCount_ = 0;
    }

    static constexpr uint32_t kWindow = 8;
    // A signal before the next period's edge, while periods counted by the clock still owe
    // their signals, is one of those: a card never completes a half early. The edge is taken
    // a 64th of a period soon, for the quickest wake-up's own spread.
    static constexpr double kLateSignal = 63.0 / 64;
    // A wake-up exactly as quick as the quickest is a period on, whatever the rounding.
    static constexpr double kTolerance = 1.0 / 1024;
    // A host stalled for minutes still comes back in step; more is no count of periods.
    static constexpr double kMostPeriods = 1u << 24;

    double period_ = 1.0;
    double perTick_ = 1.0;
    double latest_ = 0.0;
    double smallestGap_ = 0.0;
    uint32_t windowCount_ = 0;
    uint32_t unconfirmed_ = 0;
    bool started_ = false;
};
