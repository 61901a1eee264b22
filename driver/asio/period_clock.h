// How many of the cards' periods one wake-up of the period thread stands for.
//
// The cards signal an auto-reset event once per completed half. A signal that comes while
// the event is still set (the thread was late, or the host's callback ran over a period)
// merges into the pending one: the thread wakes once for several periods, and only the
// clock can tell how many. The card's signals come a period apart by its own crystal; the
// thread wakes some time after each, never before. So the clock keeps the time of the
// latest signal as its earliest wake-up shows it, and counts the whole periods between
// that and this wake-up.
//
// `latest` follows the lower edge of the wake-up times: a wake-up earlier than predicted
// pulls it down at once (the card runs fast against our clock, or this wake-up was
// quicker than the ones before), and every later one lifts it by a small part of the gap,
// which keeps up with a card that runs slow by far more than a crystal's tolerance. A
// wake-up counts a period only once it is past that period's signal by a small margin
// (a 32nd of a period), so a wake-up that comes late but before the next signal counts
// one period however late it is, and an overrun is counted whole.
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
            return 1;
        }
        const double whole = std::floor((t - latest_) / period_ + kMargin);
        const uint32_t periods = whole < 1.0 ? 1u : whole > kMostPeriods ? kMostPeriods : static_cast<uint32_t>(whole);
        latest_ += periods * period_;
        if (latest_ > t)
            latest_ = t;
        else
            latest_ += (t - latest_) * kFollow;
        return periods;
    }

private:
    static constexpr double kMargin = 1.0 / 32;
    static constexpr double kFollow = 1.0 / 64;
    // A host stalled for minutes still comes back in step; more is no count of periods.
    static constexpr double kMostPeriods = 1u << 24;

    double period_ = 1.0;
    double latest_ = 0.0;
    bool started_ = false;
};
