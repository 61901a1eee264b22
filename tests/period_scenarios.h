// Streams as the period thread lives them: the cards complete a half a period apart by their
// own crystal from a period after the run request; the thread, back at its wait, wakes some
// time after the next signal, or at once when a signal came while it was busy; signals that
// come while the event is still set merge. Each row of the table shapes the wake-ups and the
// callbacks' lengths. The same run feeds the period clock alone (a model that runs an hour of
// card time in a second) and the driver itself with hand-driven time.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace scenarios {

// How one callback goes, in periods: how late its wake-up comes after its signal when the
// thread was waiting, and how long the host keeps the thread.
struct Step {
    double latency;
    double busy;
};

struct Scenario {
    std::string name;
    double frames;
    double rate;
    double drift;       // the cards' period is the nominal one times (1 + drift)
    uint64_t callbacks;  // how many wake-ups the row runs (a calm tail of 300 follows)
    std::function<Step(uint64_t n, std::mt19937_64& random)> step;
    // Largest wrong count allowed to the clock: the callbacks of the transients that no clock
    // can tell (an overrun's own wake-up on the very edge of a half).
    uint64_t allowedWrong = 0;
    bool loses = false;  // whether signals are merged at all
    // Periods between the cards' start and the counter read that the driver takes for it (the
    // host thread preempted between the run request and the read).
    double readLate = 0;
};

// One wake-up of the thread: the halves the cards complete before it, and when it comes.
struct Wake {
    // Counter ticks, whole as a counter reads them (and so compared exactly on every build).
    std::vector<int64_t> completions;  // the halves completed since the wake before
    int64_t at = 0;                     // the wake-up
    bool waited = true;                 // the thread waited for the signal (not pending already)
    int64_t parkedAt = 0;               // when the thread went back to its wait
    uint64_t completed;                 // halves the cards completed by then
};

// Walks a scenario wake-up by wake-up. `tick` is the counter ticks of a nominal period.
class Run {
public:
    // `ranAt` is the counter as the driver reads it after the run request; the cards started
    // the row's `readLate` periods before it.
    Run(const Scenario& s, double tick, double ranAt, uint32_t seed)
        : s_(s), nominal_(tick), period_(tick * (1.0 + s.drift)), ranAt_(ticks(ranAt - s.readLate * tick)),
          random_(seed) {
        parked_ = ticks(ranAt);
    }

    bool done() const { return n_ >= s_.callbacks + kCalmTail; }

    // The next wake-up; `called` tells whether the one before ended in a callback (a wake-up
    // the driver takes without a period keeps the thread for no time).
    Wake next(bool called) {
        if (n_ > 0)
            parked_ = lastAt_ + (called ? ticks(stepOf(n_ - 1).busy * nominal_) : 0);
        Wake w;
        w.parkedAt = parked_;
        const int64_t signal = completion(consumed_);
        if (signal <= parked_) {
            w.at = parked_;  // it came while the thread was busy: the wait returns at once
            w.waited = false;
        } else {
            w.at = signal + ticks(stepOf(n_).latency * nominal_);
        }
        while (completion(completedUpTo_) <= w.at) {
            w.completions.push_back(completion(completedUpTo_));
            ++completedUpTo_;
        }
        consumed_ = completedUpTo_;
        w.completed = completedUpTo_;
        lastAt_ = w.at;
        ++n_;
        return w;
    }

    // The counter time at which the cards complete half k (k from 0).
    int64_t completion(uint64_t k) const { return ranAt_ + ticks(double(k + 1) * period_); }
    static int64_t ticks(double t) { return static_cast<int64_t>(std::llround(t)); }
    uint64_t index() const { return n_; }
    static constexpr uint64_t kCalmTail = 300;

private:
    Step stepOf(uint64_t n) {
        if (n != cachedN_) {
            cachedN_ = n;
            cached_ = n < s_.callbacks ? s_.step(n, random_) : Step{0.02, 0.3};
        }
        return cached_;
    }

    const Scenario& s_;
    double nominal_;
    double period_;
    int64_t ranAt_;
    std::mt19937_64 random_;
    int64_t parked_;
    int64_t lastAt_ = 0;
    uint64_t consumed_ = 0;
    uint64_t completedUpTo_ = 0;
    uint64_t n_ = 0;
    uint64_t cachedN_ = UINT64_MAX;
    Step cached_{0, 0};
};

// What a row showed: for each callback, the half and position handed against the halves the
// cards had completed when it came.
struct Tally {
    uint64_t callbacks = 0;
    uint64_t wrongHalves = 0;     // the half handed is not the one completed last
    uint64_t wrongPositions = 0;  // the count is not the cards' (a position off by whole halves)
    uint64_t ahead = 0;           // a half the cards had not completed yet
    uint64_t corrections = 0;     // callbacks that made periods up
    uint64_t wrongAtEnd = 0;      // wrong in the calm tail's last 256 callbacks
    uint64_t wrongWaited = 0;     // wrong at a wake-up that waited for its signal

    void add(uint64_t counted, uint64_t completed, uint32_t periods, bool inTail, bool waited) {
        ++callbacks;
        const bool wrongCount = counted != completed;
        wrongWaited += waited && wrongCount;
        wrongPositions += wrongCount;
        wrongHalves += ((counted ^ completed) & 1) != 0;
        ahead += counted > completed;
        corrections += periods > 1;
        wrongAtEnd += inTail && wrongCount;
    }
};

inline double uniform(std::mt19937_64& r, double lo, double hi) {
    return lo + (hi - lo) * std::uniform_real_distribution<double>(0.0, 1.0)(r);
}

inline Step calm(std::mt19937_64& r) { return {uniform(r, 0.01, 0.05), uniform(r, 0.1, 0.5)}; }

// The rows: the transients a machine goes through, each followed by a calm tail.
inline std::vector<Scenario> table(bool hourLong) {
    std::vector<Scenario> rows;
    rows.push_back({"calm, 64 frames at 48 kHz", 64, 48000, 0, 20000, [](uint64_t, std::mt19937_64& r) { return calm(r); }});
    rows.push_back({"uniformly loaded (0 to 0.9 of a period late)", 64, 48000, 0, 20000,
                    [](uint64_t, std::mt19937_64& r) { return Step{uniform(r, 0.0, 0.9), uniform(r, 0.0, 0.08)}; }});
    rows.push_back({"a step in load: 31 wake-ups 0.8 late", 64, 48000, 0, 1000, [](uint64_t n, std::mt19937_64& r) {
                        return n >= 500 && n < 531 ? Step{uniform(r, 0.78, 0.82), 0.1} : calm(r);
                    }});
    rows.push_back({"a long step: 3,000 wake-ups 0.8 late", 64, 48000, 0, 4000, [](uint64_t n, std::mt19937_64& r) {
                        return n >= 500 && n < 3500 ? Step{uniform(r, 0.78, 0.82), 0.1} : calm(r);
                    }});
    rows.push_back({"lateness creeping 0.02 to 0.9 over 2,000 periods", 64, 48000, 0, 2600,
                    [](uint64_t n, std::mt19937_64& r) {
                        if (n < 300 || n >= 2300)
                            return calm(r);
                        return Step{0.02 + 0.88 * double(n - 300) / 2000.0, 0.05};
                    }});
    for (int k : {1, 2, 3, 10}) {
        Scenario s{"an overrun of " + std::to_string(k) + " period(s)", 64, 48000, 0, 1000,
                   [k](uint64_t n, std::mt19937_64& r) { return n == 400 ? Step{0.02, k + 0.5} : calm(r); }};
        s.loses = k > 1;
        rows.push_back(s);
    }
    {
        Scenario s{"an overrun of 3.4 periods, then 500 wake-ups 0.5-0.9 late", 64, 48000, 0, 1500,
                   [](uint64_t n, std::mt19937_64& r) {
                       if (n == 400)
                           return Step{0.02, 3.4};
                       if (n > 400 && n <= 900)
                           return Step{uniform(r, 0.5, 0.9), 0.05};
                       return calm(r);
                   }};
        s.loses = true;
        rows.push_back(s);
    }
    {
        Scenario s{"callbacks 1.001 of a period long for 20,000 periods", 64, 48000, 0, 20300,
                   [](uint64_t n, std::mt19937_64& r) { return n >= 300 && n < 20300 ? Step{0.02, 1.001} : calm(r); }};
        s.loses = true;
        // Every 1,000 periods a signal merges, and the wake-ups after it come a thousandth of a
        // period later each time after the half's end, all found pending: none of them says where
        // the cards' halves end. The line's period was measured over the 300 calm periods before,
        // to within some tens of parts per million, and the line rises by twice what the fit is
        // unsure of so that it never runs early: over the 1,000 periods between merges it runs a
        // few hundredths of a period late, and a wake-up within that of a half's end is counted a
        // half short: some twenty a merge with this row's draws (408 in all). Other draws measure
        // the period less well and get more (a few hundred to a few thousand), still a fraction of
        // what counting signals gets wrong.
        s.allowedWrong = 450;
        rows.push_back(s);
    }
    {
        // The overrun's callback ends a few microseconds after a half completes, and the wait
        // returns at once: the clock has no quicker wake-up to tell the half by.
        Scenario s{"an overrun ending 3 us after a half", 64, 48000, 0, 1000, [](uint64_t n, std::mt19937_64& r) {
                       const double us3 = 3e-6 * 48000.0 / 64.0;
                       return n == 400 ? Step{0.0, 2.0 + us3} : n < 400 ? Step{0.0, 0.3} : calm(r);
                   }};
        s.loses = true;
        rows.push_back(s);
    }
    rows.push_back({"the first wake-up 1.3 periods after the first half", 64, 48000, 0, 1000,
                    [](uint64_t n, std::mt19937_64& r) { return n == 0 ? Step{1.3, 0.1} : calm(r); }, 0, true});
    {
        Scenario s{"32 frames at 192 kHz, a realistic mix", 32, 192000, 20e-6, 200000, [](uint64_t, std::mt19937_64& r) {
                       const double x = uniform(r, 0, 1);
                       if (x < 0.001)
                           return Step{0.02, uniform(r, 1.0, 3.0)};
                       if (x < 0.02)
                           return Step{uniform(r, 0.3, 0.9), 0.1};
                       return Step{uniform(r, 0.02, 0.15), uniform(r, 0.1, 0.4)};
                   }};
        s.loses = true;
        // An overrun's own wake-up that lands within a hair of a half's end cannot be told.
        s.allowedWrong = 40;
        rows.push_back(s);
    }
    {
        Scenario s{"the counter read 0.9 of a period after the cards started", 64, 48000, 0, 1000,
                   [](uint64_t, std::mt19937_64& r) { return calm(r); }};
        s.readLate = 0.9;
        rows.push_back(s);
    }
    rows.push_back({"6,750 wake-ups 0.5-0.9 late, then calm, 256 frames", 256, 48000, 0, 7050,
                    [](uint64_t n, std::mt19937_64& r) {
                        return n >= 300 ? Step{uniform(r, 0.5, 0.9), 0.05} : calm(r);
                    }});
    rows.push_back({"wake-ups uniformly 0 to 0.95 of a period late", 64, 48000, 0, 20000,
                    [](uint64_t, std::mt19937_64& r) { return Step{uniform(r, 0.0, 0.95), uniform(r, 0.0, 0.04)}; }});
    for (double ppm : {-500.0, 1000.0, -1000.0}) {
        rows.push_back({"cards " + std::string(ppm > 0 ? "+" : "") + std::to_string(int(ppm)) +
                            " ppm against the counter, calm",
                        64, 48000, ppm * 1e-6, 20000, [](uint64_t, std::mt19937_64& r) { return calm(r); }});
    }
    const uint64_t hour = hourLong ? 2700000 : 270000;
    for (double ppm : {100.0, -100.0, 200.0, -200.0}) {
        Scenario s{(hourLong ? "an hour" : "six minutes") + std::string(" of cards ") + (ppm > 0 ? "+" : "") +
                       std::to_string(int(ppm)) + " ppm, an overrun every 10,000 periods",
                   64, 48000, ppm * 1e-6, hour, [](uint64_t n, std::mt19937_64& r) {
                       return n % 10000 == 9999 ? Step{0.02, uniform(r, 1.5, 3.5)} : calm(r);
                   }};
        s.loses = true;
        // At most the overruns' own wake-ups: one that finds its signal pending within the
        // drift of a window (a seventy-fifth of a period at 200 ppm) of a half's end may be
        // counted on the wrong side of it.
        s.allowedWrong = hour / 10000;
        rows.push_back(s);
    }
    return rows;
}

}  // namespace scenarios
