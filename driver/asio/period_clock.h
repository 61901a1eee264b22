// How many of the cards' periods one wake-up of the period thread stands for.
//
// The cards signal an auto-reset event once per completed half. A signal that comes while
// the event is still set (the thread was late, or the host's callback ran over a period)
// merges into the pending one: the thread wakes once for several periods, and only time can
// tell how many. So the count is a function of the cards' time, not a sum of guesses: the
// clock keeps a line, the counter time at which the cards completed the latest counted half
// (`edge`) and their period, and each wake-up counts the edges of the line it passed.
//
// The line is a model of the cards' crystal seen through our counter, with two terms: its phase
// and its period. A signal never comes before its half is complete, so the line may run late
// but must never run early: an early line hands the host a half the cards are still playing.
// - The phase starts at the run request, read just after the first card got it. A wake-up short
//   of the line's next edge pins the line there: the half that woke the thread ended by then.
//   Between pins the line rises by what its period may still be off the cards' (it "leaks"), so
//   that it never drifts early; so pins come again and again while the thread wakes promptly,
//   and the line stays within a little of the quickest wake-ups. A window in which wake-ups come
//   later and later, none of them under the line, may be cards slower than the period was
//   measured (a counter slewed anew): the line is lifted by what they came later, as far as a
//   crystal drifts in a window; wake-ups that come later all at once are load, and lift it once.
// - The period is the slope of a least-squares line through the pins of wake-ups that waited
//   for their signal, forgetting slowly so that it follows a crystal that moves; what the fit
//   leaves unsure of the slope is what the line leaks by. So where the counter is slewed a
//   thousand parts per million off the cards, the line still stays within a few ticks of them.
//   Cards that turned slower than the fit measured leave the line early, and an early line gets
//   no pins, only lifts: so a window that lifted the line gives the fit its quickest wake-up
//   that waited, as cards that turned faster give it pins.
//
// A wake-up short of the line's next edge is either a signal of a half the line has not reached
// (the line runs late) or a second, late signal of a half the count took already: a deferred
// call in the kernel catching up on halves it missed, or a signal set again while the thread,
// readied by the one before, had yet to read the counter. Only a half the count took by time,
// without its own signal, can send such a late one, and only soon after. So the clock keeps how
// many halves it took that way in the last sixteen periods (`owed`): a wake-up is a late signal
// only while some are owed, and only when it comes shorter of the edge than the line can be
// late. Every other wake-up short of the edge is a period, and pins the line. The line may run
// later than it knows (pins on load that eased off), so one taken for a late signal by a little
// is given back when the wake-ups that wait after it keep coming as far short of the edge.
// Nothing counted depends on what earlier wake-ups guessed, only on the line: once wake-ups are
// calm, it pins where the cards are, and the count is theirs again.
//
// A callback that overran ends whenever it ends, and the thread finds its signal pending then: one
// that ended just short of an edge of the line may have ended just after the cards' (the line runs
// late by up to its doubt), that half's signal merged into the one found. Counting the half would
// hand it early as often; the wake-ups that wait after it tell, each coming within the line's
// lateness of its next edge when the half was complete. Only where wake-ups have been prompt
// (in the line's first window, as far as it shows), and only three in a row: one that comes
// most of a period after its signal lands there too.
//
// A thread that waited through periods with no signal (the cards stalled) wakes promptly when
// one comes, on a line that may have drifted over the stall: it stands for the latest half the
// line's lateness allows, and the drift of a period the fit has not caught up with. A wake-up
// longer than the longest quiet after the one before (the machine slept, or the cards stopped
// under us) starts the line again there: the cards' time since is not known, and nothing is made
// up. A rate the cards took by themselves does not: their halves go on, the one under way on the
// old period. Cards ticked faster than real time (a test driving each period) only ever count
// one period per signal; a period of no length counts signals.
#pragma once

#include <cmath>
#include <cstdint>

class PeriodClock {
public:
    // Cards that have been quiet longer than this did not drop a few periods: the machine slept,
    // or the cards were stopped and started under us. Their count since is no count of periods.
    static constexpr double kLongestQuietSeconds = 1.0;

    // Periods of `ticks` counter ticks from the cards' start, which came at `ranAt` at the
    // latest and no more than `startSpread` ticks before it, on a counter of `ticksPerSecond`. A
    // period that is no length (no buffer size or rate known yet) leaves every wake-up one
    // period: the signals are all there is to count by.
    void start(double ticks, int64_t ranAt, double startSpread, double ticksPerSecond) {
        known_ = ticks > 0.0 && ticks < kLongestPeriod;
        nominal_ = known_ ? ticks : 1.0;
        longestQuiet_ = kLongestQuietSeconds * ticksPerSecond;
        foundPending_ = kFoundPendingSeconds * ticksPerSecond;
        setPeriod(nominal_);
        startedAgain_ = false;
        beginLine(static_cast<double>(ranAt), startSpread > 0.0 ? startSpread : 0.0);
        anchored_ = known_;
    }

    // From the next wake-up on, the cards' time is not known: that wake-up is taken for an edge.
    void startFromNextWakeUp() { anchored_ = false; }

    // The cards took another period by themselves while running. Their halves go on: the half
    // under way may still end on the old period, the ones after it on the new.
    void changePeriod(double ticks) {
        if (!(ticks > 0.0 && ticks < kLongestPeriod)) {
            known_ = false;
            anchored_ = false;
            return;
        }
        if (!known_) {
            known_ = true;
            anchored_ = false;
        }
        // The half under way ends a period of the old length after the latest edge.
        edge_ += period_ - ticks;
        nominal_ = ticks;
        setPeriod(ticks);
        longFit_ = false;
        unmeasured();
    }

    // The periods the wake-up at `now` stands for: one, or more when signals were merged, or
    // none when its signal is a late one of a half counted already. `parkedAt` is when the
    // thread went to its wait: a thread that waited through periods with no signal (the cards
    // stalled) wakes at once when one comes.
    uint32_t periodsAt(int64_t now, int64_t parkedAt) {
        const double t = static_cast<double>(now);
        const double sinceWake = t - lastWake_;
        lastWake_ = t;
        startedAgain_ = false;
        if (!anchored_ || t < edge_ || sinceWake > longestQuiet_)
            return offTheLine(t, sinceWake);
        // A wake-up soon after the thread went to its wait found its signal pending, set some time
        // before: it says the half ended by then, not how soon after a half the thread wakes.
        const double sinceParked = t - static_cast<double>(parkedAt);
        const bool waited = sinceParked > pendingWithin_;
        if (sinceWake > 0.0)
            rise(sinceWake);
        // The own signal of a half counted by time comes a little late or not at all: one that
        // comes periods later is a stall's, not a late one of that half. Periods of the time it was
        // owed: a kernel catching up keeps its own time when the cards take a shorter period.
        if (owed_ > 0 && t > owedUntil_)
            owed_ = 0;  // (rare: only after a count by time)
        uint32_t periods = wholePeriods(t - edge_);
        if (periods == 0) {
            lookCloserAfter_ = stalledAfter_;
            // Short of the next edge: a late signal of a half counted by time, while some are owed
            // and the line cannot run that late; else the next edge's half, whose signal never
            // comes before it ends: the line runs late. (The line's pins came after their halves
            // by some of the spread of prompt wake-ups; half of it is what a late signal just
            // short of the edge, a kernel catching up, needs to be told from a period. Not for a
            // second one found pending while the same signals are owed: the first, counted, put
            // the line down where it came, and a period again would have the line run later than
            // that spread by both. Callbacks of nearly a period, each ending just short of the
            // next edge, find late signals there one after another; each counted moved the line
            // early by what the callback fell short of a period, and the next came as short of it:
            // a half ahead for as long as they came, and for good once the line had walked a whole
            // period early.)
            if (owed_ > 0) {
                narrowByWindow(t);
                const double shortBy = edge_ + period_ - t;
                const double spread = waited || !tookShortWhileOwed_ ? kSpread / 2 * period_ : 0.0;
                if (shortBy > lateForLateSignals() + spread) {
                    --owed_;
                    // Unless the line runs later than its doubt: pins on wake-ups that all came
                    // late (load that eased off) leave it late by that load and narrow the doubt
                    // all the same. This was then the half's own signal, and the count is a half
                    // short. The wake-ups that wait tell, as after an overrun (below), each coming
                    // as far short of the line's next edge as this one did. Only one that waited
                    // for its signal says how far short of the edge its half ended; one found
                    // pending says when the callback before ended. And not after a wake-up found
                    // pending short of the edge was counted as a period while signals were owed:
                    // that may have been a late one (the count a half ahead), which this drop
                    // squared.
                    if (waited && !tookShortWhileOwed_ && shortBy < kGiveBackShort * period_) {
                        lookCloserAfter_ = -1.0;
                        nearNextInARow_ = 0;
                        givenBackWithin_ = shortBy + kSpread * period_;
                    }
                    return 0;
                }
                if (!waited)
                    tookShortWhileOwed_ = true;
            }
            periods = 1;
            pin(t, periods, waited);
        } else {
            // Past whole edges. A thread that waited through periods with no signal (the cards
            // stalled) wakes at once when one comes, on a line that may have drifted over the
            // stall: it stands for the latest half the line's lateness allows, and what a period
            // the fit has not caught up with may have put the line off over the wait.
            // The run's first wake-up waited for the first signal from before the run requests,
            // not through a stall, on a line whose lateness is only the start's spread.
            uint32_t latest = 0;
            if (sinceParked > lookCloserAfter_ && count_ > 0) {
                // (A stall is rare: the hint keeps its arithmetic off the path of a wake-up on the
                // line, 3 instructions a period without it.)
                if (__builtin_expect(sinceParked > stalledAfter_, 0)) {
                    narrowByWindow(t);
                    // In the line's first window its doubt is mostly the run request's length, and
                    // a line that late would have the wake-ups that waited in it come that much
                    // later after their halves: the stall takes the line no later than leaves the
                    // quickest of them within seven eighths of a period of its half. (Under Wine on
                    // a loaded machine: a run request of 0.9 of a period, the cards started at its
                    // end, two wake-ups 0.12 of a period after the line's edges, then a signal held
                    // five periods, counted by the latest half the whole request allowed: the line
                    // pinned most of a period early, and the run a half ahead.)
                    double most = kLatestAfterQuiet * period_;
                    if (count_ < kWindow && windowQuickest_ < most)
                        most -= windowQuickest_;
                    const double late = lateBound() + kStallDrift * sinceParked;
                    latest = wholePeriods(t - edge_ + (late < most ? late : most));
                } else {
                    // A callback that overran ends whenever it ends, and the thread finds its
                    // signal pending then: one that ended just short of an edge of the line may have
                    // ended just after the cards' (the line runs late by up to its doubt), that
                    // half's signal merged into the one found. The wake-ups that wait tell: the
                    // signals of the halves after it come a period after theirs, each within as
                    // much of this line's next edge (one that came past two edges took that half
                    // itself). One wake-up late by most of a period lands there too, so it takes
                    // a few in a row. That half's own signal is not owed: it came with the
                    // overrun's. After a signal taken for a late one, they come as far short of
                    // the edge as it did, which load of most of a period right after a burst does
                    // too: it takes more of them.
                    const bool givingBack = givenBackWithin_ > 0.0;
                    const double within = givingBack ? givenBackWithin_ : period_ - nearNext();
                    if (!waited || periods != 1 || 2.0 * period_ - (t - edge_) >= within) {
                        lookCloserAfter_ = stalledAfter_;
                    } else if (++nearNextInARow_ >= (givingBack ? kGiveBackInARow : kNearNextInARow)) {
                        lookCloserAfter_ = stalledAfter_;
                        pin(t, 2, false);
                        return counted(2);
                    }
                }
            }
            if (latest > periods) {
                periods = latest;
                pin(t, periods, false);
            } else {
                edge_ += periods * period_;
                count_ += periods;
                if (waited) {
                    if (t - edge_ < windowQuickest_) {
                        windowQuickest_ = t - edge_;
                        quickestAt_ = t;
                    }
                } else {
                    ++windowFound_;
                    if (sinceWake > kOverrun * period_ && promptLately(t) && t - edge_ > nearNext()) {
                        // Found pending after an overrun, near the line's next edge: the wake-ups
                        // after it look closer (above).
                        lookCloserAfter_ = -1.0;
                        nearNextInARow_ = 0;
                        givenBackWithin_ = 0.0;
                    }
                }
            }
        }
        if (periods > 1) {
            if (owed_ == 0)
                tookShortWhileOwed_ = false;
            owed_ += periods - 1;
            owedUntil_ = t + kLatestSignal * period_;
        }
        return counted(periods);
    }

    // Whether the latest wake-up came after a quiet so long that the line started again there.
    bool startedAgain() const { return startedAgain_; }
    // The line's period in counter ticks, as the wake-ups have shown it.
    double period() const { return period_; }
    // The line's latest counted edge, and how late it may run at the most (for a trace).
    double edge() const { return edge_; }
    double mayRunLate() const { return mayBeLate(); }

private:
    // A wake-up the line does not count: no period known, a quiet so long that the cards' time
    // since is not known, or a wake-up before the line's latest edge (a late signal while some
    // are owed, else a counter that jumped back under the line, or a line that is not the
    // cards'). The line starts again there, unless the signal was a late one.
    uint32_t offTheLine(double t, double sinceWake) {
        lookCloserAfter_ = stalledAfter_;
        if (!known_)
            return 1;
        if (anchored_ && sinceWake > longestQuiet_) {
            startedAgain_ = true;
        } else if (anchored_ && owed_ > 0) {
            --owed_;
            return 0;
        }
        // How late after its half this wake-up came is not known: a later one that comes short of
        // the line says so, as long as no signal is owed.
        beginLine(t, 0.0);
        count_ = 1;
        return 1;
    }

    void beginLine(double at, double mayBeLate) {
        anchored_ = true;
        edge_ = at;
        lastWake_ = at;
        riseLeft_ = riseRoom_;
        setMayBeLate(mayBeLate);
        owed_ = 0;
        count_ = 0;
        longFit_ = false;
        unmeasured();
    }

    // The period is the nominal one until wake-ups far enough apart measure it.
    void unmeasured() {
        setLeak(kMostOff);
        fitWeight_ = fitX_ = fitY_ = fitXX_ = fitXY_ = fitYY_ = fittedAt_ = 0.0;
        fitPins_ = 0;
        windowQuickest_ = 1e300;
        lastQuickest_ = 1e300;
        windowPeriods_ = 0;
        windowFound_ = 0;
        windowPinned_ = false;
        fitValid_ = false;
        outliers_ = 0;
    }

    // How late the line may run: what the pins and the leak say, and at least how far it stands
    // above the fit through the quickest wake-ups (load that kept every wake-up late put it there,
    // and its pins, all on the load, made it look sure). Only a fit over a long span says that:
    // prompt wake-ups come in stretches a few hundredths of a period apart (a thread's first
    // hundred wake-ups slower than the rest), which tilt a fit over a hundred-odd halves by
    // hundreds of parts per million; a line that runs early on such a slope gets no pins to mend
    // it, only lifts, and its distance to the fit grows as if load had put it there. The latest
    // long fit goes on saying it while a fit started again is short: load that stays makes the
    // fit start again on its own pins, and the line stands above the long one by the load.
    double lateBound() const {
        if (!longFit_)
            return mayBeLate();
        const double aboveFit = edge_ - (longFitBase_ + static_cast<double>(count_) * longFitPeriod_);
        const double late = mayBeLate();
        return aboveFit > late ? aboveFit : late;
    }

    // How late the line may run, for telling a late signal from a period: never more than half a
    // period (a start whose run request took longer than that leaves the line no surer; its own
    // late signals are told all the same).
    double lateForLateSignals() const {
        const double late = lateBound();
        return late < riseRoom_ ? late : riseRoom_;
    }

    // The periods a wake-up on the line stands for, into the window of the lifts.
    uint32_t counted(uint32_t periods) {
        windowPeriods_ += periods;
        if (windowPeriods_ >= kWindow)
            endWindow();
        return periods;
    }

    // Whether the wake-ups that waited for their signals came within the spread of prompt ones
    // after the line's edges, in this window so far and the one before: only then does one that
    // comes near the next edge say more than load.
    bool promptLately(double t) {
        // The line's first window has none before it: what it says early stands for it, and
        // narrows the doubt of a slow start that the edge's nearness is told by.
        if (count_ < kWindow)
            return narrowByWindow(t);
        return promptBefore_ && (windowQuickest_ >= 1e300 || windowQuickest_ < kSpread * period_);
    }

    // How far past an edge of the line a wake-up comes that is within the line's lateness (and the
    // spread of prompt wake-ups) of the next.
    double nearNext() const { return period_ - lateForLateSignals() - kSpread * period_; }

    // The line rises by what its period may be short of the cards' over `ticks`, so that it never
    // runs early: by at least half of that it then runs late; by at most half as much again while
    // the period is the nominal one, by what it rose once wake-ups measured it. It rises by no
    // more than half a period since a wake-up last put it where it is, so that it never counts a
    // whole period short.
    void rise(double ticks) {
        double up = leak_ * ticks;
        if (up > riseLeft_) {
            up = riseLeft_;
            if (up <= 0.0)
                return;
        }
        edge_ += up;
        riseLeft_ -= up;
    }

    // How late the line may run: what it was sure of when last put down or told, and a share of
    // what it rose since (kept as the rise left, so that a wake-up that only rises costs no more).
    double mayBeLate() const { return lateBase_ + lateGrowth_ * (riseRoom_ - riseLeft_ - risenBefore_); }
    void setMayBeLate(double late) {
        lateBase_ = late;
        risenBefore_ = riseRoom_ - riseLeft_;
    }

    // A wake-up at `t` puts the line's edge of the half it stands for there: that half ended by
    // then, and the line ran late by what the wake-up came short of it. Those that waited for
    // their signal and came short of the line (the quickest) measure the cards' period; one found
    // pending came whenever the host let the thread go.
    void pin(double t, uint32_t periods, bool quickest) {
        count_ += periods;
        // What the line may run late by shrinks with each pin: a line that wake-ups put down again
        // and again, by a little each time, runs little late.
        const double moved = edge_ + periods * period_ - t;
        const double late = mayBeLate();
        riseLeft_ = riseRoom_;
        setMayBeLate(late > moved ? (late - moved) * kPinnedDoubt : 0.0);
        edge_ = t;
        windowPinned_ = true;
        if (quickest)
            measure(t, static_cast<double>(count_), false);
    }

    // The period is the slope of the line through the quickest wake-ups (a least-squares fit that
    // forgets slowly, so that it follows a crystal that moves), and what the fit leaves unsure of
    // it is what the line leaks by: twice its standard error. The half of count `x` ended by `t`:
    // a pin, or the quickest wake-up of a window that had none (`ofWindow`).
    void measure(double t, double x, bool ofWindow) {
        // A pin far off the fit is no measure of the period: load that keeps every wake-up late
        // (above), or a count that went wrong (a period away). Wake-ups that stay off it for long
        // are the cards': the fit starts again. That takes pins: a window's quickest wake-up off
        // the fit is load's, which pins do not come under (the line is lifted to it), and load
        // for a few thousand periods would start the fit again on itself.
        if (fitValid_) {
            const double off = t - (fitBase_ + x * period_);
            if (off > kFitAbove * period_ || off < -kFitBelow * period_) {
                if (ofWindow)
                    return;
                if (++outliers_ < kMostOutliers)
                    return;
                const double keep = period_;
                unmeasured();
                setPeriod(keep);
            }
            outliers_ = 0;
        }
        const double y = t - x * nominal_;
        // Forgotten by the cards' time, not by the pins: pins come seldom while the line runs late
        // by little, and a crystal that moved must not wait for them to be forgotten.
        const double forget = std::exp((fittedAt_ - x) * kForgetPerPeriod);
        fittedAt_ = x;
        fitWeight_ = forget * fitWeight_ + 1.0;
        const double share = 1.0 / fitWeight_;
        const double dx = x - fitX_, dy = y - fitY_;
        fitX_ += dx * share;
        fitY_ += dy * share;
        fitXX_ = forget * fitXX_ + dx * (x - fitX_);
        fitXY_ = forget * fitXY_ + dx * (y - fitY_);
        fitYY_ = forget * fitYY_ + dy * (y - fitY_);
        // The slope is taken anew at each pin, once the fit holds enough of them far enough apart.
        if (fitPins_ < kFewestPins)
            ++fitPins_;
        if (fitPins_ < kFewestPins || fitWeight_ < kLeastWeight ||
            fitXX_ < kShortestFit * kShortestFit * fitWeight_ / 12.0)
            return;
        const double slope = fitXY_ / fitXX_;
        if (slope < -kMostOff * nominal_ || slope > kMostOff * nominal_)
            return;
        const double spread = (fitYY_ - slope * fitXY_) / (fitWeight_ - 2.0);
        const double doubt = (spread > 0.0 ? std::sqrt(spread / fitXX_) : 0.0) / nominal_;
        setPeriod(nominal_ + slope);
        setLeak(2.0 * doubt + kLeastLeak);
        fitBase_ = fitY_ - slope * fitX_;
        fitValid_ = true;
        // Lateness that creeps up for thousands of periods lifts the line window after window, as
        // cards turning slower do, and its windows' quickest wake-ups tilt the fit to it: the long
        // fit, which says how far above the cards that leaves the line, is taken from pins.
        if (!ofWindow && fitXX_ >= kLongFit * kLongFit * fitWeight_ / 12.0) {
            longFit_ = true;
            longFitBase_ = fitBase_;
            longFitPeriod_ = period_;
        }
    }

    // A window in which no wake-up put the line down, its quickest wake-up that waited later than
    // the line by more than the window before: the line may be running early (a crystal that
    // moved further than the period was measured, a counter slewed anew), and is lifted by that
    // much, as far as a crystal moves in a window. Wake-ups that come later all at once are load,
    // and lift it once; ones that come later window after window may be either, and lift it as a
    // crystal would.
    void endWindow() {
        // A window whose quickest wake-up that waited came within the spread of quick wake-ups
        // after its edge: the line is no later than that spread, whatever a slow start or a stall
        // left it unsure of. (Under load the quickest come later than that, and say nothing.)
        if (windowQuickest_ < kSpread * period_ && mayBeLate() > kSpread * period_)
            setMayBeLate(kSpread * period_);
        if (windowQuickest_ < 1e300) {
            double up = 0.0;
            if (!windowPinned_ && lastQuickest_ < 1e300 && windowQuickest_ > lastQuickest_) {
                const double most = kMostOff * windowPeriods_ * period_;
                up = windowQuickest_ - lastQuickest_ < most ? windowQuickest_ - lastQuickest_ : most;
                edge_ += up;
                setMayBeLate(mayBeLate() + up);
            }
            lastQuickest_ = windowQuickest_ - up;
            promptBefore_ = windowQuickest_ < kSpread * period_;
            // Lifted: the line may be early (cards slower than measured), and its period is then
            // measured by the window's quickest wake-up, where most wake-ups waited (the quickest of
            // a few, after callbacks of nearly a period, came however late). The count it made is
            // the latest less the line's whole periods since (no pin since: the line only rose, by
            // a window's leak at the most, far less than a quarter of a period). An overrun's open
            // question stays open.
            if (up > 0.0 && fitValid_ && 2 * windowFound_ < windowPeriods_) {
                const double since = edge_ - up - (quickestAt_ - windowQuickest_);
                const double quickestCount = static_cast<double>(count_) - std::floor(since * perTick_ + 0.25);
                const bool lookingCloser = lookCloserAfter_ < 0.0;
                measure(quickestAt_, quickestCount, true);
                if (lookingCloser)
                    lookCloserAfter_ = -1.0;
            }
        }
        windowQuickest_ = 1e300;
        windowPeriods_ = 0;
        windowFound_ = 0;
        windowPinned_ = false;
    }

    // What the first window's end will say, said early where the line's doubt decides a count
    // at `t`: once a few of its wake-ups waited, and the quickest came within the spread of
    // prompt ones after its edge, the line ran no later than that spread then, and since then it
    // can only have risen by its leak. A run request that took most of a period leaves the line
    // that unsure of where the cards started, and no pin narrows it while the line is on the
    // cards; a held signal in the run's first window then came after a wait the length of a
    // stall, counted the latest half that doubt allowed, and pinned the line there: a half
    // ahead, the line early by the rest of a period (traced under Wine at 64 frames). Later on,
    // where load, lifts or a stall left the doubt, the window's end decides (said early it
    // broke 8 searched episodes of a million and mended 4). Whether the first window says so.
    bool narrowByWindow(double t) {
        if (!firstWindowSaysPrompt())
            return false;
        const double late = kSpread * period_ + lateGrowth_ * leak_ * (t - quickestAt_);
        if (mayBeLate() > late)
            setMayBeLate(late);
        return true;
    }

    // The line's first window so far: four of its periods came to wake-ups that waited, the
    // quickest of them within the spread of prompt ones after its edge.
    bool firstWindowSaysPrompt() const {
        return count_ < kWindow && windowPeriods_ >= windowFound_ + kFewWaited && windowQuickest_ < kSpread * period_;
    }

    // The edges of the line within `ticks` of the latest: a wake-up at the very edge is a period
    // on, whatever the rounding.
    uint32_t wholePeriods(double ticks) const {
        const double whole = ticks * perTick_ + kTolerance;
        if (whole < kMostPeriods)
            return whole < 1.0 ? 0u : static_cast<uint32_t>(whole);
        return static_cast<uint32_t>(kMostPeriods);
    }

    void setPeriod(double ticks) {
        period_ = ticks;
        perTick_ = 1.0 / ticks;
        pendingWithin_ = ticks / 16.0 > foundPending_ ? ticks / 16.0 : foundPending_;
        riseLeft_ += kLatestAtAll * ticks - riseRoom_;
        riseRoom_ = kLatestAtAll * ticks;
        stalledAfter_ = 2.0 * ticks;
        lookCloserAfter_ = stalledAfter_;
    }

    // What the line leaks by, and how much later it may then run: half as much again while the
    // period is the nominal one (a leak as large as a crystal's drift), as much again once wake-ups
    // measured it (a leak twice what the measure is unsure of).
    void setLeak(double leak) {
        const double late = mayBeLate();
        leak_ = leak < kMostOff ? leak : kMostOff;
        lateGrowth_ = leak_ >= kMostOff ? 1.5 : 2.0;
        setMayBeLate(late);
    }

    // How far the period may be off the nominal one at all: a quartz within a couple of hundred
    // parts per million, and a counter that the system slews by up to five hundred.
    static constexpr double kMostOff = 2000e-6;
    // What the line rises by at the least once the period is measured, as a fraction of it: a
    // quartz's wander over seconds.
    static constexpr double kLeastLeak = 2e-6;
    // The fit of the period: what it forgets of a quickest wake-up each period after it (most of
    // it in a thousand: a crystal that moved, or a counter slewed anew, must be followed before a
    // stall or a stretch of wake-ups that never waited counts on the period from before), and how
    // many of them, how many still remembered, over how many halves it needs.
    static constexpr double kForgetPerPeriod = 1.0 / 384;
    static constexpr uint32_t kFewestPins = 16;
    static constexpr double kLeastWeight = 4;
    static constexpr double kShortestFit = 128;
    // The span of halves over which the fit's line says how late the line runs.
    static constexpr double kLongFit = 512;
    // Periods in a window, for the lifts; of the line's first window, those that came to wake-ups
    // that waited, for its quickest to say how late the line runs before the window ends.
    static constexpr uint32_t kWindow = 32;
    static constexpr uint32_t kFewWaited = 4;
    // A pin this far above or below the fit's edge (periods) does not go into it; this many in a
    // row and the fit starts again. Above: a twelfth of a period, load a little more than twice
    // the spread of prompt wake-ups; taken in, it tilts the fit towards itself, and the line it
    // lifted looks no later than the fit. In a row: what a crystal that moved or a counter
    // slewed keeps showing, and what load that stopped short of it does not (load of a ninth of
    // a period and more for a thousand periods, then a stall, was counted a half short with an
    // eighth and 64).
    static constexpr double kFitAbove = 1.0 / 12;
    static constexpr double kFitBelow = 1.0 / 4;
    static constexpr uint32_t kMostOutliers = 128;
    // What a pin leaves of the doubt about how late the line runs. A quarter off each: calm
    // wake-ups bring a doubt that load or a stall left back near the spread within some seven
    // pins, where fifteen sixteenths took thirty, and while the doubt is wide a wake-up short of
    // the edge by less than it counts as a period (the searched episodes that handed a half early
    // at some callback fell by a third; half off each pin left more of them ending wrong).
    static constexpr double kPinnedDoubt = 3.0 / 4;
    // How far above the cards the quickest wake-ups put the line.
    static constexpr double kSpread = 1.0 / 16;
    // How far the line may run late at the most: a line a whole period late counts a period short.
    static constexpr double kLatestAtAll = 1.0 / 2;
    // A wake-up this many periods after the one before, its signal found pending, came after a
    // callback that overran.
    static constexpr double kOverrun = 1.5;
    // How many wake-ups in a row that waited, each near the line's next edge, give the half such an
    // overrun may have taken.
    static constexpr uint32_t kNearNextInARow = 3;
    // A wake-up taken for a late signal less than this short of the line's edge (periods) may have
    // been the half's own, and this many wake-ups in a row that wait, each as far short of the
    // next edge, give it back. Further short, it was a late one by all odds, and load of most of
    // a period right after a burst, coming as short, would be taken for the half (searched: from
    // a fourth of a period on, episodes newly worse than counting signals; with three in a row,
    // more ending a half ahead for good).
    static constexpr double kGiveBackShort = 1.0 / 5;
    static constexpr uint32_t kGiveBackInARow = 8;
    // How late the line is taken to run at the most when the first wake-up after a stall is
    // counted; the rest of a period is left to that wake-up's own lateness after its half (twice
    // the spread of prompt ones). Load that rose slowly lifts the line as a crystal would, up to
    // most of a period above the cards: with three quarters, lateness creeping from a sixth to
    // nine tenths of a period over 1,460 periods, then a stall, was counted a half short.
    static constexpr double kLatestAfterQuiet = 7.0 / 8;
    // What the fitted period may be off the cards' beyond what the fit is unsure of, as a
    // fraction of it: a crystal that moved, or a counter slewed anew, since the fit last followed.
    static constexpr double kStallDrift = 100e-6;
    // How late, in periods after the wake-up that counted its half by time, a signal may still
    // come as that half's own: a deferred call in the kernel catching up on a burst, one signal
    // after each of the thread's callbacks, a dozen of them and more after a long hold. (Four
    // gave up the last of a burst let out over four and a half periods, which then counted as a
    // period: a half ahead for good. Signals that merged never come; what they leave owed only
    // takes a wake-up shorter of the edge than the line can be late, which a period is not.)
    static constexpr double kLatestSignal = 16.0;
    // How soon after the thread went to its wait it may come back with a signal found pending,
    // at the least (a wait on a set event, where the system is slow at it).
    static constexpr double kFoundPendingSeconds = 50e-6;
    // A wake-up at the very edge is a period on, whatever the rounding.
    static constexpr double kTolerance = 1.0 / 4096;
    // A host stalled for minutes still comes back in step; more is no count of periods.
    static constexpr double kMostPeriods = 1u << 24;
    // Longer than any period in counter ticks (an hour at a GHz counter).
    static constexpr double kLongestPeriod = 3.6e12;

    double nominal_ = 1.0;
    double period_ = 1.0;
    double perTick_ = 1.0;
    double leak_ = kMostOff;
    double edge_ = 0.0;
    double lastWake_ = 0.0;
    double longestQuiet_ = 1e300;
    double foundPending_ = 0.0;
    // Wake-ups within this of the thread's going to its wait found their signal pending.
    double pendingWithin_ = 0.0;
    double lateGrowth_ = 1.5;
    // How far the line may rise between pins, and how long a thread waits through a stall.
    double riseRoom_ = 0.0;
    double stalledAfter_ = 0.0;
    // What the wait since the thread went to it is held against at a wake-up past an edge: how long
    // a stall takes, or below any wait when the wake-up before came after an overrun near an edge.
    double lookCloserAfter_ = 0.0;
    uint32_t nearNextInARow_ = 0;
    // How short of the line's next edge those wake-ups come, when they look closer after a signal
    // taken for a late one (0 after an overrun: within the line's lateness).
    double givenBackWithin_ = 0.0;
    // How late the line may run at the most behind the cards' time, as of when it was last put
    // down or told, and how far it had risen since the latest pin by then; how much further it
    // may rise before a wake-up puts it down again.
    double lateBase_ = 0.0;
    double risenBefore_ = 0.0;
    double riseLeft_ = 0.0;
    // The fit through the quickest wake-ups (their count, and their time less the nominal line's):
    // its weight, means and co-moments.
    double fitWeight_ = 0.0, fitX_ = 0.0, fitY_ = 0.0, fitXX_ = 0.0, fitXY_ = 0.0, fitYY_ = 0.0;
    // The pins in the fit since it began, up to the fewest it needs.
    uint32_t fitPins_ = 0;
    // The count of the latest quickest wake-up in the fit.
    double fittedAt_ = 0.0;
    uint64_t count_ = 0;
    double windowQuickest_ = 1e300;
    // When the window's quickest wake-up that waited came.
    double quickestAt_ = 0.0;
    double lastQuickest_ = 1e300;
    // Whether the window before's quickest wake-up that waited came within the spread of its edge.
    bool promptBefore_ = false;
    uint32_t windowPeriods_ = 0;
    // Wake-ups in the window past an edge that found their signal pending (the rest of its
    // periods, but for merged ones, are wake-ups that waited).
    uint32_t windowFound_ = 0;
    bool windowPinned_ = false;
    // The fit's edge of count 0 (its edge of count k is fitBase_ + k * period_), whether it has
    // one, and the pins in a row that were off it.
    double fitBase_ = 0.0;
    bool fitValid_ = false;
    // The latest fit over a long span since the line began, or the period changed.
    bool longFit_ = false;
    double longFitBase_ = 0.0, longFitPeriod_ = 0.0;
    uint32_t outliers_ = 0;
    // Halves counted by time whose own signals have not come (they may never: merged ones), and
    // until when their signals may still come.
    uint32_t owed_ = 0;
    // Whether, since signals were last owed anew, a wake-up found pending short of the edge was
    // counted as a period while some were.
    bool tookShortWhileOwed_ = false;
    double owedUntil_ = 0.0;
    bool anchored_ = false;
    bool known_ = false;
    bool startedAgain_ = false;
};
