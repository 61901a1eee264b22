// Streaming in real time for a long while on many cards with every channel active: how many
// periods the cards signalled that never became a buffer switch (the period thread was so
// late that two signals met in one wake-up), how late the buffer switches came, and what the
// streaming cost in processor time per period.
//
//   plv3_rt_soak [--cards 8] [--frames 64] [--rate 48000] [--seconds 600] [--clock-priority P] [--quiet]
//                [--report FILE.html] [--svg PREFIX]
//
// The cards' clock is a thread of this program ticking on absolute deadlines and noting when
// each period ended; an ordinary thread, as the simulator's own clock is, or with
// --clock-priority a real-time one (SCHED_FIFO P, where the process may have it). A switch's
// lateness is measured from the oldest signal it is the first to serve, so a wake-up that
// took two periods shows as such (a switch that follows a missed period is late by more than
// a period). A missed period whose two signals came less than half a period apart is
// counted apart: there the clock thread itself was late, which a card's own clock never is.
//
// Where signals merged, the driver makes the missed periods up: the next switch names the
// half the cards have just completed and its position jumps by the periods missed. When the
// clock thread was late and its signals come after the period thread counted their halves by
// the clock, the driver takes them without a switch: those are missed periods too. The soak
// counts the jumps ("corrections") and the overload messages the driver sends, and passes
// only when every missed period was made up, nothing else was, and no switch named a half
// the cards' time had not completed, but for a late signal that came within the last eighth
// of a period (the driver's margin for early wake-ups; see the period clock), which names
// the next half that much early. The cards' time is the clock thread's deadlines, a
// period apart from its first: a card's crystal, which the thread itself follows late at
// times. A switch may name a half whose tick is still to come (the thread was late); that is
// counted apart and is no fault of the driver.
//
// The host calls outputReady in every buffer switch and does nothing else. "Process" time is
// everything this process spent, the simulated cards' own work of recording and playing
// every channel included; "period thread" is the driver's thread alone, the host's callback
// and the waits included.
//
// The host answers yes when the driver asks whether it takes the overload message, and counts
// those messages as re-syncs: the driver lost signals in an overrun and started over.
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bench_driver.h"
#include "bench_report.h"

namespace {

struct Host {
    IASIO* asio = nullptr;
    std::vector<uint64_t> entryNs;       // when each switch began
    std::vector<uint64_t> servedSignal;  // the cards' signal count then
    std::vector<uint32_t> callbackNs;    // how long each switch took
    std::vector<uint64_t> cpuAtEntryNs;  // the period thread's processor time as each switch began
    static constexpr size_t kMaxOverloads = 4096;
    uint64_t overloadAt[kMaxOverloads] = {};  // the switches counted when each overload message came
    std::atomic<uint64_t> overloads{0};
    std::atomic<uint64_t> callbacks{0};
    std::atomic<uint64_t> threadCpuNs{0};
    std::atomic<uint64_t> readyFailures{0};
    uint64_t lastPosition = 0;
    uint64_t corrections = 0;  // periods the positions jumped over
    uint64_t ahead = 0;        // switches that named a half the cards' time had not completed yet
    uint64_t farAhead = 0;     // ... by more than the driver's margin for early wake-ups
    uint64_t mostEarlyNs = 0;  // the longest time to go until the named half was complete
    uint64_t aheadOfTicks = 0; // ... whose tick the late clock thread had not made yet
    uint32_t frames = 0;
    uint64_t periodNs = 0;
    const std::atomic<uint64_t>* firstDeadlineNs = nullptr;
    const char* policy = "";
};
Host* g_host = nullptr;

uint64_t cpuNs(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

void onSwitch() {
    const uint64_t now = sim::Simulator::nowNs();
    Host& h = *g_host;
    if (h.callbacks.fetch_add(1) == 0)
        h.policy = bench::schedulingPolicy();
    const bool kept = h.entryNs.size() < h.entryNs.capacity();
    if (kept) {
        h.entryNs.push_back(now);
        h.servedSignal.push_back(sim::Simulator::get().signals());
        h.cpuAtEntryNs.push_back(cpuNs(CLOCK_THREAD_CPUTIME_ID));
    }
    if (h.asio->outputReady() != ASE_OK)
        h.readyFailures.fetch_add(1);
    if (kept)
        h.callbackNs.push_back(uint32_t(std::min<uint64_t>(sim::Simulator::nowNs() - now, UINT32_MAX)));
    h.threadCpuNs.store(cpuNs(CLOCK_THREAD_CPUTIME_ID));
}

// The host's table: it takes the time record and the overload message.
void bufferSwitch(int32_t, ASIOBool) { onSwitch(); }
ASIOTime* bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool) {
    Host& h = *g_host;
    (void)index;
    const uint64_t position =
        (uint64_t(params->timeInfo.samplePosition.hi) << 32) | params->timeInfo.samplePosition.lo;
    if (h.callbacks.load() > 0 && position > h.lastPosition + h.frames)
        h.corrections += (position - h.lastPosition) / h.frames - 1;
    h.lastPosition = position;
    onSwitch();
    // The card may have completed more halves since the wake-up (the switch came late), but
    // never fewer than the one handed over.
    const uint64_t now = sim::Simulator::nowNs();
    const uint64_t first = h.firstDeadlineNs->load(std::memory_order_acquire);
    const uint64_t due = first == 0 || now < first ? 0 : (now - first) / h.periodNs + 1;
    if (position / h.frames + 1 > due) {
        ++h.ahead;
        const uint64_t early = first + (position / h.frames) * h.periodNs - now;
        h.mostEarlyNs = std::max(h.mostEarlyNs, early);
        // The driver counts a signal that comes within the last eighth of a period, while it
        // still waits for late signals, as a period: a late signal there names the next half
        // a little early. Earlier than that is a count that ran ahead.
        if (early > h.periodNs / 8 + h.periodNs / 1024)
            ++h.farAhead;
    }
    if (position + h.frames > sim::Simulator::get().framesPlayed(0))
        ++h.aheadOfTicks;
    return params;
}
void rateChanged(ASIOSampleRate) {}
int32_t onMessage(int32_t selector, int32_t value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioEngineVersion || value == kAsioSupportsTimeInfo || value == kAsioOverload;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        return 1;
    case kAsioOverload: {
        Host& h = *g_host;
        const uint64_t n = h.overloads.fetch_add(1);
        if (n < Host::kMaxOverloads)
            h.overloadAt[n] = h.callbacks.load();
        return 1;
    }
    default:
        return 0;
    }
}

// The cards' clock: one period on every card per deadline.
struct CardClock {
    uint64_t periodNs = 0;
    std::atomic<uint64_t> firstDeadlineNs{0};  // the end of the cards' first half
    std::atomic<bool> stop{false};
    std::vector<uint64_t> tickNs;  // signal n (counting from 1) at tickNs[n - 1]
    uint64_t overruns = 0;         // a whole period late: the next half was due already
    int priority = 0;  // 0: an ordinary thread
    bool realTime = false;

    void run() {
        if (priority > 0) {
            sched_param param{};
            param.sched_priority = std::min(sched_get_priority_max(SCHED_FIFO), priority);
            realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        }
        sim::Simulator& s = sim::Simulator::get();
        uint64_t deadline = sim::Simulator::nowNs() + periodNs;
        firstDeadlineNs.store(deadline, std::memory_order_release);
        // Asked to stop, the cards still complete the halves due, and stop only after a
        // signal that went out within half a period of its time: the driver counts by the
        // clock, and its last wake-up must not find a half due that the cards never complete.
        bool onTime = false;
        while (!(stop.load() && onTime)) {
            timespec at{time_t(deadline / 1000000000ull), long(deadline % 1000000000ull)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
            }
            s.tick();
            if (tickNs.size() < tickNs.capacity())
                tickNs.push_back(s.lastSignalNs());
            // A card's crystal waits for nobody: when this thread was late, the halves it
            // owes are completed at once, so the cards' frames keep pace with time.
            deadline += periodNs;
            const uint64_t now = sim::Simulator::nowNs();
            if (now > deadline)
                ++overruns;
            onTime = now < deadline - periodNs / 2;
        }
    }
};

uint64_t processCpuNs() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (uint64_t(u.ru_utime.tv_sec) + uint64_t(u.ru_stime.tv_sec)) * 1000000000ull +
           (uint64_t(u.ru_utime.tv_usec) + uint64_t(u.ru_stime.tv_usec)) * 1000ull;
}

}  // namespace

int main(int argc, char** argv) {
    const int cards = bench::intOption(argc, argv, "--cards", 8);
    const uint32_t frames = uint32_t(bench::intOption(argc, argv, "--frames", 64));
    const int32_t rate = bench::intOption(argc, argv, "--rate", 48000);
    const int seconds = bench::intOption(argc, argv, "--seconds", 600);
    const double periodUs = double(frames) * 1e6 / double(rate);

    bench::Module module;
    bench::simulateCards(cards, frames, rate);
    Host host;
    host.frames = frames;
    const size_t expected = size_t(double(seconds) * 1e6 / periodUs) + 1024;
    host.entryNs.reserve(expected);
    host.servedSignal.reserve(expected);
    host.callbackNs.reserve(expected);
    host.cpuAtEntryNs.reserve(expected);
    CardClock cardClock;
    cardClock.periodNs = uint64_t(frames) * 1000000000ull / uint64_t(rate);
    cardClock.priority = bench::intOption(argc, argv, "--clock-priority", 0);
    cardClock.tickNs.reserve(expected);
    host.periodNs = cardClock.periodNs;
    host.firstDeadlineNs = &cardClock.firstDeadlineNs;
    g_host = &host;
    ASIOCallbacks table = {&bufferSwitch, &rateChanged, &onMessage, &bufferSwitchTimeInfo};
    host.asio = module.create();
    std::vector<ASIOBufferInfo> infos;
    if (!bench::openEveryChannel(host.asio, &table, infos))
        bench::fail("the driver did not take the buffers");
    const std::vector<report::Fact> driverFacts = bench::driverFacts(host.asio);

    sim::Simulator& s = sim::Simulator::get();
    s.useRealTime();  // this program's own clock thread ticks the cards in real time
    const uint64_t cpuBefore = processCpuNs();
    // The cards' time starts at the run request: the clock's first deadline is a period after.
    if (host.asio->start() != ASE_OK)
        bench::fail("the driver did not start");
    const auto start = std::chrono::steady_clock::now();
    std::thread clockThread([&] { cardClock.run(); });
    for (int second = 0; second < seconds; ++second) {
        std::this_thread::sleep_until(start + std::chrono::seconds(second + 1));
        if (!bench::flagOption(argc, argv, "--quiet"))
            std::fprintf(stderr, "\r  %d / %d s, %llu buffer switches", second + 1, seconds,
                         (unsigned long long)host.callbacks.load());
    }
    cardClock.stop = true;
    clockThread.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t cpu = processCpuNs() - cpuBefore;
    const uint64_t signals = s.signals();
    const uint64_t merged = s.lostSignals();
    const uint64_t callbacks = host.callbacks.load();
    // Every signal that found the event clear woke the period thread once.
    const uint64_t woken = signals - merged;
    const uint64_t lateSignals = woken > callbacks ? woken - callbacks : 0;
    const uint64_t threadCpu = host.threadCpuNs.load();
    host.asio->stop();
    host.asio->disposeBuffers();
    host.asio->Release();
    if (!bench::flagOption(argc, argv, "--quiet"))
        std::fprintf(stderr, "\n");

    // Each switch is late by the time since the oldest signal it is the first to serve.
    std::vector<uint32_t> lateness;
    lateness.reserve(host.entryNs.size());
    report::Timeline timeline;
    timeline.periodUs = periodUs;
    timeline.reserve(host.entryNs.size());
    const uint64_t firstEntry = host.entryNs.empty() ? 0 : host.entryNs.front();
    uint64_t served = 0, bunched = 0;
    size_t previous = 0;
    for (size_t i = 0; i < host.entryNs.size(); ++i) {
        const uint64_t now = host.servedSignal[i];
        if (now > cardClock.tickNs.size() || now <= served)
            continue;
        const uint64_t oldest = cardClock.tickNs[served];  // signal served + 1
        const uint64_t late = host.entryNs[i] - std::min(oldest, host.entryNs[i]);
        lateness.push_back(uint32_t(std::min<uint64_t>(late, UINT32_MAX)));
        timeline.atS.push_back(double(host.entryNs[i] - firstEntry) / 1e9);
        timeline.wakeUs.push_back(float(lateness.back()) / 1000.f);
        timeline.callbackUs.push_back(float(host.callbackNs[i]) / 1000.f);
        timeline.cpuUs.push_back(float(host.cpuAtEntryNs[i] - host.cpuAtEntryNs[previous]) / 1000.f);
        if (now - served >= 2) {
            timeline.missed.emplace_back(timeline.atS.back(), now - served - 1);
            if (cardClock.tickNs[now - 1] - cardClock.tickNs[now - 2] < cardClock.periodNs / 2)
                ++bunched;
        }
        served = now;
        previous = i;
    }
    if (signals > served && !timeline.atS.empty())
        timeline.missed.emplace_back(timeline.atS.back(), signals - served);
    const uint64_t overloads = host.overloads.load();
    for (uint64_t n = 0; n < std::min<uint64_t>(overloads, Host::kMaxOverloads) && !host.entryNs.empty(); ++n)
        timeline.resyncs.push_back(
            double(host.entryNs[std::min<size_t>(host.overloadAt[n], host.entryNs.size() - 1)] - firstEntry) / 1e9);

    const bench::Figures f = bench::figures(lateness);
    std::printf("Real-time streaming: %d cards, %d inputs and %d outputs active, %u frames at %d Hz (%.1f us), "
                "%.0f s\n",
                cards, 4 * cards, 4 * cards, frames, rate, periodUs, elapsed);
    std::printf("  period thread:       %s\n", host.policy);
    std::printf("  card clock:          %s, %llu overruns (its thread a whole period late, caught up)\n",
                cardClock.realTime        ? "SCHED_FIFO"
                : cardClock.priority > 0 ? "SCHED_OTHER (no real-time priority granted)"
                                         : "SCHED_OTHER",
                (unsigned long long)cardClock.overruns);
    std::printf("  periods signalled:   %llu\n", (unsigned long long)signals);
    std::printf("  buffer switches:     %llu\n", (unsigned long long)callbacks);
    std::printf("  missed periods:      %llu, of which %llu with the two signals less than half a period apart\n",
                (unsigned long long)(signals - callbacks), (unsigned long long)bunched);
    std::printf("  merged signals:      %llu (found the event still set)\n", (unsigned long long)merged);
    std::printf("  late signals:        %llu (came after their halves were counted by the clock; no switch)\n",
                (unsigned long long)lateSignals);
    std::printf("  corrections:         %llu periods made up\n", (unsigned long long)host.corrections);
    std::printf("  ahead of the cards:  %llu switches named a half the cards' time had not completed, at most "
                "%.1f us before its end; %llu of them more than an eighth of a period before\n",
                (unsigned long long)host.ahead, double(host.mostEarlyNs) / 1000.0,
                (unsigned long long)host.farAhead);
    std::printf("  ahead of the ticks:  %llu switches named a half whose tick the late clock thread still owed\n",
                (unsigned long long)host.aheadOfTicks);
    std::printf("  outputReady refused: %llu\n", (unsigned long long)host.readyFailures.load());
    std::printf("  signal to callback:  p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us\n", f.p50, f.p99, f.p999,
                f.max);
    std::printf("  re-syncs:            %llu (the driver's overload messages)\n", (unsigned long long)overloads);
    const double processPerPeriod = double(cpu) / 1000.0 / double(signals);
    const double threadPerPeriod = double(threadCpu) / 1000.0 / double(callbacks);
    std::printf("  cpu per period:      process %.2f us, period thread %.2f us (%.2f%% and %.2f%% of a period)\n",
                processPerPeriod, threadPerPeriod, 100.0 * processPerPeriod / periodUs,
                100.0 * threadPerPeriod / periodUs);

    if (bench::reportWanted(argc, argv)) {
        using report::format;
        report::Document doc(format("Real-time soak: %d cards, %u frames at %d Hz, %.0f s", cards, frames, rate, elapsed));
        doc.paragraph("plv3_rt_soak. The host calls outputReady in every buffer switch and does nothing else; it does "
                      "not check the signal, so this run gives no verdict per channel.");
        doc.facts("Driver", driverFacts);
        doc.facts("Run", {
                             {"period", format("%u frames at %d Hz, %.1f \xC2\xB5s", frames, rate, periodUs), ""},
                             {"period thread", host.policy, ""},
                             {"card clock", format("%s, %llu overruns", cardClock.realTime ? "SCHED_FIFO" : "SCHED_OTHER",
                                                   (unsigned long long)cardClock.overruns),
                              ""},
                             {"periods signalled", format("%llu", (unsigned long long)signals), "signals"},
                             {"buffer switches", format("%llu", (unsigned long long)callbacks), "callbacks"},
                             {"missed periods", format("%llu", (unsigned long long)(signals - callbacks)), "missed"},
                             {"re-syncs", format("%llu", (unsigned long long)overloads), "resyncs"},
                             {"merged signals", format("%llu", (unsigned long long)merged), "merged"},
                             {"late signals", format("%llu", (unsigned long long)lateSignals), "late"},
                             {"periods made up", format("%llu", (unsigned long long)host.corrections), "corrections"},
                             {"ahead of the cards", format("%llu", (unsigned long long)host.ahead), "ahead"},
                             {"at most before the half's end", format("%.1f \xC2\xB5s", double(host.mostEarlyNs) / 1000.0),
                              "mostEarly"},
                             {"more than an eighth of a period before", format("%llu", (unsigned long long)host.farAhead),
                              "farAhead"},
                             {"ahead of the ticks", format("%llu", (unsigned long long)host.aheadOfTicks),
                              "aheadOfTicks"},
                             {"signal to callback p50", format("%.1f \xC2\xB5s", f.p50), "p50"},
                             {"p99", format("%.1f \xC2\xB5s", f.p99), "p99"},
                             {"p99.9", format("%.1f \xC2\xB5s", f.p999), "p999"},
                             {"max", format("%.1f \xC2\xB5s", f.max), "max"},
                             {"cpu per period", format("process %.2f \xC2\xB5s, period thread %.2f \xC2\xB5s",
                                                       processPerPeriod, threadPerPeriod),
                              "cpu"},
                         });
        doc.figure("latency", "Signal to callback, from the oldest signal each buffer switch serves",
                   report::latencyHistogram({{"driver to callback", &lateness, {f.p50, f.p99, f.p999, f.max}}}));
        doc.figure("timeline", "The soak, period by period",
                   report::sessionTimeline(timeline, signals - callbacks, overloads));
        doc.figure("cpu", "Processor time of the period thread per period",
                   report::cpuPerPeriod(timeline, threadPerPeriod));
        if (!bench::writeReport(doc, argc, argv))
            return 1;
    }
    // Every missed period made up, nothing else, and no half handed over before the cards had
    // it, but for late signals in the driver's margin.
    return host.corrections == signals - callbacks && host.farAhead == 0 ? 0 : 3;
}
