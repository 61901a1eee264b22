/*
 * Takes one driver through a host's session: creation and init, a report of what it says of itself
 * with every slot of its interface called once, a stream on the simulated cards, then the last
 * Release and the module's answer to unloading. Every check prints a FAILED line and adds to
 * failures_. Each phase returns whether that count stayed the same while it ran. stream builds a
 * StreamState on the heap, sizes its storage before the start and installs it for the callbacks.
 * It runs the cards in real time or period by period, then compares their captures half by half
 * with the test signal before clearing the stream and deleting it. wholeSession calls
 * createInitialised, report, stream and printSummary in that order on one driver.
 */
#include "host_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "cards_time.h"
#include "host_callbacks.h"
#include "simulator.h"
#include "test_signal.h"
#include "wav_file.h"

using host_callbacks::kMaxChannels;
using host_callbacks::kMaxLatencySamples;
using host_callbacks::StreamState;

namespace {

// Decides between a progress line rewritten in place with '\r' and a new line every tenth poll.
bool isInteractive(FILE* out) {
#ifdef _WIN32
    return _isatty(_fileno(out)) != 0;
#else
    return isatty(fileno(out)) != 0;
#endif
}

}  // namespace

// Returns the condition, so a caller can use the check as its own test.
bool HostSession::check(bool condition, const char* what) {
    if (!condition) {
        ++failures_;
        std::fprintf(out_, "  FAILED: %s\n", what);
        std::fflush(out_);
    }
    return condition;
}

// On a creation failure the invalid driver comes back after the source's error text is printed. On
// an init failure the driver is still returned, valid, after the driver's own message is printed.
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
    // The facts are rebuilt from nothing on each report.
    facts_ = DriverFacts{};
    facts_.name = name;
    facts_.errorText = message;
    facts_.version = int(driver.getDriverVersion());
    // dir 1 lists the inputs first, then dir 0 the outputs. The same value serves as info.isInput.
    for (int dir = 1; dir >= 0; --dir) {
        int32_t count = dir ? inputs : outputs;
        std::fprintf(out_, "  %-7s", dir ? "in:" : "out:");
        for (int32_t c = 0; c < count; ++c) {
            ASIOChannelInfo info{};
            info.channel = c;
            info.isInput = dir;
            // Every channel must carry 32-bit little-endian integers.
            check(driver.getChannelInfo(&info) == ASE_OK && info.type == ASIOSTInt32LSB, "getChannelInfo");
            // Four names per line: with c = 4 the separator becomes a new, indented line, and with
            // c = 0 it is a single space.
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
    // Fifteen common rates are tried, and exactly seven must be accepted.
    static const double common[] = {4000,  8000,  11025, 16000, 22050, 24000,  32000, 44100,
                                     48000, 64000, 88200, 96000, 128000, 176400, 192000};
    int accepted = 0;
    for (double r : common) {
        if (driver.canSampleRate(r) == ASE_OK) {
            std::fprintf(out_, " %.0f", r);
            // acceptedRates holds the accepted rates separated by spaces, for example "44100
            // 48000".
            facts_.acceptedRates += (accepted ? " " : "") + std::to_string(int(r));
            ++accepted;
        }
    }
    std::fprintf(out_, "\n");
    check(accepted == 7, "exactly the seven supported rates are accepted");
    ASIOClockSource clocks[4] = {};
    // There is room for four sources; the driver must report exactly one.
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
    // QueryInterface adds a reference, which is released again before the count check. That check
    // then expects 2 from AddRef, since the session holds the only other reference.
    check(driver.queryInterface(CLSID_AsioDirectSound, &same) == S_OK && same == driver.pointer(),
          "QueryInterface for the driver's class id gives the same face");
    if (same)
        driver.release();
    check(driver.addRef() == 2 && driver.release() == 1, "AddRef and Release count");
    check(driver.controlPanel() == ASE_OK, "controlPanel");
    check(driver.future(kAsioSetInputMonitor, nullptr) == ASE_SUCCESS && driver.future(99, nullptr) == ASE_NotPresent,
          "future selectors");
    // Only clock source 0 exists, so 1 must be refused as an invalid parameter.
    check(driver.setClockSource(0) == ASE_OK && driver.setClockSource(1) == ASE_InvalidParameter, "setClockSource");
    ASIOSampleRate rate = 0;
    driver.getSampleRate(&rate);
    check(driver.setSampleRate(rate) == ASE_OK, "setSampleRate with the current rate");
    // 44100.7 truncates to 44100 and is accepted; 44099.99 truncates to 44099 and is refused with
    // ASE_NoClock.
    check(driver.canSampleRate(44100.7) == ASE_OK && driver.canSampleRate(44099.99) == ASE_NoClock,
          "canSampleRate takes the integer part of a double");
    // Both values are seeded with 1, so a call that returns ASE_OK without writing the position
    // fails on hi == lo == 0.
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
    // In real time, 10 s at 48000 Hz with 256 frames gives 1875 + 64 = 1939 periods. When driven,
    // it is drivenPeriods + 8. The callback appends records only while size is below capacity, so
    // these reserves bound the records and keep allocation out of the callback. writes gets 64
    // more entries for halves handed beyond the estimate.
    const size_t expectedPeriods =
        options.realTime ? size_t(options.seconds * options.rate / options.frames) + 64 : size_t(options.drivenPeriods) + 8;
    s->latencyNs.reserve(std::min(expectedPeriods, kMaxLatencySamples));
    s->periods.reserve(std::min(expectedPeriods, kMaxLatencySamples));
    s->measureCpu = options.periodCpu;
    s->realTime = options.realTime;
    s->writes.resize(expectedPeriods + 64);
    // Only driven streams get the event; in real time waitForCallbacks polls with Sleep(1).
    if (!options.realTime)
        s->periodDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    host_callbacks::setStream(s);

    int32_t inputs = 0, outputs = 0;
    driver.getChannels(&inputs, &outputs);
    // Each direction is capped at kMaxChannels, which fits the 2 * kMaxChannels entries of infos.
    s->inputs = std::min<int32_t>(inputs, kMaxChannels);
    s->outputs = std::min<int32_t>(outputs, kMaxChannels);
    // Inputs come first, then outputs, with channel numbers starting again at 0. With 8 inputs and
    // 8 outputs, k = 10 is output channel 2.
    for (int k = 0; k < s->inputs + s->outputs; ++k) {
        s->infos[k].isInput = k < s->inputs ? ASIOTrue : ASIOFalse;
        s->infos[k].channelNum = k < s->inputs ? k : k - s->inputs;
        s->infos[k].buffers[0] = s->infos[k].buffers[1] = nullptr;
    }
    // The capture must hold every frame the host writes, for the bit-for-bit check.
    cards.setCaptureLimit(expectedPeriods * size_t(options.frames) + 4 * size_t(options.frames));
    cards.setInputSource(sim::InputSource::Loopback);
    cards.clearCaptures();

    ASIOCallbacks* callbacks = host_callbacks::table(options.timeInfo);
    bool ok = check(driver.createBuffers(s->infos, s->inputs + s->outputs, options.frames, callbacks) == ASE_OK,
                    "createBuffers for every channel");
    // The loop stops at the first channel that lacks a half.
    for (int k = 0; ok && k < s->inputs + s->outputs; ++k)
        ok = check(s->infos[k].buffers[0] && s->infos[k].buffers[1], "every channel has both halves");
    // A host learns whether the driver takes outputReady by calling it once up front.
    s->useOutputReady = ok && driver.outputReady() == ASE_OK;

    // This value is used if the stream never starts; once start is called, it is replaced by the
    // count at the run request.
    uint64_t signalsAtStart = cards.signals();
    // The cards complete nothing before their run request, whatever their clock does.
    s->countedCard = s->outputs > 0 ? (s->outputs - 1) / 4 : 0;
    s->framesBeforeRun = cards.framesPlayed(s->countedCard);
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
            // The loop polls every 100 ms until the requested seconds have passed. "In flight" is
            // the signals since the run minus the callbacks returned.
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
            check(host_callbacks::waitForCallbacks(*s, s->callbacks.load() + 3, 2000),
                  "callbacks keep coming until stop");
        } else {
            // The loop stops at the first driven period whose callback has not returned within
            // drivePeriod's 10 s.
            for (int p = 0; p < options.drivenPeriods; ++p)
                if (!check(host_callbacks::drivePeriod(*s), "callback for a driven period"))
                    break;
        }
        if (options.realTime) {
            // The cards stop signalling first; the signals already sent still become
            // callbacks, and only a signal that never does counts as missed.
            cards.stopClock();
            // The wait's outcome is not checked here; signals still without a callback show as
            // missed below.
            host_callbacks::waitForCallbacks(*s, cards.signals() - signalsAtStart, 500);
        }
        // The signals are counted after that wait and before the stop.
        const uint64_t signals = cards.signals() - signalsAtStart;
        check(driver.stop() == ASE_OK, "stop");
        cards.useRealTime();  // the counter back to real time, whichever way the cards ran
        // A signal that arrives while the previous callback still runs merges with the next.
        result.signals = signals;
        result.callbacks = s->callbacks.load();
        // Clamped at zero: 1000 signals and 998 callbacks give 2 missed, and more callbacks than
        // signals give 0.
        result.missed = signals > result.callbacks ? signals - result.callbacks : 0;
    }
    // Buffers are disposed even when createBuffers or start failed.
    check(driver.disposeBuffers() == ASE_OK, "disposeBuffers");

    // The half counts checked below come from result fields that nothing else in this method
    // fills.
    takeRecords(*s, options.rate, signalsAtStart, result);
    check(!s->badIndex, s->cardsTimeKnown ? "each half index is 0 or 1 and matches the position handed with it"
                                          : "each half is the one the cards completed last (0, 1, 0, 1 but for "
                                            "dropouts made up)");
    check(result.halvesAhead == 0, "no callback is handed a half the cards have not completed yet");
    check(result.halvesBehind == result.halvesBehindLate,
          "no callback is handed an older half than the cards' last, but after a wake-up more than a period late");
    // Only a host that asked for time information needs every callback to arrive through
    // bufferSwitchTimeInfo.
    check(!options.timeInfo || s->timeInfoCallbacks.load() == result.callbacks,
          "a host that wants time information gets bufferSwitchTimeInfo");
    check(result.callbacks > 4, "the driver calls back while streaming");
    if (!options.realTime)
        check(result.callbacks == uint64_t(options.drivenPeriods), "one callback per driven period");

    // What the host wrote comes out of the cards bit for bit, half by half, wherever the host
    // got to write the half in time; a dropout leaves halves out, never the whole comparison.
    std::vector<std::vector<int32_t>> captures;
    // Output k is captured from card k / 4, slot k % 4; output 5 is card 1, slot 1.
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
    // Without outputs there is nothing to compare, so the check is skipped.
    check(s->outputs == 0 || result.captureChecked,
          "some of what the host wrote could be compared with what the cards played");
    check(result.captureMismatches == 0, "the cards play what the host wrote, bit for bit");

    uint64_t verifiedHalves = 0;
    for (int c = 0; c < s->inputs; ++c) {
        verifiedHalves += result.halvesVerified[c];
        check(result.halvesWrong[c] == 0, "every input half carries its own channel's signal");
        // The loop check applies only from 8 callbacks on, since early input halves may still be
        // silence.
        check(result.callbacks < 8 || result.halvesVerified[c] > 0, "the loop delivers the signal to every input");
    }
    if (!options.wavPath.empty())
        check(writeWav(options.wavPath, captures, options.rate), "WAV file written");

    // The event is closed and the stream cleared before the delete, so no callback reaches freed
    // state.
    if (s->periodDone)
        CloseHandle(s->periodDone);
    host_callbacks::setStream(nullptr);
    delete s;
    result.ok = failures_ == before;
    return result.ok;
}

// report's result is not used here: its failures are already counted in failures_, which the final
// return requires to be zero across every phase.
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
    printSummary(out_, result, options.periodCpu);
    // The session's reference must be the last, so this Release must return 0.
    check(driver.release() == 0, "last Release destroys the driver");
    check(source_.canUnload(), "DllCanUnloadNow allows unloading");
    std::fflush(out_);
    return result.ok && failures_ == 0;
}
