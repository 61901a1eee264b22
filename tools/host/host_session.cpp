#include "host_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <time.h>
#include <unistd.h>
#endif

#include "cards_time.h"
#include "simulator.h"

namespace {

constexpr int kMaxChannels = 32;
constexpr size_t kMaxLatencySamples = 1 << 20;
constexpr size_t kMaxOverloads = 4096;

// What a callback leaves for the report, in storage reserved before the stream starts.
struct PeriodRecord {
    uint64_t entryNs;
    uint64_t signals;  // the cards' signal count at entry
    uint32_t callbackNs;
    uint64_t threadCpuNs;  // 0 unless measured
};

uint64_t threadCpuNs() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user))
        return 0;
    auto ticks = [](const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return (ticks(kernel) + ticks(user)) * 100;
#else
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
#endif
}

// What the callbacks work on. A host's callbacks carry no context, so there is one stream
// at a time and it lives here.
struct StreamState {
    const AsioDriver* driver = nullptr;
    ASIOBufferInfo infos[2 * kMaxChannels];
    int inputs = 0;
    int outputs = 0;
    int32_t frames = 0;
    bool timeInfo = true;
    bool useOutputReady = true;
    bool realTime = true;
    uint64_t outFrame = 0;  // frames of the test signal written so far, per output channel
    // Card 0's frame count before the run: its halves are counted from there.
    uint64_t framesBeforeRun = 0;
    int64_t lastHanded = -1;
    uint64_t lastSignalled = 0;  // the cards' signals since the run when the callback before began
    uint64_t halvesRight = 0, halvesAhead = 0, halvesBehind = 0, halvesBehindLate = 0;
    bool cardsTimeKnown = true;
    std::vector<cards_time::HalfWrite> writes;  // per half of the run, sized before the start
    uint64_t halvesVerified[kMaxChannels] = {};
    uint64_t halvesWrong[kMaxChannels] = {};
    std::vector<uint32_t> latencyNs;
    std::vector<PeriodRecord> periods;
    bool measureCpu = false;
    // The period each overload message arrived in: the callbacks counted by then.
    uint64_t overloadAt[kMaxOverloads] = {};
    std::atomic<uint64_t> overloads{0};
    std::atomic<uint64_t> callbacks{0};
    std::atomic<uint64_t> timeInfoCallbacks{0};
    std::atomic<bool> badIndex{false};
    // Dropouts the driver made up and told of: the half after one need not alternate.
    uint64_t overloadsSeen = 0;
    HANDLE periodDone = nullptr;
};
StreamState* g_stream = nullptr;

// An input half is right when it is silence (the loop has not filled yet) or a contiguous
// run of its own channel's signal.
void verifyInput(StreamState& s, int k, const int32_t* half) {
    const int channel = s.infos[k].channelNum;
    if (half[0] == 0 && half[s.frames - 1] == 0)
        return;
    uint32_t first = static_cast<uint32_t>(half[0]);
    bool right = (first >> 24) == uint32_t(channel + 1);
    for (int32_t i = 1; right && i < s.frames; ++i)
        right = static_cast<uint32_t>(half[i]) == ((((first & 0xFFFFFF) + uint32_t(i)) & 0xFFFFFF) | (first & 0xFF000000u));
    if (right)
        ++s.halvesVerified[channel];
    else
        ++s.halvesWrong[channel];
}

// Halves card 0 has completed since the run.
int64_t halvesPlayed(const StreamState& s, uint64_t framesPlayed) {
    return int64_t((framesPlayed - s.framesBeforeRun) / uint64_t(s.frames));
}

void processPeriod(int32_t index, const ASIOTime* timeRecord) {
    StreamState& s = *g_stream;
    sim::Simulator& cards = sim::Simulator::get();
    const uint64_t signalledAt = cards.lastSignalNs();
    const uint64_t now = sim::Simulator::nowNs();
    // Where the cards stand at the entry: by their own time in real time (their clock thread
    // may be late with the work, not with the time), by the tick count when ticked by hand.
    const int64_t playedAtEntry = halvesPlayed(s, cards.framesPlayed(0));
    const uint64_t signalledSinceRun = cards.signals() - cards.signalsAtRun();
    cards_time::Grid grid;
    int64_t completed = playedAtEntry - 1;
    if (s.realTime) {
        grid = cards_time::Grid{true, cards.runStartNs(), cards.periodNs()};
        s.cardsTimeKnown = s.cardsTimeKnown && grid.runStartNs != 0 && grid.periodNs != 0;
        completed = cards.completedByGrid(now) - 1;
    }
    if (s.latencyNs.size() < s.latencyNs.capacity())
        s.latencyNs.push_back(static_cast<uint32_t>(std::min<uint64_t>(now - signalledAt, UINT32_MAX)));
    PeriodRecord* record = nullptr;
    if (s.periods.size() < s.periods.capacity()) {
        s.periods.push_back(PeriodRecord{now, cards.signals(), 0, s.measureCpu ? threadCpuNs() : 0});
        record = &s.periods.back();
    }
    // The half handed: by the position the time record gives, which the index must match;
    // without one, by the index alone. The host writes the test signal for the position it
    // was handed, or with a plain buffer switch for its own count of frames.
    if (index != 0 && index != 1)
        s.badIndex = true;
    int64_t handed;
    uint64_t firstFrame = s.outFrame;
    if (timeRecord && s.frames > 0) {
        const uint64_t position =
            (uint64_t(timeRecord->timeInfo.samplePosition.hi) << 32) | timeRecord->timeInfo.samplePosition.lo;
        handed = int64_t(position / uint64_t(s.frames));
        firstFrame = position;
        if (int32_t(handed & 1) != index)
            s.badIndex = true;
    } else {
        handed = cards_time::halfFromIndex(index, completed, s.lastHanded);
    }
    s.outFrame += uint64_t(s.frames);
    if (s.cardsTimeKnown) {
        switch (cards_time::judge(handed, completed, s.lastHanded, grid, now, signalledSinceRun, s.lastSignalled)) {
        case cards_time::Half::Right:
            ++s.halvesRight;
            break;
        case cards_time::Half::Ahead:
            ++s.halvesAhead;
            break;
        case cards_time::Half::Behind:
            ++s.halvesBehind;
            break;
        case cards_time::Half::BehindAfterLateWakeUp:
            ++s.halvesBehind;
            ++s.halvesBehindLate;
            break;
        }
    } else {
        // No grid to judge by: the halves alternate, except after a dropout the driver made up.
        const uint64_t overloads = s.overloads.load();
        const bool dropout = overloads != s.overloadsSeen;
        s.overloadsSeen = overloads;
        if (s.lastHanded != -1 && (s.lastHanded & 1) == index && !dropout)
            s.badIndex = true;
    }
    s.lastHanded = handed;
    s.lastSignalled = signalledSinceRun;
    const int total = s.inputs + s.outputs;
    for (int k = 0; k < total; ++k) {
        auto* half = static_cast<int32_t*>(s.infos[k].buffers[index & 1]);
        if (s.infos[k].isInput) {
            verifyInput(s, k, half);
        } else {
            for (int32_t i = 0; i < s.frames; ++i)
                half[i] = testSample(s.infos[k].channelNum, firstFrame + uint64_t(i));
        }
    }
    if (s.useOutputReady)
        s.driver->outputReady();
    // In time when the cards had not yet taken the buffer again, for half handed + 2; read
    // under the simulator's lock, so the writes above are ordered with the cards' copy.
    if (handed >= 0 && uint64_t(handed) < s.writes.size()) {
        cards_time::HalfWrite& w = s.writes[size_t(handed)];
        if (halvesPlayed(s, cards.framesPlayedAfterWrites(0)) <= handed + 2) {
            w.inTime = true;
            w.firstFrame = firstFrame;
        }
        w.playedBefore = std::min(w.playedBefore, uint64_t(playedAtEntry));
    }
    if (record)
        record->callbackNs = static_cast<uint32_t>(std::min<uint64_t>(sim::Simulator::nowNs() - now, UINT32_MAX));
    s.callbacks.fetch_add(1, std::memory_order_release);
    if (s.periodDone)
        SetEvent(s.periodDone);
}

void __cdecl onBufferSwitch(int32_t index, ASIOBool) { processPeriod(index, nullptr); }

ASIOTime* __cdecl onBufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool) {
    g_stream->timeInfoCallbacks.fetch_add(1, std::memory_order_relaxed);
    processPeriod(index, params);
    return params;
}

void __cdecl onSampleRateDidChange(ASIOSampleRate) {}

int32_t __cdecl onAsioMessage(int32_t selector, int32_t value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioSelectorSupported || value == kAsioEngineVersion || value == kAsioSupportsTimeInfo ||
                       value == kAsioOverload
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        return g_stream && g_stream->timeInfo ? 1 : 0;
    case kAsioOverload:  // the driver made up a dropout
        if (g_stream) {
            const uint64_t n = g_stream->overloads.fetch_add(1);
            if (n < kMaxOverloads)
                g_stream->overloadAt[n] = g_stream->callbacks.load(std::memory_order_relaxed);
        }
        return 1;
    default:
        return 0;
    }
}

ASIOCallbacks g_callbacksWithTimeInfo = {onBufferSwitch, onSampleRateDidChange, onAsioMessage, onBufferSwitchTimeInfo};
ASIOCallbacks g_callbacksPlain = {onBufferSwitch, onSampleRateDidChange, onAsioMessage, nullptr};

double percentile(std::vector<uint32_t> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t at = static_cast<size_t>(p * double(values.size() - 1) + 0.5);
    return values[at] / 1000.0;
}

bool isInteractive(FILE* out) {
#ifdef _WIN32
    return _isatty(_fileno(out)) != 0;
#else
    return isatty(fileno(out)) != 0;
#endif
}

// The per-period records as the report draws them: times from the first callback, and each
// signal that never became a callback marked where the callback after it came (or at the end).
void fillTimeline(const StreamState& s, int32_t rate, uint64_t signalsAtStart, StreamResult& result) {
    report::Timeline& t = result.timeline;
    t.periodUs = 1e6 * double(s.frames) / double(rate);
    t.reserve(s.periods.size());
    const uint64_t first = s.periods.empty() ? 0 : s.periods.front().entryNs;
    uint64_t served = signalsAtStart;
    for (size_t i = 0; i < s.periods.size(); ++i) {
        const PeriodRecord& p = s.periods[i];
        t.atS.push_back(double(p.entryNs - first) / 1e9);
        t.wakeUs.push_back(i < s.latencyNs.size() ? float(s.latencyNs[i]) / 1000.f : 0.f);
        t.callbackUs.push_back(float(p.callbackNs) / 1000.f);
        if (s.measureCpu)
            t.cpuUs.push_back(i ? float(p.threadCpuNs - s.periods[i - 1].threadCpuNs) / 1000.f : 0.f);
        if (p.signals > served + 1)
            t.missed.emplace_back(t.atS.back(), p.signals - served - 1);
        served = std::max(served, p.signals);
    }
    if (result.signals + signalsAtStart > served && !t.atS.empty())
        t.missed.emplace_back(t.atS.back(), result.signals + signalsAtStart - served);
    result.overloads = s.overloads.load();
    for (uint64_t n = 0; n < std::min<uint64_t>(result.overloads, kMaxOverloads); ++n) {
        const size_t at = size_t(std::min<uint64_t>(s.overloadAt[n], s.periods.size() ? s.periods.size() - 1 : 0));
        t.resyncs.push_back(at < t.atS.size() ? t.atS[at] : 0);
    }
    if (s.measureCpu && s.periods.size() > 1)
        result.cpuPerPeriodUs = double(s.periods.back().threadCpuNs - s.periods.front().threadCpuNs) / 1000.0 /
                                double(s.periods.size() - 1);
    result.latencyNs = s.latencyNs;
}

bool waitForCallbacks(StreamState& s, uint64_t target, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (s.callbacks.load(std::memory_order_acquire) < target) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (s.periodDone)
            WaitForSingleObject(s.periodDone, 50);
        else
            Sleep(1);
    }
    return true;
}

// Completes one half on the simulated cards and waits until the host's callback for it has
// returned, so that only one thread of the process runs at a time.
bool drivePeriod(StreamState& s) {
    const uint64_t target = s.callbacks.load() + 1;
    sim::Simulator::get().tick();
    return waitForCallbacks(s, target, 10000);
}


}  // namespace

bool HostSession::check(bool condition, const char* what) {
    if (!condition) {
        ++failures_;
        std::fprintf(out_, "  FAILED: %s\n", what);
        std::fflush(out_);
    }
    return condition;
}

AsioDriver HostSession::createInitialised() {
    char error[256] = "";
    AsioDriver driver = source_.create(error, sizeof error);
    if (!check(driver.valid(), "driver object created")) {
        std::fprintf(out_, "  (%s)\n", error);
        return driver;
    }
    if (!check(driver.init(nullptr) == ASIOTrue, "init answers ASIOTrue")) {
        char message[128] = "";
        driver.getErrorMessage(message);
        std::fprintf(out_, "  driver says: %s\n", message);
    }
    return driver;
}

bool HostSession::report(const AsioDriver& driver) {
    const int before = failures_;
    char name[32] = "", message[128] = "";
    driver.getDriverName(name);
    driver.getErrorMessage(message);
    std::fprintf(out_, "Driver:          %s, version %d\n", name, int(driver.getDriverVersion()));
    check(std::strcmp(name, "Vorlan Pelvar8") == 0, "driver name");

    int32_t inputs = 0, outputs = 0;
    check(driver.getChannels(&inputs, &outputs) == ASE_OK, "getChannels");
    std::fprintf(out_, "Channels:        %d inputs, %d outputs\n", int(inputs), int(outputs));
    facts_ = DriverFacts{};
    facts_.name = name;
    facts_.errorText = message;
    facts_.version = int(driver.getDriverVersion());
    for (int dir = 1; dir >= 0; --dir) {
        int32_t count = dir ? inputs : outputs;
        std::fprintf(out_, "  %-7s", dir ? "in:" : "out:");
        for (int32_t c = 0; c < count; ++c) {
            ASIOChannelInfo info{};
            info.channel = c;
            info.isInput = dir;
            check(driver.getChannelInfo(&info) == ASE_OK && info.type == ASIOSTInt32LSB, "getChannelInfo");
            std::fprintf(out_, "%s[%s]", c % 4 == 0 && c ? "\n         " : " ", info.name);
            (dir ? facts_.inputs : facts_.outputs).push_back(info.name);
        }
        std::fprintf(out_, "\n");
    }
    int32_t inLatency = 0, outLatency = 0;
    check(driver.getLatencies(&inLatency, &outLatency) == ASE_OK, "getLatencies");
    int32_t mn = 0, mx = 0, pref = 0, gran = -1;
    check(driver.getBufferSize(&mn, &mx, &pref, &gran) == ASE_OK, "getBufferSize");
    std::fprintf(out_, "Latencies:       input %d frames, output %d frames\n", int(inLatency), int(outLatency));
    facts_.inputLatency = inLatency;
    facts_.outputLatency = outLatency;
    facts_.minSize = mn;
    facts_.maxSize = mx;
    facts_.preferredSize = pref;
    facts_.granularity = gran;
    std::fprintf(out_, "Buffer size:     min %d, max %d, preferred %d, granularity %d\n", int(mn), int(mx), int(pref),
                 int(gran));
    ASIOSampleRate rate = 0;
    check(driver.getSampleRate(&rate) == ASE_OK, "getSampleRate");
    std::fprintf(out_, "Sample rate:     %.0f Hz; accepts", rate);
    static const double common[] = {4000,  8000,  11025, 16000, 22050, 24000,  32000, 44100,
                                     48000, 64000, 88200, 96000, 128000, 176400, 192000};
    int accepted = 0;
    for (double r : common) {
        if (driver.canSampleRate(r) == ASE_OK) {
            std::fprintf(out_, " %.0f", r);
            facts_.acceptedRates += (accepted ? " " : "") + std::to_string(int(r));
            ++accepted;
        }
    }
    std::fprintf(out_, "\n");
    check(accepted == 7, "exactly the seven supported rates are accepted");
    ASIOClockSource clocks[4] = {};
    int32_t numSources = 4;
    check(driver.getClockSources(clocks, &numSources) == ASE_OK && numSources == 1, "getClockSources");
    std::fprintf(out_, "Clock sources:   %d: [%s]%s\n", int(numSources), clocks[0].name,
                 clocks[0].isCurrentSource ? " (current)" : "");
    facts_.rate = rate;
    facts_.clockSource = clocks[0].name;
    std::fprintf(out_, "Error text:      %s\n", message);
    callEverySlot(driver);
    std::fflush(out_);
    return failures_ == before;
}

// Every slot once, with arguments whose values come back, so that a wrong calling
// convention or slot order shows as a wrong answer rather than passing unnoticed.
void HostSession::callEverySlot(const AsioDriver& driver) {
    void* same = nullptr;
    check(driver.queryInterface(CLSID_AsioDirectSound, &same) == S_OK && same == driver.pointer(),
          "QueryInterface for the driver's class id gives the same face");
    if (same)
        driver.release();
    check(driver.addRef() == 2 && driver.release() == 1, "AddRef and Release count");
    check(driver.controlPanel() == ASE_OK, "controlPanel");
    check(driver.future(kAsioSetInputMonitor, nullptr) == ASE_SUCCESS && driver.future(99, nullptr) == ASE_NotPresent,
          "future selectors");
    check(driver.setClockSource(0) == ASE_OK && driver.setClockSource(1) == ASE_InvalidParameter, "setClockSource");
    ASIOSampleRate rate = 0;
    driver.getSampleRate(&rate);
    check(driver.setSampleRate(rate) == ASE_OK, "setSampleRate with the current rate");
    check(driver.canSampleRate(44100.7) == ASE_OK && driver.canSampleRate(44099.99) == ASE_NoClock,
          "canSampleRate takes the integer part of a double");
    ASIOSamples position{1, 1};
    ASIOTimeStamp stamp{1, 1};
    check(driver.getSamplePosition(&position, &stamp) == ASE_OK && position.hi == 0 && position.lo == 0,
          "getSamplePosition before start");
    std::fprintf(out_, "Every slot:      answered as documented\n");
}

bool HostSession::stream(const AsioDriver& driver, const HostOptions& options, StreamResult& result) {
    const int before = failures_;
    sim::Simulator& cards = sim::Simulator::get();
    auto* s = new StreamState;
    s->driver = &driver;
    s->frames = options.frames;
    s->timeInfo = options.timeInfo;
    const size_t expectedPeriods =
        options.realTime ? size_t(options.seconds * options.rate / options.frames) + 64 : size_t(options.drivenPeriods) + 8;
    s->latencyNs.reserve(std::min(expectedPeriods, kMaxLatencySamples));
    s->periods.reserve(std::min(expectedPeriods, kMaxLatencySamples));
    s->measureCpu = options.periodCpu;
    s->realTime = options.realTime;
    s->writes.resize(expectedPeriods + 64);
    if (!options.realTime)
        s->periodDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_stream = s;

    int32_t inputs = 0, outputs = 0;
    driver.getChannels(&inputs, &outputs);
    s->inputs = std::min<int32_t>(inputs, kMaxChannels);
    s->outputs = std::min<int32_t>(outputs, kMaxChannels);
    for (int k = 0; k < s->inputs + s->outputs; ++k) {
        s->infos[k].isInput = k < s->inputs ? ASIOTrue : ASIOFalse;
        s->infos[k].channelNum = k < s->inputs ? k : k - s->inputs;
        s->infos[k].buffers[0] = s->infos[k].buffers[1] = nullptr;
    }
    // The capture must hold every frame the host writes, for the bit-for-bit check.
    cards.setCaptureLimit(expectedPeriods * size_t(options.frames) + 4 * size_t(options.frames));
    cards.setInputSource(sim::InputSource::Loopback);
    cards.clearCaptures();

    ASIOCallbacks* callbacks = options.timeInfo ? &g_callbacksWithTimeInfo : &g_callbacksPlain;
    bool ok = check(driver.createBuffers(s->infos, s->inputs + s->outputs, options.frames, callbacks) == ASE_OK,
                    "createBuffers for every channel");
    for (int k = 0; ok && k < s->inputs + s->outputs; ++k)
        ok = check(s->infos[k].buffers[0] && s->infos[k].buffers[1], "every channel has both halves");
    // A host learns whether the driver takes outputReady by calling it once up front.
    s->useOutputReady = ok && driver.outputReady() == ASE_OK;

    uint64_t signalsAtStart = cards.signals();
    // The cards complete nothing before their run request, whatever their clock does.
    s->framesBeforeRun = cards.framesPlayed(0);
    if (ok) {
        // The cards' clock runs before the start, as a card's does: its first half is due a
        // period after the run request, however long the driver takes to return from start.
        if (options.realTime)
            cards.startClock();
        else
            cards.takeCounter();  // each driven period moves the counter one period on
        ok = check(driver.start() == ASE_OK, "start");
        signalsAtStart = cards.signalsAtRun();
        if (options.realTime) {
            const bool interactive = isInteractive(out_);
            int ticks = 0;
            const auto begin = std::chrono::steady_clock::now();
            double elapsed = 0;
            while (elapsed < options.seconds) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
                if (options.progress && (interactive || ++ticks % 10 == 0)) {
                    std::fprintf(out_, "%s  streaming %4.1f / %.1f s   callbacks %-8llu in flight %-4llu%s",
                                 interactive ? "\r" : "", elapsed, options.seconds, (unsigned long long)s->callbacks.load(),
                                 (unsigned long long)(cards.signals() - signalsAtStart - s->callbacks.load()),
                                 interactive ? "" : "\n");
                    std::fflush(out_);
                }
            }
            if (options.progress && interactive)
                std::fprintf(out_, "\n");
            // Hosts often wait for a few more callbacks after deciding to stop.
            check(waitForCallbacks(*s, s->callbacks.load() + 3, 2000), "callbacks keep coming until stop");
        } else {
            for (int p = 0; p < options.drivenPeriods; ++p)
                if (!check(drivePeriod(*s), "callback for a driven period"))
                    break;
        }
        if (options.realTime) {
            // The cards stop signalling first; the signals already sent still become
            // callbacks, and only a signal that never does counts as missed.
            cards.stopClock();
            waitForCallbacks(*s, cards.signals() - signalsAtStart, 500);
        }
        const uint64_t signals = cards.signals() - signalsAtStart;
        check(driver.stop() == ASE_OK, "stop");
        cards.useRealTime();  // the counter back to real time, whichever way the cards ran
        // A signal that arrives while the previous callback still runs merges with the next.
        result.signals = signals;
        result.callbacks = s->callbacks.load();
        result.missed = signals > result.callbacks ? signals - result.callbacks : 0;
    }
    check(driver.disposeBuffers() == ASE_OK, "disposeBuffers");

    result.inputChannels = s->inputs;
    result.outputChannels = s->outputs;
    result.p50us = percentile(s->latencyNs, 0.50);
    result.p99us = percentile(s->latencyNs, 0.99);
    result.p999us = percentile(s->latencyNs, 0.999);
    result.maxUs = percentile(s->latencyNs, 1.0);
    fillTimeline(*s, options.rate, signalsAtStart, result);
    result.halvesVerified.assign(s->halvesVerified, s->halvesVerified + s->inputs);
    result.halvesWrong.assign(s->halvesWrong, s->halvesWrong + s->inputs);
    result.cardsTimeKnown = s->cardsTimeKnown;
    result.halvesRight = s->halvesRight;
    result.halvesAhead = s->halvesAhead;
    result.halvesBehind = s->halvesBehind;
    result.halvesBehindLate = s->halvesBehindLate;
    check(!s->badIndex, s->cardsTimeKnown ? "each half index is 0 or 1 and matches the position handed with it"
                                          : "each half is the one the cards completed last (0, 1, 0, 1 but for "
                                            "dropouts made up)");
    check(result.halvesAhead == 0, "no callback is handed a half the cards have not completed yet");
    check(result.halvesBehind == result.halvesBehindLate,
          "no callback is handed an older half than the cards' last, but after a wake-up more than a period late");
    check(!options.timeInfo || s->timeInfoCallbacks.load() == result.callbacks,
          "a host that wants time information gets bufferSwitchTimeInfo");
    check(result.callbacks > 4, "the driver calls back while streaming");
    if (!options.realTime)
        check(result.callbacks == uint64_t(options.drivenPeriods), "one callback per driven period");

    // What the host wrote comes out of the cards bit for bit, half by half, wherever the host
    // got to write the half in time; a dropout leaves halves out, never the whole comparison.
    std::vector<std::vector<int32_t>> captures;
    for (int k = 0; k < s->outputs; ++k)
        captures.push_back(cards.capture(k / 4, k % 4));
    const cards_time::Playback played =
        cards_time::comparePlayback(captures, uint32_t(options.frames), s->writes, testSample);
    result.captureFramesChecked = played.framesCompared;
    result.captureMismatches = played.framesDiffer;
    result.halvesNotWritten = played.halvesNotWritten;
    result.halvesOverwritten = played.halvesOverwritten;
    result.playbackMismatches = played.differPerOutput;
    result.captureChecked = played.framesCompared > 0;
    check(s->outputs == 0 || result.captureChecked,
          "some of what the host wrote could be compared with what the cards played");
    check(result.captureMismatches == 0, "the cards play what the host wrote, bit for bit");

    uint64_t verifiedHalves = 0;
    for (int c = 0; c < s->inputs; ++c) {
        verifiedHalves += result.halvesVerified[c];
        check(result.halvesWrong[c] == 0, "every input half carries its own channel's signal");
        check(result.callbacks < 8 || result.halvesVerified[c] > 0, "the loop delivers the signal to every input");
    }
    if (!options.wavPath.empty())
        check(writeWav(options.wavPath, captures, options.rate), "WAV file written");

    if (s->periodDone)
        CloseHandle(s->periodDone);
    g_stream = nullptr;
    delete s;
    result.ok = failures_ == before;
    return result.ok;
}

bool HostSession::streamWithoutTimeInfo(const HostOptions& options) {
    AsioDriver driver = createInitialised();
    if (!driver.valid())
        return false;
    HostOptions plain = options;
    plain.timeInfo = false;
    plain.realTime = false;
    plain.drivenPeriods = 20;
    plain.progress = false;
    plain.wavPath.clear();
    StreamResult result;
    bool ok = stream(driver, plain, result);
    driver.release();
    return ok;
}

namespace {
// One input and one output of the same channel number: the least a host streams with.
StreamState* beginPairStream(const AsioDriver& driver, int32_t frames, int32_t channel) {
    auto* s = new StreamState;
    s->driver = &driver;
    s->frames = frames;
    s->useOutputReady = false;
    s->inputs = 1;
    s->outputs = 1;
    s->infos[0] = ASIOBufferInfo{ASIOTrue, channel, {nullptr, nullptr}};
    s->infos[1] = ASIOBufferInfo{ASIOFalse, channel, {nullptr, nullptr}};
    g_stream = s;
    return s;
}
}  // namespace

bool HostSession::shortStartStop(const HostOptions& options) {
    AsioDriver driver = createInitialised();
    if (!driver.valid())
        return false;
    const int before = failures_;
    StreamState* s = beginPairStream(driver, options.frames, 0);
    check(driver.createBuffers(s->infos, 2, options.frames, &g_callbacksWithTimeInfo) == ASE_OK, "dummy buffers");
    check(driver.start() == ASE_OK, "short start");
    if (options.realTime)
        sim::Simulator::get().startClock();
    Sleep(80);
    check(driver.stop() == ASE_OK, "stop after 80 ms");
    if (options.realTime)
        sim::Simulator::get().stopClock();
    check(driver.stop() == ASE_InvalidMode, "a second stop is refused");
    check(driver.disposeBuffers() == ASE_OK, "dispose after the short run");
    g_stream = nullptr;
    delete s;
    driver.release();
    return failures_ == before;
}

namespace {
struct Teardown {
    AsioDriver driver;
    ASIOError stopResult;
    ASIOError disposeResult;
    ULONG releaseResult;
};
DWORD WINAPI teardownThread(LPVOID arg) {
    auto* t = static_cast<Teardown*>(arg);
    t->stopResult = t->driver.stop();
    t->disposeResult = t->driver.disposeBuffers();
    t->releaseResult = t->driver.release();
    return 0;
}
}  // namespace

bool HostSession::teardownFromAnotherThread(const HostOptions& options) {
    AsioDriver driver = createInitialised();
    if (!driver.valid())
        return false;
    const int before = failures_;
    StreamState* s = beginPairStream(driver, options.frames, 1);
    s->periodDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    check(driver.createBuffers(s->infos, 2, options.frames, &g_callbacksWithTimeInfo) == ASE_OK, "buffers");
    sim::Simulator::get().takeCounter();  // each driven period moves the counter one period on
    check(driver.start() == ASE_OK, "start");
    for (int p = 0; p < 4; ++p)
        check(drivePeriod(*s), "period before the teardown");
    Teardown t{driver, ASE_OK, ASE_OK, 99};
    HANDLE thread = CreateThread(nullptr, 0, teardownThread, &t, 0, nullptr);
    check(thread != nullptr, "teardown thread started");
    if (thread) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    check(t.stopResult == ASE_OK && t.disposeResult == ASE_OK && t.releaseResult == 0,
          "stop, disposeBuffers and the last Release on another thread");
    sim::Simulator::get().useRealTime();
    CloseHandle(s->periodDone);
    g_stream = nullptr;
    delete s;
    return failures_ == before;
}

bool HostSession::fieldPatterns(const HostOptions& options) {
    const int before = failures_;
    std::fprintf(out_, "Host patterns:\n");
    // Probing: one instance per rate tested, created and released again.
    static const double probeRates[] = {44100, 48000, 96000, 22050};
    for (double rate : probeRates) {
        AsioDriver driver = createInitialised();
        if (!driver.valid())
            return false;
        check((driver.canSampleRate(rate) == ASE_OK) == (rate != 22050), "probe instance answers canSampleRate");
        check(driver.release() == 0, "probe instance released");
    }
    check(source_.canUnload(), "no object left after probing");
    std::fprintf(out_, "  probing with an instance per rate: done\n");

    AsioDriver driver = createInitialised();
    if (!driver.valid())
        return false;
    for (int r = 4000; r <= 192000; r += 1000)
        driver.canSampleRate(r);  // hosts sweep; only the answers for the table matter below
    check(driver.canSampleRate(44100) == ASE_OK && driver.canSampleRate(11025) == ASE_NoClock, "rate sweep");
    check(driver.outputReady() == ASE_OK || driver.outputReady() == ASE_NotPresent,
          "outputReady before createBuffers only tells whether it is supported");
    int32_t in = 0, out = 0;
    check(driver.getLatencies(&in, &out) == ASE_OK && in > 0 && out > 0, "latencies before createBuffers");
    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOTrue;
    check(driver.getChannelInfo(&info) == ASE_OK, "channel info before createBuffers");
    ASIOBufferInfo two[2] = {{ASIOTrue, 0, {nullptr, nullptr}}, {ASIOFalse, 0, {nullptr, nullptr}}};
    check(driver.createBuffers(two, 2, options.frames, &g_callbacksPlain) == ASE_OK, "first createBuffers");
    check(driver.disposeBuffers() == ASE_OK, "disposeBuffers in between");
    check(driver.createBuffers(two, 2, options.frames, &g_callbacksPlain) == ASE_OK, "second createBuffers");
    check(driver.disposeBuffers() == ASE_OK, "second disposeBuffers");
    check(driver.release() == 0, "released");
    std::fprintf(out_, "  rate sweep, early outputReady, queries before buffers, buffers twice: done\n");

    streamWithoutTimeInfo(options);
    std::fprintf(out_, "  a host that answers no to time information: done\n");
    shortStartStop(options);
    std::fprintf(out_, "  short start, 80 ms, stop with dummy buffers: done\n");
    teardownFromAnotherThread(options);
    std::fprintf(out_, "  stop, dispose and release on another thread: done\n");
    check(source_.canUnload(), "module may unload after the patterns");
    std::fflush(out_);
    return failures_ == before;
}

bool HostSession::wholeSession(const HostOptions& options, StreamResult& result) {
    AsioDriver driver = createInitialised();
    if (!driver.valid())
        return false;
    report(driver);
    std::fprintf(out_, "Streaming %s: %d card(s), %d Hz, %d frames per half%s\n",
                 options.realTime ? "in real time" : "period by period", options.cards, int(options.rate),
                 int(options.frames), options.timeInfo ? ", with time information" : "");
    std::fflush(out_);
    stream(driver, options, result);
    std::fprintf(out_, "Callbacks:       %llu for %llu signals (missed %llu)\n", (unsigned long long)result.callbacks,
                 (unsigned long long)result.signals, (unsigned long long)result.missed);
    std::fprintf(out_, "Against the cards' time: %s\n", cardsTimeSummary(result).c_str());
    std::fprintf(out_, "Wake to callback: p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us\n", result.p50us,
                 result.p99us, result.p999us, result.maxUs);
    std::fprintf(out_, "Re-syncs:        %llu (the driver's overload messages)\n", (unsigned long long)result.overloads);
    if (options.periodCpu)
        std::fprintf(out_, "Period thread:   %.2f us of processor time per period\n", result.cpuPerPeriodUs);
    std::fprintf(out_, "Playback:        %s\n", playbackSummary(result).c_str());
    std::fprintf(out_, "Loopback:\n");
    for (int c = 0; c < result.inputChannels; ++c)
        std::fprintf(out_, "  in %2d <- out %2d: %s (%llu halves right, %llu wrong)\n", c, c,
                     result.halvesWrong[c] == 0 && result.halvesVerified[c] > 0 ? "clean" : "FAULTY",
                     (unsigned long long)result.halvesVerified[c], (unsigned long long)result.halvesWrong[c]);
    check(driver.release() == 0, "last Release destroys the driver");
    check(source_.canUnload(), "DllCanUnloadNow allows unloading");
    std::fflush(out_);
    return result.ok && failures_ == 0;
}

std::string cardsTimeSummary(const StreamResult& r) {
    if (!r.cardsTimeKnown)
        return "not judged (their run's time is not known)";
    char text[200];
    std::snprintf(text, sizeof text,
                  "%llu right, %llu ahead, %llu behind (%llu after a wake-up more than a period late)",
                  (unsigned long long)r.halvesRight, (unsigned long long)r.halvesAhead,
                  (unsigned long long)r.halvesBehind, (unsigned long long)r.halvesBehindLate);
    return text;
}

std::string playbackSummary(const StreamResult& r) {
    if (!r.captureChecked)
        return "not compared (no half was written in time)";
    char text[200];
    int n = std::snprintf(text, sizeof text, "%llu frames compared, %llu differ, %llu halves not written (dropouts)",
                          (unsigned long long)r.captureFramesChecked, (unsigned long long)r.captureMismatches,
                          (unsigned long long)r.halvesNotWritten);
    if (r.halvesOverwritten > 0 && n > 0 && size_t(n) < sizeof text)
        std::snprintf(text + n, sizeof text - size_t(n), ", %llu written over before the cards played them",
                      (unsigned long long)r.halvesOverwritten);
    return text;
}

bool writeWav(const std::string& path, const std::vector<std::vector<int32_t>>& channels, int32_t rate) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    size_t frames = 0;
    for (auto& c : channels)
        frames = std::max(frames, c.size());
    const uint16_t count = static_cast<uint16_t>(channels.size());
    const uint32_t dataBytes = static_cast<uint32_t>(frames * count * 4);
    auto put32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto put16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    put32(36 + dataBytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    put32(16);
    put16(1);  // integer PCM
    put16(count);
    put32(static_cast<uint32_t>(rate));
    put32(static_cast<uint32_t>(rate) * count * 4);
    put16(static_cast<uint16_t>(count * 4));
    put16(32);
    std::fwrite("data", 1, 4, f);
    put32(dataBytes);
    for (size_t i = 0; i < frames; ++i)
        for (auto& c : channels) {
            int32_t v = i < c.size() ? c[i] : 0;
            std::fwrite(&v, 4, 1, f);
        }
    return std::fclose(f) == 0;
}
