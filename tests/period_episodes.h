// Episodes for the period clock, composed from primitives: the cards (a crystal off our counter,
// a rate they change, a machine that sleeps), the kernel's delivery of their signals (late,
// held and caught up in a burst, withheld in a stall) and the period thread (its wake-up
// latency, its callbacks' lengths, overruns), each episode ending in a calm tail. The model runs
// the thread as a real one does: it reads the counter before it goes to its wait and after the
// wait returns, the auto-reset event is reset when the wait is satisfied, and every signal set
// while it is still set merges. Every wake-up is judged against the halves the cards had
// completed when the thread read the counter, beside a thread that counts one period a signal.
//
// A seeded generator composes the episodes (`random`), a search tool runs a million of them
// (bench/period_search.cpp), and the unit suite replays fixed seeds and every counterexample
// found, minimized, as rows (`tests/period_episode_rows.h`).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "period_clock.h"

namespace episodes {

enum class Kind : uint8_t {
    Calm,            // a: how late the quickest-to-latest wake-up comes (periods)
    Load,            // wake-ups a to b periods late
    Creep,           // lateness going from a to b across the segment
    Overrun,         // one callback that ends a periods (whole) plus b ticks after a half
    NearWhole,       // callbacks of 1 + a periods
    LateBurst,       // the kernel holds its signals for a periods, then sends them b periods apart
    LateSignals,     // each signal late by up to a periods, one in ten
    Stall,           // no signal for a seconds; the cards play on
    Sleep,           // the machine sleeps a seconds: the cards stop, the counter goes on
    RateChange,      // the cards take the rate a by themselves
    DriftChange,     // the cards' crystal goes to a parts per million off our counter
};

inline const char* kindName(Kind k) {
    static const char* const names[] = {"Calm",   "Load",  "Creep", "Overrun",    "NearWhole",  "LateBurst",
                                        "LateSignals", "Stall", "Sleep", "RateChange", "DriftChange"};
    return names[static_cast<int>(k)];
}

struct Segment {
    Kind kind;
    uint32_t wakes;  // how many wake-ups it shapes; the one-shot kinds act at their start
    double a = 0.0;
    double b = 0.0;
};

struct Episode {
    std::string name;
    double frames = 256;
    double rate = 48000;
    double ticksPerSecond = 1e7;
    double ppm = 0;           // the cards' crystal against our counter
    double readLate = 0;      // periods between the first run request and the counter read after it
    double tail = 0.05;       // how late the calm tail's wake-ups come at the most (periods)
    uint64_t seed = 1;        // for the draws within the segments
    std::vector<Segment> segments;
    // Periods between the counter read before the first run request and the cards' start: a
    // request the system took long over (under emulation, more than a period), the start
    // anywhere within it.
    double readEarly = 0;
};

constexpr uint32_t kCalmTail = 300;   // every episode ends so; its last 256 wake-ups must be right
constexpr uint32_t kJudgedTail = 256;
constexpr double kLongestQuietSeconds = PeriodClock::kLongestQuietSeconds;

struct Tally {
    uint64_t callbacks = 0;
    uint64_t wrong = 0;        // the count is not the halves the cards completed
    uint64_t ahead = 0;        // a half they had not completed yet
    uint64_t corrections = 0;  // wake-ups that counted more than one period
    uint64_t wrongAtEnd = 0;   // wrong in the judged calm tail

    void add(uint64_t counted, uint64_t completed, uint32_t periods, bool inTail) {
        ++callbacks;
        const bool off = counted != completed;
        wrong += off;
        ahead += counted > completed;
        corrections += periods > 1;
        wrongAtEnd += inTail && off;
    }
};

struct Outcome {
    Tally clock;
    Tally signals;
    bool lost = false;  // the thread fell a period behind the cards at some wake-up
    uint64_t wakes = 0;

    bool endsWrong() const { return clock.wrongAtEnd > 0; }
    bool worseThanSignals() const { return clock.wrong > signals.wrong; }
    bool correctedForNothing() const { return !lost && clock.corrections > 0; }
    bool failed() const { return endsWrong() || worseThanSignals() || correctedForNothing(); }
};

// One run of the cards, the kernel and the thread through an episode.
class World {
public:
    // `trace`, where given, gets a line a wake-up.
    explicit World(const Episode& e, FILE* trace = nullptr)
        : e_(e), trace_(trace), random_(e.seed), nominal_(e.frames / e.rate * e.ticksPerSecond), rate_(e.rate) {
        ppmNow_ = e.ppm;
        cardPeriod_ = nominal_ * (1.0 + e.ppm * 1e-6);
        nextPeriod_ = cardPeriod_;
        // The host thread asks the first card to run at `start`; the counter read after it comes
        // a moment or (preempted) up to most of a period later.
        const double start = 1e9;
        const double before =
            start - (e.readEarly > 0.0 ? e.readEarly * nominal_ : unit() * 5e-6 * e.ticksPerSecond);
        nextHalf_ = start + cardPeriod_;
        now_ = start + std::max(e.readLate * nominal_, 1e-6 * e.ticksPerSecond);
        clock_.start(nominal_, whole(now_), now_ - before, e.ticksPerSecond);
        // The thread goes to its wait before the run requests (the start wakes it to take the
        // watch), so a slow request finds it waiting from before.
        parked_ = e.readEarly > 0.0 ? before : now_;
        lastReset_ = now_;
        knownRate_ = e.rate;
    }

    Outcome run() {
        Outcome out;
        uint64_t counted = 0, signalled = 0;
        bool called = true;
        std::vector<Segment> plan = e_.segments;
        plan.push_back({Kind::Calm, kCalmTail, e_.tail, 0});
        uint64_t total = 0;
        for (const Segment& s : plan)
            total += s.wakes;
        uint64_t n = 0;
        for (const Segment& s : plan) {
            begin(s);
            for (uint32_t k = 0; k < s.wakes; ++k, ++n) {
                const Step step = stepOf(s, k);
                const double t = wake(step.latency);
                // The driver reads the cards' rate at every wake-up before it counts.
                if (rate_ != knownRate_) {
                    knownRate_ = rate_;
                    clock_.changePeriod(e_.frames / rate_ * e_.ticksPerSecond);
                }
                const uint32_t periods = clock_.periodsAt(whole(t), whole(parked_));
                // Nothing is made up after the machine slept: the first wake-up after it stands for
                // one half past the wake-up before, however many the cards completed meanwhile.
                if (slept_ && t >= resumedAt_) {
                    forgiven_ = int64_t(completed_) - int64_t(lastTruth_) - 1;
                    slept_ = false;
                    completedBefore_ = completed_;
                }
                const uint64_t completed = uint64_t(int64_t(completed_) - forgiven_);
                lastTruth_ = completed;
                const bool inTail = n + kJudgedTail >= total;
                lost_ = lost_ || completed_ > completedBefore_ + 1;
                completedBefore_ = completed_;
                ++signalled;
                out.signals.add(signalled, completed, 1, inTail);
                called = periods > 0;
                if (called) {
                    counted += periods;
                    out.clock.add(counted, completed, periods, inTail);
                }
                if (trace_)
                    std::fprintf(trace_, "%6llu %-11s t %.1f parked %.1f (%.3f) periods %u counted %llu completed %llu signals %llu lb %.3f line-cards %.3f ppm %.0f\n",
                                 (unsigned long long)n, kindName(s.kind), t, parked_, (t - parked_) / nominal_, periods,
                                 (unsigned long long)counted, (unsigned long long)completed, (unsigned long long)signalled,
                                 clock_.mayRunLate() / nominal_,
                                 (clock_.edge() - (nextHalf_ - cardPeriod_) + double(completed) * cardPeriod_ -
                                  double(counted) * cardPeriod_) / nominal_,
                                 (clock_.period() / nominal_ - 1.0) * 1e6);
                double busy = called ? step.busy * nominal_ : 1e-6 * e_.ticksPerSecond;
                if (called && s.kind == Kind::Overrun && k == 0)
                    busy = overrunBusy(s, t);
                parked_ = t + busy;
            }
        }
        out.lost = lost_;
        out.wakes = n;
        return out;
    }

private:
    struct Step {
        double latency;  // periods after its signal that the thread reads the counter
        double busy;     // periods the callback keeps the thread
    };

    static int64_t whole(double t) { return static_cast<int64_t>(std::llround(t)); }
    double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }
    double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }

    Step calm() { return {uniform(0.0, calmLateness_), uniform(0.05, 0.5)}; }

    Step stepOf(const Segment& s, uint32_t k) {
        switch (s.kind) {
        case Kind::Load:
            return {uniform(s.a, s.b), uniform(0.0, 0.1)};
        case Kind::Creep:
            return {s.a + (s.b - s.a) * (s.wakes > 1 ? double(k) / double(s.wakes - 1) : 0.0), 0.05};
        case Kind::NearWhole:
            return {uniform(0.0, 0.05), 1.0 + s.a};
        case Kind::Calm:
            if (s.a > 0.0)
                return {uniform(0.0, s.a), uniform(0.05, 0.5)};
            return calm();
        default:
            return calm();
        }
    }

    // The things that happen at a segment's start, at the time the thread last read the counter.
    void begin(const Segment& s) {
        const double t = now_;
        switch (s.kind) {
        case Kind::Calm:
            if (s.a > 0.0)
                calmLateness_ = s.a;
            break;
        case Kind::LateBurst:
            heldUntil_ = t + s.a * nominal_;
            burstSpacing_ = std::max(1.0, s.b * nominal_);
            break;
        case Kind::LateSignals:
            signalLateness_ = s.a;
            break;
        case Kind::Stall:
            stallUntil_ = t + s.a * e_.ticksPerSecond;
            break;
        case Kind::Sleep: {
            const double at = t + unit() * 0.5 * nominal_;
            const double gap = s.a * e_.ticksPerSecond;
            sleep(at, gap);
            if (at < parked_)
                parked_ += gap;  // asleep in the callback: it ends after the resume
            break;
        }
        case Kind::RateChange:
            rate_ = s.a;
            nominal_ = e_.frames / rate_ * e_.ticksPerSecond;
            nextPeriod_ = nominal_ * (1.0 + ppmNow_ * 1e-6);
            break;
        case Kind::DriftChange:
            ppmNow_ = s.a;
            nextPeriod_ = e_.frames / rate_ * e_.ticksPerSecond * (1.0 + ppmNow_ * 1e-6);
            break;
        default:
            break;
        }
        if (s.kind != Kind::LateSignals)
            signalLateness_ = 0.0;
    }

    // The machine sleeps: the cards stop with it (the half under way is lost), the counter goes
    // on, and they start on a grid of their own after it.
    void sleep(double at, double gap) {
        advanceCards(at);
        slept_ = true;
        resumedAt_ = at + gap;
        nextHalf_ = at + gap + unit() * cardPeriod_ + cardPeriod_;
        // What the kernel had not delivered by then is gone with it.
        while (!deliveries_.empty() && deliveries_.back() > at)
            deliveries_.pop_back();
        lastDelivery_ = std::min(lastDelivery_, at);
        lost_ = true;
    }

    // A callback that ends `a` whole periods (at least one) after the half completed last at
    // its wake-up, plus `b` ticks: the overrun's own wake-up lands on or beside a half's end.
    double overrunBusy(const Segment& s, double t) {
        advanceCards(t);
        const double last = nextHalf_ - cardPeriod_;
        const double end = last + std::max(1.0, std::floor(s.a)) * cardPeriod_ + s.b;
        return std::max(1.0, end - t);
    }

    // Completes the halves due by `t`, with the signals the kernel sends for them.
    void advanceCards(double t) {
        while (nextHalf_ <= t) {
            const double at = nextHalf_;
            ++completed_;
            cardPeriod_ = nextPeriod_;
            nextHalf_ += cardPeriod_;
            if (at < stallUntil_) {
                lost_ = true;
                continue;
            }
            double d = at + 1e-6 * e_.ticksPerSecond * unit();
            if (signalLateness_ > 0.0 && unit() < 0.1)
                d += unit() * signalLateness_ * nominal_;
            if (at < heldUntil_)
                d = heldUntil_;
            // After the kernel's latest delivery, also one the thread has taken already: a burst
            // of held signals goes out spaced however soon the thread woke on its first.
            d = std::max(d, lastDelivery_ + (at < heldUntil_ ? burstSpacing_ : 1.0));
            deliveries_.push_back(d);
            lastDelivery_ = d;
        }
    }

    // The thread, parked at `parked_`, waits; answers when it reads the counter after the wait.
    double wake(double latency) {
        // Every delivery up to the park is known once the halves due by then are completed.
        advanceCards(parked_);
        // Deliveries at or before the last reset were taken by that wait.
        while (!deliveries_.empty() && deliveries_.front() <= lastReset_)
            deliveries_.pop_front();
        if (!deliveries_.empty() && deliveries_.front() <= parked_) {
            // Set while the thread was busy: the wait returns at once.
            size_t merged = 0;
            while (!deliveries_.empty() && deliveries_.front() <= parked_) {
                deliveries_.pop_front();
                ++merged;
            }
            lost_ = lost_ || merged > 1;
            lastReset_ = parked_;
            now_ = parked_ + uniform(1e-6, 2e-5) * e_.ticksPerSecond;
        } else {
            while (deliveries_.empty())
                advanceCards(nextHalf_);
            const double d = deliveries_.front();
            deliveries_.pop_front();
            lastReset_ = d;
            now_ = d + latency * nominal_;
        }
        advanceCards(now_);
        return now_;
    }

    const Episode& e_;
    FILE* trace_;
    std::mt19937_64 random_;
    PeriodClock clock_;
    double nominal_;
    double rate_;
    double knownRate_;
    double ppmNow_ = 0.0;
    double cardPeriod_;
    double nextPeriod_;
    double nextHalf_;
    uint64_t completed_ = 0;
    uint64_t completedBefore_ = 0;
    bool slept_ = false;             // the machine slept, and no wake-up came after it yet
    double resumedAt_ = 0.0;
    uint64_t lastTruth_ = 0;         // the halves the wake-up before stood for
    int64_t forgiven_ = 0;           // halves the cards completed that nothing counts
    std::deque<double> deliveries_;
    double lastDelivery_ = -1e300;
    double heldUntil_ = 0.0;
    double burstSpacing_ = 1.0;
    double stallUntil_ = 0.0;
    double signalLateness_ = 0.0;
    double calmLateness_ = 0.05;
    double now_;
    double parked_;
    double lastReset_;
    bool lost_ = false;
};

inline Outcome run(const Episode& e) { return World(e).run(); }

// Some sequences leave the count unknowable, to any clock, and the episodes leave them out:
// - A stall of many periods, or callbacks of nearly a whole period or load that leave no quick
//   wake-up, rest on the line's measure of the cards' period: before it has one, such a stretch of
//   n periods on cards d off the counter leaves n * d periods unknown. So each comes 1,000
//   wake-ups or more after the cards' time last began (the start, a rate they took, a crystal
//   that moved, a sleep).
// - Right after the cards' time began, the line knows where they started only to within how late
//   the counter was read, or how late the first wake-up came: a second unknown then (signals held
//   back, an overrun) cannot be told from the first. So the first 32 wake-ups after a rate the
//   cards took, a crystal that moved or a sleep are calm, and the first 8 of a run: a few calm
//   wake-ups that waited tell the line where the cards started (a slow run request leaves it
//   unsure by the whole request), and under Wine signals come held in a run's first periods.
inline bool needsMeasuredPeriod(const Segment& s) {
    switch (s.kind) {
    case Kind::Stall:
    case Kind::NearWhole:
        return true;
    case Kind::Load:
    case Kind::Creep:
        return s.a > 0.25 || s.b > 0.25;
    default:
        return false;
    }
}

inline bool beginsAnew(const Segment& s) {
    return s.kind == Kind::RateChange || s.kind == Kind::DriftChange || s.kind == Kind::Sleep;
}

inline void settle(Episode& e) {
    constexpr uint32_t kMeasured = 1000, kFound = 32, kFoundAtStart = 8;
    uint64_t settled = 0;
    bool atStart = true;
    for (size_t i = 0; i < e.segments.size(); ++i) {
        const Segment s = e.segments[i];
        atStart = atStart && !beginsAnew(s);
        const uint32_t needed =
            needsMeasuredPeriod(s) ? kMeasured : s.kind == Kind::Calm ? 0 : atStart ? kFoundAtStart : kFound;
        if (settled < needed) {
            e.segments.insert(e.segments.begin() + long(i), {Kind::Calm, uint32_t(needed - settled), 0.05});
            settled = needed;
            continue;
        }
        settled = beginsAnew(s) ? 0 : needsMeasuredPeriod(s) || s.kind != Kind::Calm ? settled : settled + s.wakes;
    }
}

// An episode drawn from `seed`: up to five segments of any kind, any figures within what a
// machine and a card do, and the calm tail.
inline Episode random(uint64_t seed) {
    std::mt19937_64 r(seed * 0x9E3779B97F4A7C15ull + 1);
    auto unit = [&] { return std::uniform_real_distribution<double>(0.0, 1.0)(r); };
    auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * unit(); };
    auto pick = [&](int n) { return static_cast<int>(r() % uint64_t(n)); };
    auto length = [&](double most) { return static_cast<uint32_t>(std::exp(uniform(0.0, std::log(most)))); };
    static const double kFrames[] = {32, 64, 128, 256, 512, 1024};
    static const double kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
    static const double kCounters[] = {1e7, 1e9, 3.579545e6};
    Episode e;
    e.seed = seed;
    e.frames = kFrames[pick(6)];
    e.rate = kRates[pick(6)];
    e.ticksPerSecond = kCounters[pick(3)];
    e.ppm = unit() < 0.3 ? 0.0 : uniform(-1000.0, 1000.0);
    e.readLate = unit() < 0.3 ? uniform(0.0, 0.9) : 0.0;
    e.tail = uniform(0.005, 0.25);
    const double period = e.frames / e.rate;
    const int segments = 1 + pick(5);
    for (int i = 0; i < segments; ++i) {
        Segment s{Kind(pick(11)), 1};
        switch (s.kind) {
        case Kind::Calm:
            s.wakes = length(3000);
            s.a = uniform(0.005, 0.25);
            break;
        case Kind::Load:
            s.wakes = length(8000);
            s.a = uniform(0.0, 0.9);
            s.b = uniform(s.a, 0.97);
            break;
        case Kind::Creep:
            s.wakes = length(4000);
            s.a = uniform(0.0, 0.95);
            s.b = uniform(0.0, 0.95);
            break;
        case Kind::Overrun:
            s.a = 1 + pick(10);
            s.b = unit() < 0.5 ? (unit() < 0.5 ? -1.0 : 1.0) : uniform(-0.4, 0.4) * period * e.ticksPerSecond;
            break;
        case Kind::NearWhole:
            s.wakes = length(4000);
            s.a = unit() < 0.5 ? uniform(-0.002, 0.002) : uniform(-0.05, 0.05);
            break;
        case Kind::LateBurst:
            s.wakes = length(50);
            s.a = uniform(0.3, 10.0);
            s.b = unit() < 0.5 ? 1e-6 : uniform(0.0, 0.3);
            break;
        case Kind::LateSignals:
            s.wakes = length(3000);
            s.a = uniform(0.0, 0.8);
            break;
        case Kind::Stall:
            s.wakes = length(50);
            // Short of the longest quiet, so that the cards' periods in it are made up.
            s.a = uniform(0.02, 0.8 * kLongestQuietSeconds);
            break;
        case Kind::Sleep:
            s.wakes = length(50);
            s.a = uniform(1.5, 30.0);
            break;
        case Kind::RateChange:
            s.wakes = length(50);
            s.a = kRates[pick(6)];
            break;
        case Kind::DriftChange:
            // The counter slewed anew: by up to 500 ppm at once, never beyond 1,000 in all.
            s.wakes = length(50);
            s.a = std::max(-1000.0, std::min(1000.0, e.ppm + uniform(-500.0, 500.0)));
            break;
        }
        e.segments.push_back(s);
    }
    if (unit() < 0.15) {
        const double spread = uniform(0.3, 1.3), at = unit();
        e.readEarly = spread * at;
        e.readLate = spread * (1.0 - at);
    }
    settle(e);
    return e;
}

// The smallest episode that still fails the way `e` does: segments dropped, shortened and
// simplified one at a time while it keeps failing.
inline Episode minimize(Episode e) {
    // Smaller: fewer wake-ups in all, or as many in fewer segments.
    auto size = [](const Episode& x) {
        uint64_t wakes = 0;
        for (const Segment& s : x.segments)
            wakes += s.wakes;
        return wakes * 16 + x.segments.size();
    };
    auto fails = [&](Episode& x) {
        settle(x);
        return size(x) < size(e) && run(x).failed();
    };
    for (bool progress = true; progress;) {
        progress = false;
        for (size_t i = 0; i < e.segments.size(); ++i) {
            Episode x = e;
            x.segments.erase(x.segments.begin() + long(i));
            if (fails(x)) {
                e = x;
                progress = true;
                break;
            }
            x = e;
            if (x.segments[i].wakes > 1) {
                x.segments[i].wakes /= 2;
                if (fails(x)) {
                    e = x;
                    progress = true;
                    break;
                }
            }
        }
        for (auto simpler : {+[](Episode& x) { x.ppm = 0; }, +[](Episode& x) { x.readLate = 0; },
                             +[](Episode& x) { x.tail = 0.05; }, +[](Episode& x) { x.readEarly = 0; }}) {
            Episode x = e;
            simpler(x);
            if ((x.ppm != e.ppm || x.readLate != e.readLate || x.tail != e.tail || x.readEarly != e.readEarly) &&
                run(x).failed()) {
                e = x;
                progress = true;
            }
        }
    }
    return e;
}

// The episode as a row of tests/period_episode_rows.h.
inline std::string row(const Episode& e) {
    char head[256];
    std::snprintf(head, sizeof head, "{\"%s\", %g, %g, %g, %.9g, %.9g, %.9g, %llu, {", e.name.c_str(), e.frames,
                  e.rate, e.ticksPerSecond, e.ppm, e.readLate, e.tail, (unsigned long long)e.seed);
    std::string s = head;
    for (size_t i = 0; i < e.segments.size(); ++i) {
        const Segment& g = e.segments[i];
        char seg[160];
        std::snprintf(seg, sizeof seg, "%s{Kind::%s, %u, %.9g, %.9g}", i ? ", " : "", kindName(g.kind), g.wakes, g.a,
                      g.b);
        s += seg;
    }
    if (e.readEarly > 0.0) {
        char early[48];
        std::snprintf(early, sizeof early, "}, %.9g},", e.readEarly);
        return s + early;
    }
    return s + "}},";
}

}  // namespace episodes
