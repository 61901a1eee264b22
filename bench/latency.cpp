// Wake-to-callback latency: from the moment a simulated card signals the end of a period to
// the entry of the host's buffer switch, over many real-time periods, beside a bare event
// ping-pong through the same platform layer at the same cadence and priority (a thread
// that takes the time and sets an event on absolute deadlines, as the simulated card's clock
// does, and a time-critical thread that waits on it). The difference is what the driver's
// period path adds to what the system itself costs.
//
//   plv3_latency [--periods N] [--frames F] [--rate HZ] [--cards C] [--rounds R] [--each-round]
//                [--report FILE.html] [--svg PREFIX]
//
// The runs alternate in R rounds so that a machine whose load changes meanwhile weighs on
// both alike.
#include <atomic>
#include <chrono>
#include <thread>

#include "bench_driver.h"
#include "bench_report.h"

namespace {

using bench::Figures;

// ---- the bare ping-pong ----

struct PingPong {
    HANDLE event = nullptr;
    std::atomic<uint64_t> signalNs{0};
    std::atomic<bool> stop{false};
    std::vector<uint32_t>* samples = nullptr;
    size_t wanted = 0;
    uint64_t overtaken = 0;  // woken after the next signal was already stamped
    const char* policy = "";
};

DWORD WINAPI waiter(LPVOID parameter) {
    auto* p = static_cast<PingPong*>(parameter);
    p->policy = bench::schedulingPolicy();
    for (;;) {
        WaitForSingleObject(p->event, INFINITE);
        const uint64_t now = sim::Simulator::nowNs();
        if (p->stop.load())
            return 0;
        const uint64_t signalled = p->signalNs.load();
        if (signalled > now)
            ++p->overtaken;
        else if (p->samples->size() < p->wanted)
            p->samples->push_back(uint32_t(std::min<uint64_t>(now - signalled, UINT32_MAX)));
    }
}

// Returns the periods signalled.
uint64_t runBare(size_t periods, uint64_t periodNs, std::vector<uint32_t>& samples, uint64_t& overtaken,
                 const char*& policy) {
    PingPong p;
    p.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    p.samples = &samples;
    p.wanted = samples.size() + periods;
    HANDLE thread = CreateThread(nullptr, 4096, waiter, &p, 0, nullptr);
    SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
    uint64_t signalled = 0;
    std::thread clock([&] {
        using clock = std::chrono::steady_clock;
        const auto period = std::chrono::nanoseconds(periodNs);
        auto deadline = clock::now() + period;
        while (signalled < periods) {
            std::this_thread::sleep_until(deadline);
            p.signalNs.store(sim::Simulator::nowNs());
            SetEvent(p.event);
            ++signalled;
            deadline += period;
            if (clock::now() > deadline)
                deadline = clock::now() + period;
        }
    });
    clock.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.stop = true;
    SetEvent(p.event);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(p.event);
    policy = p.policy;
    overtaken += p.overtaken;
    return signalled;
}

// ---- the driver ----

struct Host {
    std::vector<uint32_t>* samples = nullptr;
    size_t wanted = 0;
    uint64_t periods = 0;
    std::atomic<uint64_t> callbacks{0};
    uint64_t overtaken = 0;
    HANDLE done = nullptr;  // set once the wanted periods are in, so the main thread sleeps meanwhile
    const char* policy = "";
};
Host* g_host = nullptr;

void onSwitch() {
    const uint64_t now = sim::Simulator::nowNs();
    Host& h = *g_host;
    if (h.callbacks.fetch_add(1) == 0)
        h.policy = bench::schedulingPolicy();
    const uint64_t signalled = sim::Simulator::get().lastSignalNs();
    if (signalled > now)
        ++h.overtaken;
    else if (h.samples->size() < h.wanted)
        h.samples->push_back(uint32_t(std::min<uint64_t>(now - signalled, UINT32_MAX)));
    if (sim::Simulator::get().signals() == h.periods)
        SetEvent(h.done);
}

// Returns the periods signalled; `callbacks` receives how many became a buffer switch.
uint64_t runDriver(const bench::Module& module, int cards, uint32_t frames, int32_t rate, size_t periods,
                   std::vector<uint32_t>& samples, uint64_t& callbacks, uint64_t& overtaken, uint64_t& lateTicks,
                   const char*& policy) {
    bench::simulateCards(cards, frames, rate);
    Host host;
    host.samples = &samples;
    host.wanted = samples.size() + periods;
    host.periods = periods;
    host.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_host = &host;
    ASIOCallbacks table = bench::SwitchOnlyHost<&onSwitch>::table();
    IASIO* asio = module.create();
    std::vector<ASIOBufferInfo> infos;
    if (!bench::openEveryChannel(asio, &table, infos) || asio->start() != ASE_OK)
        bench::fail("the driver did not start");
    sim::Simulator& s = sim::Simulator::get();
    s.startClock();
    // A switch that misses the last signal leaves the wait to the time-out.
    WaitForSingleObject(host.done, DWORD(periods * (uint64_t(frames) * 1000ull / uint64_t(rate) + 1) + 1000));
    s.stopClock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    asio->stop();
    asio->disposeBuffers();
    asio->Release();
    CloseHandle(host.done);
    callbacks = host.callbacks.load();
    overtaken += host.overtaken;
    lateTicks += s.lateTicks();
    policy = host.policy;
    g_host = nullptr;
    return s.signals();
}

void print(const char* name, const Figures& f, uint64_t missed, uint64_t overtaken) {
    std::printf("  %-22s %9.1f %9.1f %9.1f %9.1f %8llu %9llu\n", name, f.p50, f.p99, f.p999, f.max,
                (unsigned long long)missed, (unsigned long long)overtaken);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t periods = size_t(bench::intOption(argc, argv, "--periods", 100000));
    const uint32_t frames = uint32_t(bench::intOption(argc, argv, "--frames", 32));
    const int32_t rate = bench::intOption(argc, argv, "--rate", 192000);
    const int cards = bench::intOption(argc, argv, "--cards", 1);
    const int rounds = std::max(1, bench::intOption(argc, argv, "--rounds", 20));
    const uint64_t periodNs = uint64_t(frames) * 1000000000ull / uint64_t(rate);

    bench::Module module;
    std::vector<uint32_t> bare, driver;
    bare.reserve(periods + 16);
    driver.reserve(periods + 16);
    uint64_t bareSignals = 0, driverSignals = 0, driverCallbacks = 0, bareOvertaken = 0, driverOvertaken = 0,
             driverLateTicks = 0;
    const char* barePolicy = "";
    const char* driverPolicy = "";
    for (int r = 0; r < rounds; ++r) {
        const size_t share = periods / size_t(rounds) + (size_t(r) < periods % size_t(rounds) ? 1 : 0);
        bareSignals += runBare(share, periodNs, bare, bareOvertaken, barePolicy);
        uint64_t callbacks = 0;
        const size_t bareFrom = bare.size() - std::min(bare.size(), share), driverFrom = driver.size();
        driverSignals +=
            runDriver(module, cards, frames, rate, share, driver, callbacks, driverOvertaken, driverLateTicks,
                      driverPolicy);
        driverCallbacks += callbacks;
        if (bench::flagOption(argc, argv, "--each-round")) {
            const Figures rb = bench::figures(std::vector<uint32_t>(bare.begin() + long(bareFrom), bare.end()));
            const Figures rd = bench::figures(std::vector<uint32_t>(driver.begin() + long(driverFrom), driver.end()));
            std::printf("  round %d: bare p50 %.1f p99 %.1f, driver p50 %.1f p99 %.1f\n", r + 1, rb.p50, rb.p99, rd.p50,
                        rd.p99);
        }
    }

    const Figures b = bench::figures(bare), d = bench::figures(driver);
    std::printf("Wake-to-callback latency: %zu periods of %u frames at %d Hz (%.1f us), %d card(s), %d rounds\n",
                periods, frames, rate, periodNs / 1000.0, cards, rounds);
    std::printf("  waiting thread: bare %s, driver %s\n", barePolicy, driverPolicy);
    std::printf("  %-22s %9s %9s %9s %9s %8s %9s\n", "microseconds", "p50", "p99", "p99.9", "max", "missed",
                "overtaken");
    print("bare event ping-pong", b, bareSignals - b.count - bareOvertaken, bareOvertaken);
    print("driver to callback", d, driverSignals - driverCallbacks, driverOvertaken);
    std::printf("  (missed: signals that woke nobody; overtaken: wake-ups after the next signal, over a\n"
                "   period late, left out of the figures)\n");
    // The bare clock starts over when it is late; the simulated cards' clock completes the
    // halves it owes at once, as a card's crystal would have, and the driver takes those by
    // its clock: they show in its missed periods.
    std::printf("  driver's cards: %llu halves their clock thread completed late, over a period after they were due\n",
                (unsigned long long)driverLateTicks);
    const double r50 = d.p50 / b.p50, r99 = d.p99 / b.p99;
    std::printf("  ratio driver/bare: p50 %.2f (goal <= 1.2), p99 %.2f (goal <= 1.5)\n", r50, r99);

    if (bench::reportWanted(argc, argv)) {
        using report::format;
        IASIO* asio = module.create();  // the cards of the last round are still there
        asio->init(nullptr);
        const std::vector<report::Fact> driverFacts = bench::driverFacts(asio);
        asio->Release();
        report::Document doc(format("Wake-to-callback latency: %u frames at %d Hz, %d card(s)", frames, rate, cards));
        doc.paragraph("plv3_latency: the driver's period path beside a bare event ping-pong through the same platform "
                      "layer at the same cadence and priority, alternating in rounds.");
        doc.facts("Driver", driverFacts);
        doc.facts("Run", {
                             {"periods", format("%zu of %.1f \xC2\xB5s, %d rounds", periods, periodNs / 1000.0, rounds)},
                             {"waiting thread", format("bare %s, driver %s", barePolicy, driverPolicy)},
                             {"bare p50 / p99 / p99.9 / max",
                              format("%.1f / %.1f / %.1f / %.1f \xC2\xB5s", b.p50, b.p99, b.p999, b.max), "bare"},
                             {"driver p50 / p99 / p99.9 / max",
                              format("%.1f / %.1f / %.1f / %.1f \xC2\xB5s", d.p50, d.p99, d.p999, d.max), "driver"},
                             {"missed, bare / driver",
                              format("%llu / %llu", (unsigned long long)(bareSignals - b.count - bareOvertaken),
                                     (unsigned long long)(driverSignals - driverCallbacks))},
                             {"ratio driver/bare", format("p50 %.2f, p99 %.2f", r50, r99), "ratio"},
                         });
        doc.figure("latency", "Signal to callback: the driver beside the bare event ping-pong",
                   report::latencyHistogram({{"driver to callback", &driver, {d.p50, d.p99, d.p999, d.max}},
                                             {"bare event ping-pong", &bare, {b.p50, b.p99, b.p999, b.max}}}));
        if (!bench::writeReport(doc, argc, argv))
            return 1;
    }
    return 0;
}
