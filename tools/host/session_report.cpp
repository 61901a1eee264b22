/*
 * Builds the session page from a SessionReport. The page has a title with the driver's name and
 * the cards' settings, a line with the UTC time and the verdict, fact tables for the driver and
 * for the session, and five figures drawn from the stream's records. The session table uses
 * cardsTimeSummary and playbackSummary, so its lines read as the printed summary does. The
 * function only reads its inputs, and its result is what report::Document::writeHtml returns for
 * the path.
 */
#include "session_report.h"

#include <ctime>

using report::Fact;
using report::format;

namespace {

// When gmtime fails the text stays empty, and the page shows no time.
std::string utcNow() {
    char text[32] = "";
    const std::time_t now = std::time(nullptr);
    if (const std::tm* t = std::gmtime(&now))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", t);
    return text;
}

// Loopback per input channel and playback per output channel, over the same columns.
std::string channelMatrix(const StreamResult& r) {
    // The grid is as wide as the larger of the two channel counts: with 2 inputs and 4 outputs,
    // columns 3 and 4 show the loopback as not checked.
    const int columns = std::max(r.inputChannels, r.outputChannels);
    std::vector<std::string> names;
    report::VerdictRow loopback{"loopback in \xE2\x86\x90 out", {}, {}};
    report::VerdictRow playback{"playback out", {}, {}};
    for (int c = 0; c < columns; ++c) {
        names.push_back(std::to_string(c + 1));
        if (c < r.inputChannels) {
            const uint64_t right = r.halvesVerified[size_t(c)], wrong = r.halvesWrong[size_t(c)];
            // A channel passes only with no wrong half and at least one right one, so a loop that
            // never filled counts as failed.
            loopback.cells.push_back(wrong == 0 && right > 0 ? report::Verdict::Pass : report::Verdict::Fail);
            loopback.details.push_back(format("in %d <- out %d: %llu halves right, %llu wrong", c, c,
                                              (unsigned long long)right, (unsigned long long)wrong));
        } else {
            loopback.cells.push_back(report::Verdict::NotChecked);
            loopback.details.push_back("no input of this number");
        }
        // A playback cell is judged only when the capture was compared and a count exists for this
        // output; otherwise it reads not checked.
        if (r.captureChecked && size_t(c) < r.playbackMismatches.size()) {
            const uint64_t differ = r.playbackMismatches[size_t(c)];
            playback.cells.push_back(differ == 0 ? report::Verdict::Pass : report::Verdict::Fail);
            playback.details.push_back(format("out %d: %llu frames differ", c, (unsigned long long)differ));
        } else {
            playback.cells.push_back(report::Verdict::NotChecked);
            playback.details.push_back("not compared (no half was written in time)");
        }
    }
    return report::verdictMatrix(names, {loopback, playback});
}

}  // namespace

bool writeSessionReport(const std::string& path, const SessionReport& s) {
    const DriverFacts& d = s.facts;
    const StreamResult& r = s.result;
    const HostOptions& o = s.options;
    // The title uses the cards, rate and frames from the options as asked, not from the driver's
    // report.
    report::Document doc(format("%s session: %d card(s), %d Hz, %d frames", d.name.c_str(), o.cards, int(o.rate),
                                int(o.frames)));
    doc.paragraph(format("plv3host, %s. Result: %s.", utcNow().c_str(), s.passed ? "PASS" : "FAIL"));
    // The driver table shows the facts as the session's last report printed them.
    doc.facts("Driver", {
                            {"name, version", format("%s, version %d", d.name.c_str(), d.version), ""},
                            {"module", s.driverPath, ""},
                            {"channels", format("%d inputs, %d outputs", int(d.inputs.size()), int(d.outputs.size())), ""},
                            report::channelList("inputs", d.inputs),
                            report::channelList("outputs", d.outputs),
                            {"latencies", format("input %d frames, output %d frames", int(d.inputLatency),
                                                 int(d.outputLatency)),
                             ""},
                            {"buffer size", format("min %d, max %d, preferred %d, granularity %d", int(d.minSize),
                                                   int(d.maxSize), int(d.preferredSize), int(d.granularity)),
                             ""},
                            {"sample rate", format("%.0f Hz; accepts %s", d.rate, d.acceptedRates.c_str()), ""},
                            {"clock source", d.clockSource, ""},
                        });
    // The streaming row follows the mode: seconds when in real time, the number of periods when
    // driven.
    doc.facts("Session",
              {
                  {"streaming", o.realTime ? format("in real time, %.1f s", o.seconds)
                                           : format("period by period, %d periods", o.drivenPeriods),
                   ""},
                  {"host callback", o.timeInfo ? "bufferSwitchTimeInfo" : "bufferSwitch", ""},
                  {"callbacks", format("%llu", (unsigned long long)r.callbacks), "callbacks"},
                  {"signals", format("%llu", (unsigned long long)r.signals), "signals"},
                  {"missed periods", format("%llu", (unsigned long long)r.missed), "missed"},
                  {"re-syncs", format("%llu", (unsigned long long)r.overloads), "resyncs"},
                  {"wake to callback p50", format("%.1f \xC2\xB5s", r.p50us), "p50"},
                  {"p99", format("%.1f \xC2\xB5s", r.p99us), "p99"},
                  {"p99.9", format("%.1f \xC2\xB5s", r.p999us), "p999"},
                  {"max", format("%.1f \xC2\xB5s", r.maxUs), "max"},
                  {"period thread", format("%.2f \xC2\xB5s of processor time per period", r.cpuPerPeriodUs), "cpu"},
                  {"against the cards' time", cardsTimeSummary(r), "cardstime"},
                  {"playback", playbackSummary(r), "playback"},
              });
    // The histogram gets the raw samples by pointer, together with the four percentiles
    // takeRecords already computed.
    doc.figure("latency", "Signal to callback: how late each callback came after the card's signal",
               report::latencyHistogram({{"driver to callback", &r.latencyNs, {r.p50us, r.p99us, r.p999us, r.maxUs}}}));
    // The timeline figure takes the totals of missed periods and re-syncs along with their marks
    // in the timeline.
    doc.figure("timeline", "The session, period by period",
               report::sessionTimeline(r.timeline, r.missed, r.overloads));
    doc.figure("channels", "Every channel's signal: loopback and playback", channelMatrix(r));
#ifdef _WIN32
    // Windows counts a thread's processor time in scheduler ticks: one period shows none or a
    // whole tick, and only the mean over many periods says how much it was.
    const char* cpuCaption = "Processor time per period (counted in scheduler ticks here: read the mean)";
#else
    // On other platforms the per-period values are shown without the warning about ticks.
    const char* cpuCaption = "Processor time per period";
#endif
    // The figure draws the per-period values from the timeline with the mean beside them; the
    // timeline holds those values only when processor time was measured, which main turns on
    // whenever a page is asked for.
    doc.figure("cpu", cpuCaption, report::cpuPerPeriod(r.timeline, r.cpuPerPeriodUs));
    return doc.writeHtml(path);
}
