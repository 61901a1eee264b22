/*
 * Turns the callbacks' records into a StreamResult once the stream has stopped, and words the
 * summary from it. takeRecords copies the channel counts, the loopback counters and the
 * cards'-time counters. It takes the latency percentiles from a sorted copy of the samples and
 * fills the timeline with per-period times, missed signals, re-syncs and processor time.
 * cardsTimeSummary and playbackSummary make the lines that printSummary and the session page
 * share, so the two read alike.
 */
#include "session_results.h"

#include <algorithm>

#include "host_callbacks.h"

using host_callbacks::PeriodRecord;
using host_callbacks::StreamState;

namespace {

// The vector is taken by value, so sorting leaves the recorded order intact. The index rounds
// p·(n−1) to the nearest whole number: with 1000 samples, p 0.99 gives 989.01 + 0.5, which is
// index 989, and p 1.0 picks the largest. Samples are in nanoseconds and come back in
// microseconds.
double percentile(std::vector<uint32_t> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t at = static_cast<size_t>(p * double(values.size() - 1) + 0.5);
    return values[at] / 1000.0;
}

// The per-period records as the report draws them: times from the first callback, and each
// signal that never became a callback marked where the callback after it came (or at the end).
void fillTimeline(const StreamState& s, int32_t rate, uint64_t signalsAtStart, StreamResult& result) {
    report::Timeline& t = result.timeline;
    // The period in microseconds: 256 frames at 48000 Hz give 5333.3 µs.
    t.periodUs = 1e6 * double(s.frames) / double(rate);
    t.reserve(s.periods.size());
    // Times count from the first callback's entry, so the first point sits at 0 s.
    const uint64_t first = s.periods.empty() ? 0 : s.periods.front().entryNs;
    // served is the highest signal count a callback has seen so far. It starts at the count of the
    // run request, so a first callback at signalsAtStart + 1 misses nothing.
    uint64_t served = signalsAtStart;
    for (size_t i = 0; i < s.periods.size(); ++i) {
        const PeriodRecord& p = s.periods[i];
        t.atS.push_back(double(p.entryNs - first) / 1e9);
        // A record beyond the latency samples gets 0 as its wake time.
        t.wakeUs.push_back(i < s.latencyNs.size() ? float(s.latencyNs[i]) / 1000.f : 0.f);
        t.callbackUs.push_back(float(p.callbackNs) / 1000.f);
        if (s.measureCpu)
            t.cpuUs.push_back(i ? float(p.threadCpuNs - s.periods[i - 1].threadCpuNs) / 1000.f : 0.f);
        // A callback that sees more than one new signal marks the extra ones as missed at its own
        // time: with served 10 and p.signals 13, it marks 2.
        if (p.signals > served + 1)
            t.missed.emplace_back(t.atS.back(), p.signals - served - 1);
        // max keeps served from going back if a later record holds a lower count.
        served = std::max(served, p.signals);
    }
    // result.signals counts from the run, so adding signalsAtStart puts it on served's scale.
    // Signals after the last callback are marked missed at that callback's time, and with no
    // callbacks none are marked.
    if (result.signals + signalsAtStart > served && !t.atS.empty())
        t.missed.emplace_back(t.atS.back(), result.signals + signalsAtStart - served);
    result.overloads = s.overloads.load();
    // Only the first kMaxOverloads re-syncs have a recorded position, while the count itself may
    // be higher.
    for (uint64_t n = 0; n < std::min<uint64_t>(result.overloads, host_callbacks::kMaxOverloads); ++n) {
        // The recorded period index is clamped to the last record, or to 0 when there are no
        // records; in that case the time falls back to 0.
        const size_t at = size_t(std::min<uint64_t>(s.overloadAt[n], s.periods.size() ? s.periods.size() - 1 : 0));
        t.resyncs.push_back(at < t.atS.size() ? t.atS[at] : 0);
    }
    // The mean spans the first record to the last, that is size − 1 intervals, so it needs at
    // least two records.
    if (s.measureCpu && s.periods.size() > 1)
        result.cpuPerPeriodUs = double(s.periods.back().threadCpuNs - s.periods.front().threadCpuNs) / 1000.0 /
                                double(s.periods.size() - 1);
    result.latencyNs = s.latencyNs;
}

}  // namespace

void takeRecords(const StreamState& s, int32_t rate, uint64_t signalsAtStart, StreamResult& result) {
    result.inputChannels = s.inputs;
    result.outputChannels = s.outputs;
    result.p50us = percentile(s.latencyNs, 0.50);
    result.p99us = percentile(s.latencyNs, 0.99);
    result.p999us = percentile(s.latencyNs, 0.999);
    result.maxUs = percentile(s.latencyNs, 1.0);
    fillTimeline(s, rate, signalsAtStart, result);
    // Only the first s.inputs entries of the per-input counters are copied.
    result.halvesVerified.assign(s.halvesVerified, s.halvesVerified + s.inputs);
    result.halvesWrong.assign(s.halvesWrong, s.halvesWrong + s.inputs);
    result.cardsTimeKnown = s.cardsTimeKnown;
    result.halvesRight = s.cardsTime.right;
    result.halvesAhead = s.cardsTime.ahead;
    result.halvesBehind = s.cardsTime.behind;
    result.halvesBehindLate = s.cardsTime.behindLate;
}

std::string cardsTimeSummary(const StreamResult& r) {
    // Without the time of the cards' run, no callback's half can be judged.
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
    // The note about halves written over is appended only when there are some and the first part
    // fitted; n is the count of characters that first part took.
    if (r.halvesOverwritten > 0 && n > 0 && size_t(n) < sizeof text)
        std::snprintf(text + n, sizeof text - size_t(n), ", %llu written over before the cards played them",
                      (unsigned long long)r.halvesOverwritten);
    return text;
}

void printSummary(FILE* out, const StreamResult& result, bool periodCpu) {
    std::fprintf(out, "Callbacks:       %llu for %llu signals (missed %llu)\n", (unsigned long long)result.callbacks,
                 (unsigned long long)result.signals, (unsigned long long)result.missed);
    std::fprintf(out, "Against the cards' time: %s\n", cardsTimeSummary(result).c_str());
    std::fprintf(out, "Wake to callback: p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us\n", result.p50us,
                 result.p99us, result.p999us, result.maxUs);
    std::fprintf(out, "Re-syncs:        %llu (the driver's overload messages)\n", (unsigned long long)result.overloads);
    // The processor line is printed only when it was measured, since otherwise the value stays 0.
    if (periodCpu)
        std::fprintf(out, "Period thread:   %.2f us of processor time per period\n", result.cpuPerPeriodUs);
    std::fprintf(out, "Playback:        %s\n", playbackSummary(result).c_str());
    std::fprintf(out, "Loopback:\n");
    // Each input is called clean by the same rule as the page's loopback pass: no wrong half and
    // at least one right one.
    for (int c = 0; c < result.inputChannels; ++c)
        std::fprintf(out, "  in %2d <- out %2d: %s (%llu halves right, %llu wrong)\n", c, c,
                     result.halvesWrong[c] == 0 && result.halvesVerified[c] > 0 ? "clean" : "FAULTY",
                     (unsigned long long)result.halvesVerified[c], (unsigned long long)result.halvesWrong[c]);
}
