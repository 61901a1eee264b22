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
#pragma once

#include <cmath>
#include <cstdint>

class PeriodClock {
public:
    // From the next wake-up on, periods of `ticks` counter ticks; the next wake-up is the
    // first after the cards started, and counts one.
    void restart(double ticks) {
        period_ = ticks;
        started_ = false;
    }

    // The periods the wake-up at `now` stands for: one, or more when signals were merged.
    uint32_t periodsAt(int64_t now) {
        const double t = static_cast<double>(now);
        if (!started_) {
            started_ = true;
            latest_ = t;
            resetWindow();
            return 1;
        }
        const double whole = std::floor((t - latest_) / period_ - kLean);
        const uint32_t periods = whole < 1.0 ? 1u : whole > kMostPeriods ? kMostPeriods : static_cast<uint32_t>(whole);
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
    // Right at a period's edge the count leans to the period before: a signal missed there
    // is counted at the next wake-up, while one counted too early could never be given back.
    static constexpr double kLean = 1.0 / 256;
    // A host stalled for minutes still comes back in step; more is no count of periods.
    static constexpr double kMostPeriods = 1u << 24;

    double period_ = 1.0;
    double latest_ = 0.0;
    double smallestGap_ = 0.0;
    uint32_t windowCount_ = 0;
    bool started_ = false;
};
