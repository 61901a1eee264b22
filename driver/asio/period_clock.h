// How many of the cards' periods one wake-up of the period thread stands for.
//
// The cards signal an auto-reset event once per completed half. A signal that comes while
// the event is still set (the thread was late, or the host's callback ran over a period)
// merges into the pending one: the thread wakes once for several periods, and only time can
// tell how many. So the count is a function of the cards' time, not a sum of guesses: the
// clock keeps a line, the time the cards completed the latest counted half (`edge`) and their
// period, and at each wake-up counts the edges of that line passed since. A wake-up however
// late, short of the next edge, counts one period; a wake-up after merged signals counts
// every half completed by then.
//
// The line starts where the cards' time starts: the driver told them to run at `ranAt`, and
// they complete their first half a period after it. So even the first wake-up, late or
// merged, counts what they completed. The period is the nominal one (buffer size over rate,
// in counter ticks); the cards' crystal may run up to a couple of hundred parts per million
// off our counter, and the line follows it two ways, each grounded in what a wake-up proves:
// - A signal never comes before its half is complete. A wake-up in the last eighth of a period
//   before the line's next edge proves the line late: the half it signals was complete by
//   then, so the edge is moved to the wake-up, less the delay of the quickest wake-ups where
//   the thread waited for it (a card fast against our counter; or a line that was lifted a
//   little too far). Nothing moves the line by more: its lifts are held to a crystal's drift.
// - Every 64 periods the line is lifted by what the quickest wake-up of those periods came
//   later than the quickest wake-ups right after the start (a card slow against our counter),
//   counting only wake-ups that waited for their signal (one that found its signal pending,
//   after a long callback, came whenever the host let go, and tells nothing of the cards),
//   but only by as much as a crystal can drift since the last lift: wake-ups that come later
//   faster than that are load (a step, a creep, callbacks that run long), not the cards' time,
//   and lifting the line for them would make it miss the next merged signals.
// A line that is no more than a hair off therefore heals by itself: nothing counted depends on
// what earlier wake-ups guessed, only on the line, and the line is pinned by the wake-ups.
//
// The kernel side may also deliver a signal late (its deferred work held up), or twice for
// halves it found completed at once: the card completed the half on time and the wake-up
// counted it by time. A signal that then comes less than seven eighths of a period after the
// latest edge is one of those, and is taken without a period: a period's own signal does not
// come that early. One in the last eighth cannot be told from a period's own on a line that
// runs a hair late; it is counted, the host gets the next half up to an eighth of a period
// before it ends, once, and the period's own signal then comes early and is taken as the late
// one.
//
// Cards ticked faster than real time (a test driving each period) only ever count one
// period per signal, and a clock restarted without the cards' start (a rate the cards
// changed by themselves) takes its first wake-up for an edge.
#pragma once

#include <cstdint>

class PeriodClock {
public:
    // Periods of `ticks` counter ticks from here on. `ranAt` is the counter when the cards
    // were told to run; without it (`anchored` false) the first wake-up is taken for an edge.
    // A period that is no length (no buffer size or rate known yet) leaves every wake-up one
    // period: the signals are all there is to count by.
    void restart(double ticks, int64_t ranAt, bool anchored = true) {
        known_ = ticks > 0.0 && ticks < kLongestPeriod;
        period_ = known_ ? ticks : 1.0;
        perTick_ = 1.0 / period_;
        anchored_ = anchored;
        edge_ = static_cast<double>(ranAt);
        floor_ = anchored_ ? -1.0 : 0.0;
        liftBudget_ = 0.0;
        resetWindow();
    }

    // From the next wake-up on, the cards' time is not known: that wake-up is taken for an edge.
    void startFromNextWakeUp() { restart(known_ ? period_ : 0.0, 0, false); }

    // The periods the wake-up at `now` stands for: one, or more when signals were merged, or
    // none when its signal is one that the wake-up before counted by time already.
    // `parkedAt` is when the thread went to its wait. A wake-up within a sixteenth of a period
    // of it found its signal pending, set some time before: it tells nothing of how soon after
    // a half the thread wakes, only that the signal was there by `parkedAt`.
    uint32_t periodsAt(int64_t now, int64_t parkedAt) {
        const double t = static_cast<double>(now);
        const double parked = static_cast<double>(parkedAt);
        const bool waited = (t - parked) * 16.0 > period_;
        if (!known_)
            return 1;
        // A signal before the line's latest edge: no late signal does that, and the line is
        // not the cards' (a counter that jumped back). It starts again from this wake-up. Late
        // signals may come in a burst (a deferred call in the kernel catching up on every
        // half it missed), each short of the next edge: none of them is a period.
        if (anchored_ && t < edge_)
            startFromNextWakeUp();
        if (!anchored_) {
            anchored_ = true;
            edge_ = t;
            return 1;
        }
        const double since = (t - edge_) * perTick_;
        uint32_t periods;
        if (since + kTolerance < 1.0) {
            // A signal of a half the line has not reached yet, or a late one of a half counted
            // already (the kernel's deferred call held up; or a second signal for halves that
            // ended at once, set again while the thread, readied by the first, had yet to read
            // the counter). Only a line that runs late says the former, and it cannot run later
            // than a crystal drifts since its last confirmation and the quickest wake-ups spread.
            // A signal found pending was set before the thread went to its wait, at a time not
            // known: such a one in the last sixteenth before the edge is more likely the second
            // signal of halves counted at once (the thread, readied by the first, read the
            // counter late) than the first of a half the line missed.
            const double mostLate = (waited ? kMostLate : kMostLate / 2) * period_ + liftBudget_;
            if (edge_ + period_ - t > (mostLate < kLatestAtAll * period_ ? mostLate : kLatestAtAll * period_))
                return 0;
            // A signal of a half the line has not reached: the line runs late, and the half
            // was complete by now: by the quickest wake-up's own delay where the thread waited
            // for it, by the time it went to its wait where it found the signal pending.
            const double ended = waited ? (floor_ > 0.0 ? t - floor_ : t) : (parked < t ? parked : t);
            edge_ = ended > edge_ ? ended : edge_;
            liftBudget_ = 0.0;
            periods = 1;
        } else {
            const double whole = since + kTolerance > kMostPeriods ? kMostPeriods : since + kTolerance;
            periods = static_cast<uint32_t>(whole);
            edge_ += periods * period_;
        }
        follow(waited ? t - edge_ : 1e300, periods);
        return periods;
    }

private:
    // The line's part of a crystal's drift: where the quickest wake-ups of a window came,
    // against where they came right after the start.
    void follow(double late, uint32_t periods) {
        if (late < windowQuickest_)
            windowQuickest_ = late;
        windowPeriods_ += periods;
        if (windowPeriods_ < kWindow)
            return;
        liftBudget_ += kMostDrift * windowPeriods_ * period_;
        if (floor_ < 0.0) {
            // The first window after the start, when the line is the cards' own: how soon
            // after a half the quickest wake-ups come on this machine.
            floor_ = windowQuickest_ < kMostFloor * period_ ? windowQuickest_ : kMostFloor * period_;
            liftBudget_ = 0.0;
        } else {
            // A window whose quickest wake-up came no later off the floor than a crystal drifts
            // since the line was last confirmed confirms it again, lifted by that drift; one
            // that came later is load, and the drift it may hide is left to the next. A quicker
            // one moves nothing: only a wake-up before the line's edge proves it late.
            const double lift = windowQuickest_ - floor_;
            if (lift <= liftBudget_) {
                if (lift > 0.0)
                    edge_ += lift;
                liftBudget_ = 0.0;
            }
        }
        resetWindow();
    }


    void resetWindow() {
        windowQuickest_ = 1e300;
        windowPeriods_ = 0;
    }

    static constexpr uint32_t kWindow = 64;
    // How far the cards' crystal may drift against our counter, with a margin: a quartz is
    // specified to within a hundred or two parts per million.
    static constexpr double kMostDrift = 250e-6;
    // The quickest wake-ups after the start, as the line's floor, are taken at most this late:
    // a start under load does not make the line early for the rest of the run.
    static constexpr double kMostFloor = 1.0 / 16;
    // How late the line may run besides a crystal's drift since its last confirmation: the
    // spread of the quickest wake-ups it is pinned by; and never more than an eighth.
    static constexpr double kMostLate = 1.0 / 16;
    static constexpr double kLatestAtAll = 1.0 / 8;
    // A wake-up at the very edge is a period on, whatever the rounding.
    static constexpr double kTolerance = 1.0 / 4096;
    // A host stalled for minutes still comes back in step; more is no count of periods.
    static constexpr double kMostPeriods = 1u << 24;
    // Longer than any period in counter ticks (an hour at a GHz counter).
    static constexpr double kLongestPeriod = 3.6e12;

    double period_ = 1.0;
    double perTick_ = 1.0;
    double edge_ = 0.0;
    double floor_ = 0.0;
    double liftBudget_ = 0.0;
    double windowQuickest_ = 1e300;
    uint32_t windowPeriods_ = 0;
    bool anchored_ = false;
    bool known_ = false;
};
