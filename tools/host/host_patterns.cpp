/*
 * Runs the call patterns that hosts in the field use, each on driver objects of its own made
 * through the session, and counts every misbehaving step as a session failure through
 * HostSession::check. fieldPatterns runs them in a fixed order: probe instances per rate, one
 * instance with a rate sweep, queries before buffers and buffers made twice, then the plain-switch
 * stream, the short start and stop, and the teardown on another thread. The pair-stream patterns
 * put a heap StreamState in place for the callbacks with setStream, because the callbacks reach
 * their stream only through that global pointer. They must clear it with setStream(nullptr) before
 * deleting it. Each pattern reports whether the session's failure count stayed unchanged while it
 * ran.
 */
#include "host_patterns.h"

#include "host_callbacks.h"
#include "simulator.h"

using host_callbacks::StreamState;

namespace {

// A period-by-period stream of every channel with the plain buffer switch.
bool streamWithoutTimeInfo(HostSession& session, const HostOptions& options) {
    // A failed creation has already been counted and printed by createInitialised.
    AsioDriver driver = session.createInitialised();
    if (!driver.valid())
        return false;
    // The copy leaves the caller's options untouched: no bufferSwitchTimeInfo in the table, and
    // twenty driven periods, so stream's "one callback per driven period" check applies exactly.
    // There is also no progress line and no WAV file.
    HostOptions plain = options;
    plain.timeInfo = false;
    plain.realTime = false;
    plain.drivenPeriods = 20;
    plain.progress = false;
    plain.wavPath.clear();
    StreamResult result;
    bool ok = session.stream(driver, plain, result);
    // stream has already disposed the buffers; this Release ends the instance.
    driver.release();
    return ok;
}

// One input and one output of the same channel number: the least a host streams with.
StreamState* beginPairStream(const AsioDriver& driver, int32_t frames, int32_t channel) {
    // The caller owns the state. It must call setStream(nullptr) before deleting it. writes stays
    // empty, so the callback skips its in-time bookkeeping, and useOutputReady is false, so the
    // callback never calls outputReady.
    auto* s = new StreamState;
    s->driver = &driver;
    s->frames = frames;
    s->useOutputReady = false;
    s->inputs = 1;
    s->outputs = 1;
    // Index 0 is the input and index 1 the output of the same channel number; createBuffers fills
    // the null halves.
    s->infos[0] = ASIOBufferInfo{ASIOTrue, channel, {nullptr, nullptr}};
    s->infos[1] = ASIOBufferInfo{ASIOFalse, channel, {nullptr, nullptr}};
    host_callbacks::setStream(s);
    return s;
}

bool shortStartStop(HostSession& session, const HostOptions& options) {
    AsioDriver driver = session.createInitialised();
    if (!driver.valid())
        return false;
    const int before = session.failures();
    StreamState* s = beginPairStream(driver, options.frames, 0);
    session.check(driver.createBuffers(s->infos, 2, options.frames, host_callbacks::table(true)) == ASE_OK,
                  "dummy buffers");
    session.check(driver.start() == ASE_OK, "short start");
    // Without the clock, no half completes during the 80 ms when the cards are ticked by hand.
    if (options.realTime)
        sim::Simulator::get().startClock();
    Sleep(80);
    session.check(driver.stop() == ASE_OK, "stop after 80 ms");
    if (options.realTime)
        sim::Simulator::get().stopClock();
    // A stop on a stream already stopped must be refused with ASE_InvalidMode, not accepted again.
    session.check(driver.stop() == ASE_InvalidMode, "a second stop is refused");
    session.check(driver.disposeBuffers() == ASE_OK, "dispose after the short run");
    // Cleared before the delete, so a late callback or message finds no stream rather than freed
    // state.
    host_callbacks::setStream(nullptr);
    delete s;
    driver.release();
    return session.failures() == before;
}

// Carries the driver into the teardown thread and its three answers back out.
struct Teardown {
    AsioDriver driver;
    ASIOError stopResult;
    ASIOError disposeResult;
    ULONG releaseResult;
};

// Stop, dispose and the last Release, in that order, all on a thread that neither created the
// driver nor received its callbacks.
DWORD WINAPI teardownThread(LPVOID arg) {
    auto* t = static_cast<Teardown*>(arg);
    t->stopResult = t->driver.stop();
    t->disposeResult = t->driver.disposeBuffers();
    t->releaseResult = t->driver.release();
    return 0;
}

bool teardownFromAnotherThread(HostSession& session, const HostOptions& options) {
    AsioDriver driver = session.createInitialised();
    if (!driver.valid())
        return false;
    const int before = session.failures();
    StreamState* s = beginPairStream(driver, options.frames, 1);
    // An auto-reset event, so each callback wakes drivePeriod's wait once.
    s->periodDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    session.check(driver.createBuffers(s->infos, 2, options.frames, host_callbacks::table(true)) == ASE_OK, "buffers");
    sim::Simulator::get().takeCounter();  // each driven period moves the counter one period on
    session.check(driver.start() == ASE_OK, "start");
    // Four callbacks have returned by the time the teardown starts, so it stops a stream that is
    // really running.
    for (int p = 0; p < 4; ++p)
        session.check(host_callbacks::drivePeriod(*s), "period before the teardown");
    // releaseResult starts at 99, not 0, so the check passes only if the thread's Release returned
    // 0. The local driver is never released here, because that Release is expected to be the last.
    Teardown t{driver, ASE_OK, ASE_OK, 99};
    HANDLE thread = CreateThread(nullptr, 0, teardownThread, &t, 0, nullptr);
    session.check(thread != nullptr, "teardown thread started");
    if (thread) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    session.check(t.stopResult == ASE_OK && t.disposeResult == ASE_OK && t.releaseResult == 0,
                  "stop, disposeBuffers and the last Release on another thread");
    // The counter goes back to real time, as stream does after driven periods.
    sim::Simulator::get().useRealTime();
    CloseHandle(s->periodDone);
    host_callbacks::setStream(nullptr);
    delete s;
    return session.failures() == before;
}

}  // namespace

bool fieldPatterns(HostSession& session, const HostOptions& options) {
    const int before = session.failures();
    FILE* out = session.out();
    std::fprintf(out, "Host patterns:\n");
    // Probing: one instance per rate tested, created and released again.
    static const double probeRates[] = {44100, 48000, 96000, 22050};
    for (double rate : probeRates) {
        AsioDriver driver = session.createInitialised();
        if (!driver.valid())
            return false;
        // The answer must be ASE_OK exactly when the rate is not 22050: 48000 must be accepted,
        // and 22050 must give anything but ASE_OK.
        session.check((driver.canSampleRate(rate) == ASE_OK) == (rate != 22050),
                      "probe instance answers canSampleRate");
        session.check(driver.release() == 0, "probe instance released");
    }
    session.check(session.source().canUnload(), "no object left after probing");
    std::fprintf(out, "  probing with an instance per rate: done\n");

    AsioDriver driver = session.createInitialised();
    if (!driver.valid())
        return false;
    // 189 calls, from 4000 to 192000 in steps of 1000. 11025, checked next, lies off this grid.
    for (int r = 4000; r <= 192000; r += 1000)
        driver.canSampleRate(r);  // hosts sweep; only the answers for the table matter below
    session.check(driver.canSampleRate(44100) == ASE_OK && driver.canSampleRate(11025) == ASE_NoClock, "rate sweep");
    // Either answer passes, and the second call happens only when the first is not ASE_OK.
    session.check(driver.outputReady() == ASE_OK || driver.outputReady() == ASE_NotPresent,
                  "outputReady before createBuffers only tells whether it is supported");
    int32_t in = 0, outLatency = 0;
    session.check(driver.getLatencies(&in, &outLatency) == ASE_OK && in > 0 && outLatency > 0,
                  "latencies before createBuffers");
    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOTrue;
    session.check(driver.getChannelInfo(&info) == ASE_OK, "channel info before createBuffers");
    // One input and one output of channel 0 with the plain table, made, disposed and made again on
    // the same instance.
    ASIOBufferInfo two[2] = {{ASIOTrue, 0, {nullptr, nullptr}}, {ASIOFalse, 0, {nullptr, nullptr}}};
    ASIOCallbacks* plain = host_callbacks::table(false);
    session.check(driver.createBuffers(two, 2, options.frames, plain) == ASE_OK, "first createBuffers");
    session.check(driver.disposeBuffers() == ASE_OK, "disposeBuffers in between");
    session.check(driver.createBuffers(two, 2, options.frames, plain) == ASE_OK, "second createBuffers");
    session.check(driver.disposeBuffers() == ASE_OK, "second disposeBuffers");
    session.check(driver.release() == 0, "released");
    std::fprintf(out, "  rate sweep, early outputReady, queries before buffers, buffers twice: done\n");

    // The three results are not used here, since their failed checks are already in the session's
    // count that the final return compares.
    streamWithoutTimeInfo(session, options);
    std::fprintf(out, "  a host that answers no to time information: done\n");
    shortStartStop(session, options);
    std::fprintf(out, "  short start, 80 ms, stop with dummy buffers: done\n");
    teardownFromAnotherThread(session, options);
    std::fprintf(out, "  stop, dispose and release on another thread: done\n");
    session.check(session.source().canUnload(), "module may unload after the patterns");
    std::fflush(out);
    return session.failures() == before;
}
