// A session report a person can look at: one self-contained HTML page (no script, style
// sheet or font from elsewhere) with the figures drawn as inline SVG. The tools fill the
// per-period arrays while they stream, into storage reserved up front, and hand them over
// once the stream has stopped; nothing here runs on the period path.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace report {

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// One stream, period by period, in the order the callbacks came.
struct Timeline {
    double periodUs = 0;
    std::vector<double> atS;        // when each callback began, seconds from the first
    std::vector<float> wakeUs;      // the signal that ended the period to the callback's entry
    std::vector<float> callbackUs;  // the callback's entry to its return
    std::vector<float> cpuUs;       // the period thread's processor time since the callback before; may be empty
    std::vector<std::pair<double, uint64_t>> missed;  // when, and how many periods never became a callback
    std::vector<double> resyncs;                       // when the driver said it lost signals and re-synced

    void reserve(size_t periods);
};

// The figures of a latency distribution, as the tool printed them.
struct Marks {
    double p50 = 0, p99 = 0, p999 = 0, max = 0;  // microseconds
};

struct LatencySeries {
    std::string name;
    const std::vector<uint32_t>* ns = nullptr;  // one sample per callback, nanoseconds
    Marks marks;
};

// Each draws one figure as a standalone <svg> element.
// A log-scale histogram; the first series is drawn filled with its marks, the others
// (a bare reference) as outlines, and the legend gives every series' figures.
std::string latencyHistogram(const std::vector<LatencySeries>& series);
// Wake-up delay and callback duration over the session, missed periods and re-syncs
// marked above the plot with the totals the tool printed.
std::string sessionTimeline(const Timeline& t, uint64_t missedTotal, uint64_t resyncTotal);
// The period thread's processor time per period over the session, with its mean as printed.
std::string cpuPerPeriod(const Timeline& t, double meanUs);

enum class Verdict { Pass, Fail, NotChecked };
struct VerdictRow {
    std::string name;
    std::vector<Verdict> cells;
    std::vector<std::string> details;  // shown when the pointer rests on a cell
};
// Rows of verdicts over the same columns: green, red or grey.
std::string verdictMatrix(const std::vector<std::string>& columns, const std::vector<VerdictRow>& rows);

// A row of a facts table. A row with a key carries it as data-key, so that a check can read
// the value back and compare it with the tool's printed summary. A long value (a list of
// channels) can be folded away behind a short text.
struct Fact {
    Fact(std::string label, std::string value, std::string key = "", std::string folded = "")
        : label(std::move(label)), value(std::move(value)), key(std::move(key)), folded(std::move(folded)) {}
    std::string label, value, key, folded;
};

// A list of channel names as a folded fact: "32: first ... last", all of them when opened.
Fact channelList(const std::string& label, const std::vector<std::string>& names);

class Document {
public:
    explicit Document(std::string title) : title_(std::move(title)) {}
    void facts(const std::string& heading, const std::vector<Fact>& rows);
    void paragraph(const std::string& text);
    // `name` names the figure's file for writeFigures and its id in the page.
    void figure(const std::string& name, const std::string& caption, std::string svg);

    bool writeHtml(const std::string& path) const;
    // Each figure as its own SVG file: PREFIX-NAME.svg.
    bool writeFigures(const std::string& prefix) const;

private:
    struct Figure {
        std::string name, caption, svg;
    };
    std::string title_;
    std::string body_;
    std::vector<Figure> figures_;
};

std::string escape(const std::string& text);

}  // namespace report
