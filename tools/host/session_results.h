// What a session leaves for the report: the driver's facts as printed, the stream's figures
// and verdict counts, the per-period timeline drawn from the callbacks' records, and the
// summary lines, printed and shown on the page alike (session_report.h writes the page).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "report/report.h"

namespace host_callbacks {
struct StreamState;
}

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

// Takes what the callbacks recorded once the stream has stopped: the channels, the latency
// percentiles and samples, the timeline, the re-syncs, the processor time per period, the
// loopback counts and the verdicts by the cards' time. `result.signals` (the cards' signals
// since the run) must be set; signalsAtStart is the cards' count at the run request.
void takeRecords(const host_callbacks::StreamState& s, int32_t rate, uint64_t signalsAtStart, StreamResult& result);

// The summary's lines, as printed and as the session report shows them.
std::string cardsTimeSummary(const StreamResult& result);
std::string playbackSummary(const StreamResult& result);

// The stream's summary as the host tool prints it after the stream, from "Callbacks:" to the
// loopback line of every input; the period thread's line only when it was measured.
void printSummary(FILE* out, const StreamResult& result, bool periodCpu);
