// A host's session with the driver, shared by the host tool and the Windows test host:
// the driver's report, streaming a test signal through the simulated cards' loopback with
// its checks, and the call patterns hosts in the field use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "asio_host.h"
#include "report/report.h"

struct HostOptions {
    int cards = 2;
    int32_t rate = 48000;
    int32_t frames = 256;
    double seconds = 3.0;
    // Real time: the simulator's clock paces the periods. Driven: the host completes each
    // period itself and waits until the callback has returned (one thread runs at a time).
    bool realTime = true;
    int drivenPeriods = 200;
    bool timeInfo = true;
    bool progress = true;
    // Reads the period thread's processor time in every callback, for the report.
    bool periodCpu = false;
    std::string wavPath;
};

struct StreamResult {
    uint64_t callbacks = 0;
    uint64_t signals = 0;
    uint64_t missed = 0;
    double p50us = 0, p99us = 0, p999us = 0, maxUs = 0;
    int inputChannels = 0, outputChannels = 0;
    std::vector<uint64_t> halvesVerified;  // per input channel
    std::vector<uint64_t> halvesWrong;     // per input channel
    uint64_t captureFramesChecked = 0;
    uint64_t captureMismatches = 0;
    uint64_t halvesNotWritten = 0;   // no write in time for them (dropouts): not compared
    uint64_t halvesOverwritten = 0;  // written over before the cards played them: not compared
    std::vector<uint64_t> playbackMismatches;  // per output channel, when compared
    bool captureChecked = false;               // some frames could be compared
    // Each callback's half against the one the cards had completed last at its entry.
    uint64_t halvesRight = 0, halvesAhead = 0, halvesBehind = 0;
    uint64_t halvesBehindLate = 0;  // of halvesBehind: excused, the callback came more than a period late
    bool cardsTimeKnown = false;
    double cpuPerPeriodUs = 0;       // the period thread's, when measured
    uint64_t overloads = 0;          // the driver's messages that it lost signals and re-synced
    std::vector<uint32_t> latencyNs;  // wake to callback, one per callback
    report::Timeline timeline;
    bool ok = false;
};

// What the driver reported, as printed, kept for the session report.
struct DriverFacts {
    std::string name, errorText, clockSource, acceptedRates;
    int version = 0;
    int32_t inputLatency = 0, outputLatency = 0;
    int32_t minSize = 0, maxSize = 0, preferredSize = 0, granularity = 0;
    double rate = 0;
    std::vector<std::string> inputs, outputs;  // channel names
};

class HostSession {
public:
    HostSession(DriverSource& source, FILE* out) : source_(source), out_(out) {}

    // Prints what the driver reports; false when a query answers unexpectedly.
    bool report(const AsioDriver& driver);
    // Streams the test signal; false when any check fails.
    bool stream(const AsioDriver& driver, const HostOptions& options, StreamResult& result);
    // Creates and releases drivers as hosts in the field do; false when any step misbehaves.
    bool fieldPatterns(const HostOptions& options);
    // One whole session: create, init, report, stream, release, unload allowed.
    bool wholeSession(const HostOptions& options, StreamResult& result);

    int failures() const { return failures_; }
    // What the last report() printed.
    const DriverFacts& facts() const { return facts_; }

private:
    bool check(bool condition, const char* what);
    void callEverySlot(const AsioDriver& driver);
    AsioDriver createInitialised();
    bool streamWithoutTimeInfo(const HostOptions& options);
    bool shortStartStop(const HostOptions& options);
    bool teardownFromAnotherThread(const HostOptions& options);

    DriverSource& source_;
    FILE* out_;
    int failures_ = 0;
    DriverFacts facts_;
};

// The test signal: the channel's number in the top byte, the frame count below it.
inline int32_t testSample(int channel, uint64_t frame) {
    return static_cast<int32_t>((uint32_t(channel + 1) << 24) | uint32_t(frame & 0xFFFFFF));
}

// The summary's lines, as printed and as the session report shows them.
std::string cardsTimeSummary(const StreamResult& result);
std::string playbackSummary(const StreamResult& result);

bool writeWav(const std::string& path, const std::vector<std::vector<int32_t>>& channels, int32_t rate);
