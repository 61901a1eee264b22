/*
 * Builds a single HTML report page, with SVG figures inline, from timing measurements: a histogram
 * of signal-to-callback latency, a session timeline, processor time per period, and a pass/fail
 * matrix. Each figure function draws into an Svg buffer using Scale, the axis helpers and legend,
 * then returns the finished markup as a string. Timeline keeps per-period vectors that run
 * parallel to atS. The timeline and processor-time figures first reduce those vectors to one
 * Column per pixel. Document appends fact tables, paragraphs and figures to body_ and also keeps
 * each figure, so writeHtml can emit the whole page and writeFigures can emit each figure as its
 * own SVG file.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace report {

// Formats printf-style into a string, trying a 256-byte stack buffer first and formatting a second
// time only when the result is longer. For example, a 300-character result gives n = 300: the
// string is sized to 301 for the terminator vsnprintf writes, then trimmed to 300. An encoding
// error (n < 0) yields an empty string.
std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char small[256];
    va_list copy;
    // vsnprintf consumes the va_list it is given, so the first attempt works on a copy and leaves
    // args intact for a possible second pass.
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    std::string out;
    if (n < 0) {
        va_end(args);
        return out;
    }
    if (size_t(n) < sizeof small) {
        out.assign(small, size_t(n));
    } else {
        out.resize(size_t(n) + 1);
        std::vsnprintf(&out[0], out.size(), fmt, args);
        out.resize(size_t(n));
    }
    va_end(args);
    return out;
}

// Replaces the four characters that would break element text or a double-quoted attribute; the
// apostrophe passes through, so markup built here must quote attributes with double quotes.
std::string escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Sizes the four per-period vectors for the expected period count; the missed and re-sync lists
// get a fixed 4096 regardless of the period count.
void Timeline::reserve(size_t periods) {
    atS.reserve(periods);
    wakeUs.reserve(periods);
    callbackUs.reserve(periods);
    cpuUs.reserve(periods);
    missed.reserve(4096);
    resyncs.reserve(4096);
}

namespace {

// The palette: one colour per meaning, the same in every figure.
const char* const kInk = "#222";
const char* const kGrid = "#e4e4e4";
const char* const kWake = "#1f6fb4";
const char* const kCallback = "#e07b00";
const char* const kCpu = "#2a9d4b";
const char* const kMissed = "#d62728";
const char* const kResync = "#8e44ad";
const char* const kReference = "#8a8a8a";
// A label drawn over lines keeps a white halo so that the lines do not cross its letters.
const char* const kHalo = " font-size=\"11\" stroke=\"#fff\" stroke-width=\"3\" paint-order=\"stroke\"";

// Picks the unit and precision by magnitude, e.g. 25300 gives "25 ms", 2500 gives "2.5 ms", 250
// gives "250 µs" and 42.37 gives "42.4 µs".
std::string microseconds(double us) {
    if (us >= 10000)
        return format("%.0f ms", us / 1000);
    if (us >= 1000)
        return format("%.1f ms", us / 1000);
    if (us >= 100)
        return format("%.0f \xC2\xB5s", us);
    return format("%.1f \xC2\xB5s", us);
}

// Meant for decade tick values, where %g prints the shortest form: 1e6 gives "1 s", 1000 gives "1
// ms", 100 gives "100 µs".
std::string decadeLabel(double us) {
    if (us >= 1000000)
        return format("%g s", us / 1e6);
    if (us >= 1000)
        return format("%g ms", us / 1000);
    return format("%g \xC2\xB5s", us);
}

// A drawing area of fixed size with the plot inside margins; every coordinate written is
// rounded to a tenth of a pixel so the files stay small.
class Svg {
public:
    // Writes the opening svg element and a white background rectangle; drawing calls append to
    // out_, and finish adds the closing tag without clearing the buffer.
    Svg(int width, int height) : width_(width), height_(height) {
        out_ = format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
                      "font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" font-size=\"12\" fill=\"%s\">\n"
                      "<rect width=\"%d\" height=\"%d\" fill=\"#fff\"/>\n",
                      width, height, width, height, kInk, width, height);
    }
    void line(double x1, double y1, double x2, double y2, const char* colour, double width = 1,
              const char* dash = nullptr) {
        // The dash attribute is added only when a pattern is given. The temporary string behind
        // c_str lives until the end of the full expression, so format still reads valid memory.
        out_ += format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"%g\"%s/>\n",
                       x1, y1, x2, y2, colour, width, dash ? format(" stroke-dasharray=\"%s\"", dash).c_str() : "");
    }
    void rect(double x, double y, double w, double h, const char* fill, const std::string& extra = "",
              const std::string& title = "") {
        // Negative sizes are clamped to zero because SVG treats a negative width or height as an
        // error.
        out_ += format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"%s", x, y,
                       std::max(w, 0.0), std::max(h, 0.0), fill, extra.c_str());
        close("rect", title);
    }
    void text(double x, double y, const std::string& s, const char* anchor = "start", const std::string& extra = "") {
        out_ += format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\"%s>", x, y, anchor, extra.c_str()) + escape(s) +
                "</text>\n";
    }
    void path(const std::string& d, const char* stroke, const char* fill, double width = 1.2,
              const std::string& title = "") {
        // An empty path is skipped, so callers can pass strings they built up that may have stayed
        // empty.
        if (d.empty())
            return;
        out_ += format("<path d=\"%s\" stroke=\"%s\" fill=\"%s\" stroke-width=\"%g\" stroke-linejoin=\"round\"",
                       d.c_str(), stroke, fill, width);
        close("path", title);
    }
    void raw(const std::string& s) { out_ += s; }
    // What the pointer resting on an element shows.
    void close(const char* element, const std::string& title) {
        out_ += title.empty() ? std::string("/>\n") : "><title>" + escape(title) + "</title></" + element + ">\n";
    }
    std::string finish() { return out_ + "</svg>\n"; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_, height_;
    std::string out_;
};

// A scale from values to pixels, linear or over decades.
struct Scale {
    double lo, hi, from, to;
    bool log;
    // Maps v from [lo, hi] onto the pixel range [from, to]; y scales pass from > to so values grow
    // upward. On a log scale v is first raised to lo, so zero lands on the low edge instead of at
    // minus infinity. Example: lo 1, hi 1000, from 320, to 62 maps v = 10 to 320 − 258/3 = 234.
    double operator()(double v) const {
        if (log) {
            v = std::max(v, lo);
            return from + (std::log10(v) - std::log10(lo)) / (std::log10(hi) - std::log10(lo)) * (to - from);
        }
        return from + (v - lo) / (hi - lo) * (to - from);
    }
};

// Rounds down or up to a power of ten, e.g. 3700 gives 1000 and 10000; an exact power such as 1000
// maps to itself both ways. Inputs at or below 1e-9 are clamped first so log10 stays finite.
double floorDecade(double v) { return std::pow(10.0, std::floor(std::log10(std::max(v, 1e-9)))); }
double ceilDecade(double v) { return std::pow(10.0, std::ceil(std::log10(std::max(v, 1e-9)))); }

// A tick step of 1, 2 or 5 times a power of ten giving about `count` ticks.
double niceStep(double span, int count) {
    // Example: span 7.3 with count 5 gives raw 1.46 and decade 1; 1 is below 1.46 and 2 is not, so
    // the step is 2.
    const double raw = span / std::max(count, 1);
    const double decade = floorDecade(raw);
    for (double m : {1.0, 2.0, 5.0})
        if (m * decade >= raw)
            return m * decade;
    return 10 * decade;
}

struct Frame {
    double left, top, right, bottom;
};

// Grid lines and labels of a vertical axis; a log axis gets one per decade.
void yAxis(Svg& svg, const Frame& f, const Scale& y, const std::string& label, bool timeLabels) {
    if (y.log) {
        // The 0.9999 and 1.0001 factors give a little slack, so a decade lying exactly on lo or hi
        // still gets its grid line despite rounding in the logs.
        for (double v = ceilDecade(y.lo * 0.9999); v <= y.hi * 1.0001; v *= 10) {
            svg.line(f.left, y(v), f.right, y(v), kGrid);
            svg.text(f.left - 6, y(v) + 4, timeLabels ? decadeLabel(v) : format("%g", v), "end");
        }
    } else {
        const double step = niceStep(y.hi - y.lo, 5);
        // Linear ticks start at y.lo itself rather than at a rounded multiple, so callers choose
        // lo on the step grid (cpuPerPeriod passes 0).
        for (double v = y.lo; v <= y.hi * 1.0001; v += step) {
            svg.line(f.left, y(v), f.right, y(v), kGrid);
            svg.text(f.left - 6, y(v) + 4, format("%g", v), "end");
        }
    }
    const double mid = (f.top + f.bottom) / 2;
    // The axis title is rotated a quarter turn about its own anchor at x = 16, centred on the plot
    // height.
    svg.text(16, mid, label, "middle", format(" transform=\"rotate(-90 16 %.1f)\"", mid));
}

void xAxis(Svg& svg, const Frame& f, const Scale& x, const std::string& label, bool timeLabels) {
    svg.line(f.left, f.bottom, f.right, f.bottom, kInk);
    if (x.log) {
        // Major ticks start at x.lo and step by ×10, so on a log axis lo must itself be a decade,
        // as latencyHistogram's x0 is. Each decade also gets unlabeled minor ticks at 2 to 9 times
        // its value.
        for (double v = x.lo; v <= x.hi * 1.0001; v *= 10) {
            svg.line(x(v), f.top, x(v), f.bottom, kGrid);
            svg.line(x(v), f.bottom, x(v), f.bottom + 4, kInk);
            svg.text(x(v), f.bottom + 17, timeLabels ? decadeLabel(v) : format("%g", v), "middle");
            for (int m = 2; m < 10 && v * m < x.hi; ++m)
                svg.line(x(v * m), f.bottom, x(v * m), f.bottom + 2.5, kInk);
        }
    } else {
        const double step = niceStep(x.hi - x.lo, 8);
        // step * 0.01 absorbs floating-point drift from repeated addition, so the last tick at hi
        // is not lost.
        for (double v = x.lo; v <= x.hi + step * 0.01; v += step) {
            svg.line(x(v), f.bottom, x(v), f.bottom + 4, kInk);
            svg.text(x(v), f.bottom + 17, format("%g", v), "middle");
        }
    }
    svg.text((f.left + f.right) / 2, f.bottom + 36, label, "middle");
}

struct Key {
    const char* colour;
    std::string text;
    bool outline = false;  // drawn as an outline in the figure
};

// A row of coloured keys, left to right from (x, y).
void legend(Svg& svg, double x, double y, const std::vector<Key>& keys) {
    for (auto& k : keys) {
        if (k.outline)
            svg.path(format("M%.1f %.1fh11v9h-11z", x + 0.5, y - 8.5), k.colour, "none", 1.4);
        else
            svg.rect(x, y - 9, 12, 10, k.colour);
        svg.text(x + 17, y, k.text);
        // Advances by the swatch, a gap, and an estimated 7 px per character of key text.
        x += 30 + 7.0 * double(k.text.size());
    }
}

}  // namespace

// Draws series[0] as filled bars and any further series as outlines, over a log–log histogram of
// all samples. The percentile marks come from series[0] only. When no series has a sample, the
// function returns before series[0] is read.
std::string latencyHistogram(const std::vector<LatencySeries>& series) {
    // The legend, one line a series, lies below the axis title.
    Svg svg(960, 372 + 16 * int(series.size()));
    const Frame f{78, 62, 930, 320};
    // lo starts high so the first sample replaces it; values are converted from ns to µs.
    double lo = 1e9, hi = 0;
    uint64_t samples = 0;
    for (auto& s : series)
        for (uint32_t ns : *s.ns) {
            lo = std::min(lo, ns / 1000.0);
            hi = std::max(hi, ns / 1000.0);
            ++samples;
        }
    if (samples == 0) {
        svg.text(svg.width() / 2.0, svg.height() / 2.0, "no callback measured", "middle");
        return svg.finish();
    }
    // Ten bins a decade: the body and a tail four decades out are both readable.
    const double x0 = std::max(0.1, floorDecade(lo)), x1 = std::max(ceilDecade(hi * 1.0001), x0 * 10);
    const int binsPerDecade = 10;
    // lround absorbs log10 results such as 2.9999999 for a ratio of two powers of ten.
    const int bins = int(std::lround(std::log10(x1 / x0))) * binsPerDecade;
    std::vector<std::vector<uint64_t>> counts(series.size(), std::vector<uint64_t>(size_t(bins), 0));
    // top starts at 1 so the y scale's upper decade is at least 1.
    uint64_t top = 1;
    for (size_t i = 0; i < series.size(); ++i)
        for (uint32_t ns : *series[i].ns) {
            const double us = std::max(ns / 1000.0, x0);
            // Samples below x0 fall into bin 0 and anything past the end into the last bin.
            // Example: 4.7 µs with x0 = 1 gives log10(4.7) × 10 = 6.72, which is bin 6.
            const int b = std::min(bins - 1, int(std::log10(us / x0) * binsPerDecade));
            top = std::max(top, ++counts[i][size_t(b)]);
        }
    const Scale x{x0, x1, f.left, f.right, true};
    // The axis starts below one so that a bin of a single callback still shows.
    const Scale y{0.5, ceilDecade(double(top) * 1.0001), f.bottom, f.top, true};
    yAxis(svg, f, y, "callbacks per bin (log scale)", false);
    xAxis(svg, f, x, "signal to callback (log scale)", true);
    // Left pixel of bin b; each bin spans a tenth of a decade, so edge(bins) equals the right edge
    // of the plot.
    auto edge = [&](int b) { return x(x0 * std::pow(10.0, double(b) / binsPerDecade)); };
    // The reference series as outlines over the measured one, so that both stay visible.
    static const char* const kOutlines[] = {"#333", kReference};
    for (size_t i = 0; i < series.size(); ++i) {
        const bool primary = i == 0;
        std::string d;
        for (int b = 0; b < bins; ++b) {
            const uint64_t c = counts[i][size_t(b)];
            if (c == 0)
                continue;
            if (primary)
                svg.rect(edge(b) + 0.5, y(double(c)), edge(b + 1) - edge(b) - 1, f.bottom - y(double(c)), kWake,
                         series.size() > 1 ? " fill-opacity=\"0.55\"" : " fill-opacity=\"0.85\"",
                         format("%s: %llu callbacks from %s", series[i].name.c_str(), (unsigned long long)c,
                                microseconds(x0 * std::pow(10.0, double(b) / binsPerDecade)).c_str()));
            else
                d += format("M%.1f %.1fV%.1fH%.1fV%.1f", edge(b), f.bottom, y(double(c)), edge(b + 1), f.bottom);
        }
        if (!primary)
            svg.path(d, kOutlines[(i - 1) % 2], "none", 1.4);
    }
    // The marks of the measured series, labels staggered so that close marks stay legible.
    const Marks& m = series[0].marks;
    const std::pair<const char*, double> marks[] = {{"p50", m.p50}, {"p99", m.p99}, {"p99.9", m.p999}, {"max", m.max}};
    struct Label {
        double x, y;
        std::string text;
        const char* anchor;
        const char* mark;
    };
    std::vector<Label> labels;
    double lastEnd = -1e9;  // where the label before ends
    int row = 0;
    for (auto& mark : marks) {
        // Mark values are in µs; one below x0 is drawn at the left edge, and its label shows the
        // true value.
        const double px = x(std::max(mark.second, x0));
        const std::string label = format("%s %s", mark.first, microseconds(mark.second).c_str());
        const double width = 6.2 * double(label.size());
        // Near the right edge the label goes left of its line.
        const bool left = px > f.right - width;
        // A label that starts less than 6 px after the previous label's end moves up a row;
        // otherwise it returns to row 0. Rows repeat modulo three, so a fourth crowded label
        // reuses the lowest row.
        row = (left ? px - width : px) < lastEnd + 6 ? row + 1 : 0;
        lastEnd = left ? px : px + width;
        const double labelY = f.top - 6 - 13.0 * (row % 3);
        // The dashed line starts just under its label and runs down to the baseline.
        svg.line(px, labelY + 3, px, f.bottom, kInk, 1, "3 3");
        labels.push_back({left ? px - 3 : px + 3, labelY, label, left ? "end" : "start", mark.first});
    }
    // The labels after every line, so that their halos keep the other marks' lines off them.
    for (auto& l : labels)
        svg.text(l.x, l.y, l.text, l.anchor, format("%s data-mark=\"%s\"", kHalo, l.mark));
    std::vector<Key> keys;
    for (size_t i = 0; i < series.size(); ++i) {
        const Marks& k = series[i].marks;
        // Key text prints fixed one-decimal µs rather than using microseconds(). Every series
        // after the first is drawn as an outline swatch, matching its bars.
        keys.push_back({i == 0 ? kWake : kOutlines[(i - 1) % 2],
                        format("%s: p50 %.1f, p99 %.1f, p99.9 %.1f, max %.1f \xC2\xB5s", series[i].name.c_str(), k.p50,
                               k.p99, k.p999, k.max),
                        i > 0});
    }
    for (size_t i = 0; i < keys.size(); ++i)
        legend(svg, f.left, f.bottom + 62 + 16.0 * double(i), {keys[i]});
    return svg.finish();
}

namespace {

// Per pixel column of the plot: what the periods that fall in it show.
struct Column {
    // Min, max and medians in µs for the periods that land in one pixel column; cpuSum and
    // cpuPeriods give the column's mean processor time.
    float wakeMin = 0, wakeMedian = 0, wakeMax = 0, callbackMedian = 0, callbackMax = 0;
    double cpuSum = 0;
    uint32_t periods = 0, cpuPeriods = 0;
};

// Reorders values in place. For an even count it returns the upper middle element, e.g. {1, 4, 2,
// 3} gives 3. Empty input gives 0.
float median(std::vector<float>& values) {
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + long(values.size() / 2), values.end());
    return values[values.size() / 2];
}

std::vector<Column> columns(const Timeline& t, const Scale& x, const Frame& f) {
    // One column per whole pixel from left to right inclusive; the frames used here (78 to 930)
    // give 853 columns.
    std::vector<Column> cols(size_t(f.right - f.left) + 1);
    std::vector<std::vector<float>> wakes(cols.size()), callbacks(cols.size());
    for (size_t i = 0; i < t.atS.size(); ++i) {
        // A period's column is its time's pixel offset, clamped into range, so times outside the
        // scale land in the first or last column.
        const size_t c = std::min(cols.size() - 1, size_t(std::max(0.0, x(t.atS[i]) - f.left)));
        Column& col = cols[c];
        // A period with no wake value counts as 0.
        const float wake = i < t.wakeUs.size() ? t.wakeUs[i] : 0;
        // The first period in a column sets min and max outright, so the zero initial values do
        // not pull the minimum down.
        col.wakeMin = col.periods ? std::min(col.wakeMin, wake) : wake;
        col.wakeMax = col.periods ? std::max(col.wakeMax, wake) : wake;
        wakes[c].push_back(wake);
        if (i < t.callbackUs.size()) {
            col.callbackMax = std::max(col.callbackMax, t.callbackUs[i]);
            callbacks[c].push_back(t.callbackUs[i]);
        }
        if (i < t.cpuUs.size() && i > 0) {  // the first has no callback before it
            col.cpuSum += t.cpuUs[i];
            ++col.cpuPeriods;
        }
        ++col.periods;
    }
    for (size_t c = 0; c < cols.size(); ++c) {
        cols[c].wakeMedian = median(wakes[c]);
        cols[c].callbackMedian = median(callbacks[c]);
    }
    return cols;
}

double sessionSeconds(const Timeline& t) {
    // Uses the last entry of atS and the latest missed mark, so misses reported after the last
    // callback still fall inside the time axis.
    double end = t.atS.empty() ? 0 : t.atS.back();
    for (auto& m : t.missed)
        end = std::max(end, m.first);
    return end;
}

Scale timeAxisScale(const Timeline& t, const Frame& f) {
    const double end = sessionSeconds(t);
    // The 1 ms floor keeps the scale from having zero width when the session ends at time 0.
    return Scale{0, std::max(end, 1e-3), f.left, f.right, false};
}

}  // namespace

std::string sessionTimeline(const Timeline& t, uint64_t missedTotal, uint64_t resyncTotal) {
    Svg svg(960, 428);
    const Frame f{78, 120, 930, 368};
    if (t.atS.empty()) {
        svg.text(svg.width() / 2.0, svg.height() / 2.0, "no callback measured", "middle");
        return svg.finish();
    }
    const Scale x = timeAxisScale(t, f);
    // The y axis reaches at least one period, so the dashed period line always lies on the plot.
    float hi = float(t.periodUs);
    for (size_t i = 0; i < t.atS.size(); ++i)
        hi = std::max({hi, i < t.wakeUs.size() ? t.wakeUs[i] : 0.f, i < t.callbackUs.size() ? t.callbackUs[i] : 0.f});
    // The log axis starts at 1 µs; smaller values are drawn on the bottom edge by Scale's clamp.
    const Scale y{1, ceilDecade(double(hi) * 1.0001), f.bottom, f.top, true};
    yAxis(svg, f, y, "time (log scale)", true);
    xAxis(svg, f, x, "session time (s)", false);
    const std::vector<Column> cols = columns(t, x, f);
    // Where a pixel column holds many periods, the median of each column is the line and the
    // worst stays visible: the wake-up delay's range as a pale band, the longest callback as
    // a pale line. With a period or less per column the three coincide.
    std::string band, wake, callback, callbackWorst;
    // The first point of a polyline moves (M) and the rest draw lines (L).
    auto to = [](const std::string& d) { return d.empty() ? "M" : "L"; };
    for (size_t c = 0; c < cols.size(); ++c) {
        if (!cols[c].periods)
            continue;
        const double px = f.left + double(c) + 0.5;
        if (cols[c].periods > 1)
            band += format("M%.1f %.1fV%.1f", px, y(cols[c].wakeMin) + 0.5, y(cols[c].wakeMax) - 0.5);
        wake += format("%s%.1f %.1f", to(wake), px, y(cols[c].wakeMedian));
        callback += format("%s%.1f %.1f", to(callback), px, y(cols[c].callbackMedian));
        callbackWorst += format("%s%.1f %.1f", to(callbackWorst), px, y(cols[c].callbackMax));
    }
    // The pale band and the longest-callback line go first, so the median lines are drawn over
    // them.
    svg.path(band, "#b3cfe9", "none", 1);
    svg.path(callbackWorst, "#f3c48f", "none", 0.8);
    svg.path(callback, kCallback, "none", 1.2);
    svg.path(wake, kWake, "none", 1.2);
    svg.line(f.left, y(t.periodUs), f.right, y(t.periodUs), kInk, 1, "6 4");
    svg.text(f.right - 4, y(t.periodUs) - 5, format("one period, %s", microseconds(t.periodUs).c_str()), "end", kHalo);
    // Two strips above the plot: where periods were missed and where the driver re-synced.
    const double missedY = f.top - 44, resyncY = f.top - 26;
    svg.text(f.left - 6, missedY + 4, "missed", "end", " font-size=\"11\"");
    svg.text(f.left - 6, resyncY + 4, "re-sync", "end", " font-size=\"11\"");
    svg.line(f.left, missedY, f.right, missedY, kGrid);
    svg.line(f.left, resyncY, f.right, resyncY, kGrid);
    // One mark a pixel column however many fell in it, with the count when the pointer rests on it.
    std::vector<uint64_t> missedIn(cols.size(), 0), resyncsIn(cols.size(), 0);
    // The same column mapping as columns(), so marks line up with the plotted columns.
    auto column = [&](double at) { return std::min(cols.size() - 1, size_t(std::max(0.0, x(at) - f.left))); };
    for (auto& m : t.missed)
        missedIn[column(m.first)] += m.second;
    for (double at : t.resyncs)
        ++resyncsIn[column(at)];
    for (size_t c = 0; c < cols.size(); ++c) {
        // at is the session time at the column's centre, the inverse of x. Example: column 0 gives
        // px = 78.5 and at = 0.5/852 of the session length.
        const double px = f.left + double(c) + 0.5, at = x.lo + (px - f.left) / (f.right - f.left) * (x.hi - x.lo);
        if (missedIn[c])
            svg.rect(px - 1.5, missedY - 6, 3, 12, kMissed, "",
                     format("%.2f s: %llu missed", at, (unsigned long long)missedIn[c]));
        if (resyncsIn[c])
            svg.path(format("M%.1f %.1fl5 5l-5 5l-5 -5z", px, resyncY - 5), "none", kResync, 0,
                     format("%.2f s: %llu re-sync%s", at, (unsigned long long)resyncsIn[c], resyncsIn[c] > 1 ? "s" : ""));
    }
    legend(svg, f.left, 20,
           {{kWake, "wake-up delay (signal to callback): median, range"},
            {kCallback, "callback duration: median, longest"}});
    legend(svg, f.left, 38,
           {{kMissed, format("missed periods: %llu", (unsigned long long)missedTotal)},
            {kResync, format("re-syncs: %llu", (unsigned long long)resyncTotal)}});
    // The totals are repeated as data attributes, so other tools can read them without parsing the
    // legend text.
    svg.raw(format("<desc data-missed=\"%llu\" data-resyncs=\"%llu\"/>\n", (unsigned long long)missedTotal,
                   (unsigned long long)resyncTotal));
    return svg.finish();
}

// Plots the mean processor time of each pixel column against session time, with meanUs as a dashed
// reference line. At least two values are needed because the first period's value is excluded from
// every column.
std::string cpuPerPeriod(const Timeline& t, double meanUs) {
    Svg svg(960, 300);
    const Frame f{78, 40, 930, 240};
    if (t.cpuUs.size() < 2) {
        svg.text(svg.width() / 2.0, svg.height() / 2.0, "processor time not measured", "middle");
        return svg.finish();
    }
    const Scale x = timeAxisScale(t, f);
    const std::vector<Column> cols = columns(t, x, f);
    double hi = meanUs;
    for (auto& c : cols)
        if (c.cpuPeriods)
            hi = std::max(hi, c.cpuSum / c.cpuPeriods);
    const double step = niceStep(hi * 1.1, 5);
    // Example: a highest mean of 42 µs gives 46.2; niceStep(46.2, 5) is 10, and the axis tops out
    // at ceil(4.62) × 10 = 50.
    const Scale y{0, std::max(step, std::ceil(hi * 1.1 / step) * step), f.bottom, f.top, false};
    yAxis(svg, f, y, "\xC2\xB5s per period", false);
    xAxis(svg, f, x, "session time (s)", false);
    std::string d;
    for (size_t c = 0; c < cols.size(); ++c)
        if (cols[c].cpuPeriods)
            d += format("%s%.1f %.1f", d.empty() ? "M" : "L", f.left + double(c) + 0.5,
                        y(cols[c].cpuSum / cols[c].cpuPeriods));
    svg.path(d, kCpu, "none", 1.2);
    svg.line(f.left, y(meanUs), f.right, y(meanUs), kInk, 1, "6 4");
    // A zero period gives a share of 0 rather than dividing by it.
    const double share = t.periodUs > 0 ? 100.0 * meanUs / t.periodUs : 0;
    svg.text(f.right - 4, y(meanUs) - 5, format("mean %.2f \xC2\xB5s (%.2f%% of a period)", meanUs, share), "end",
             format("%s data-mean=\"%.2f\"", kHalo, meanUs));
    legend(svg, f.left, 22, {{kCpu, "period thread's processor time per period (mean per pixel column)"}});
    return svg.finish();
}

// Lays out one square cell per row and column, with the image sized to fit them plus margins.
// Cells past the column count are ignored. Any verdict other than Pass or Fail is drawn grey and
// tagged "none". A cell without a detail string gets no tooltip.
std::string verdictMatrix(const std::vector<std::string>& columns, const std::vector<VerdictRow>& rows) {
    const double cell = 34, left = 150, top = 30;
    Svg svg(int(left + cell * double(columns.size()) + 20), int(top + cell * double(rows.size()) + 44));
    for (size_t c = 0; c < columns.size(); ++c)
        svg.text(left + cell * (double(c) + 0.5), top - 8, columns[c], "middle");
    for (size_t r = 0; r < rows.size(); ++r) {
        const double y = top + cell * double(r);
        svg.text(left - 10, y + cell / 2 + 4, rows[r].name, "end");
        for (size_t c = 0; c < rows[r].cells.size() && c < columns.size(); ++c) {
            const Verdict v = rows[r].cells[c];
            const char* fill = v == Verdict::Pass ? "#2e9e4f" : v == Verdict::Fail ? "#d62728" : "#c8c8c8";
            const std::string tip = c < rows[r].details.size() ? rows[r].details[c] : "";
            svg.rect(left + cell * double(c) + 1, y + 1, cell - 2, cell - 2, fill,
                     format(" rx=\"3\" data-verdict=\"%s\"",
                            v == Verdict::Pass ? "pass" : v == Verdict::Fail ? "fail" : "none"),
                     tip);
            svg.text(left + cell * (double(c) + 0.5), y + cell / 2 + 4,
                     v == Verdict::Pass ? "\xE2\x9C\x93" : v == Verdict::Fail ? "\xE2\x9C\x97" : "\xE2\x80\x93", "middle",
                     " fill=\"#fff\" font-weight=\"bold\"");
        }
    }
    const double ly = top + cell * double(rows.size()) + 28;
    legend(svg, left, ly, {{"#2e9e4f", "right"}, {"#d62728", "wrong"}, {"#c8c8c8", "not compared"}});
    // Written left of the legend row, on the same baseline as the row names.
    svg.text(left - 10, ly, "channel", "end", " font-size=\"11\"");
    return svg.finish();
}

// The value lists every name in brackets, separated by spaces. With more than four names, the Fact
// also carries a short form: the count, the first two names and the last.
Fact channelList(const std::string& label, const std::vector<std::string>& names) {
    std::string all;
    for (auto& n : names)
        all += (all.empty() ? "[" : " [") + n + "]";
    if (names.size() <= 4)
        return Fact{label, all, "", ""};
    return Fact{label, all, "",
                format("%d: [%s] [%s] \xE2\x80\xA6 [%s]", int(names.size()), names[0].c_str(), names[1].c_str(),
                       names.back().c_str())};
}

// The heading and a two-column table. data-key is written only for a non-empty key. A row with a
// folded text shows that text as a details summary, and its full value appears only when expanded.
void Document::facts(const std::string& heading, const std::vector<Fact>& rows) {
    body_ += "<h2>" + escape(heading) + "</h2>\n<table class=\"facts\">\n";
    for (auto& r : rows)
        body_ += "<tr><th>" + escape(r.label) + "</th><td" +
                 (r.key.empty() ? std::string() : " data-key=\"" + escape(r.key) + "\"") + ">" +
                 (r.folded.empty() ? escape(r.value)
                                   : "<details><summary>" + escape(r.folded) + "</summary>" + escape(r.value) +
                                         "</details>") +
                 "</td></tr>\n";
    body_ += "</table>\n";
}

void Document::paragraph(const std::string& text) { body_ += "<p>" + escape(text) + "</p>\n"; }

void Document::figure(const std::string& name, const std::string& caption, std::string svg) {
    // The SVG is inserted as markup without escaping; a copy is also kept, moved into figures_,
    // for writeFigures.
    body_ += "<figure id=\"" + escape(name) + "\">\n<figcaption>" + escape(caption) + "</figcaption>\n" + svg +
             "</figure>\n";
    figures_.push_back(Figure{name, caption, std::move(svg)});
}

namespace {
// Opens in binary mode so the text is written byte for byte. Returns false if opening, writing or
// closing fails.
bool writeFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose is evaluated before written, so the file is closed even after a short write; buffered
    // data can still fail at close, hence its result is checked.
    return std::fclose(f) == 0 && written;
}
}  // namespace

bool Document::writeHtml(const std::string& path) const {
    // The title is escaped for both the head and the h1; the inline style keeps the page
    // self-contained.
    const std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + escape(title_) +
        "</title>\n<style>\n"
        "body { font-family: 'DejaVu Sans', Helvetica, Arial, sans-serif; color: #222; margin: 24px auto;"
        " max-width: 1000px; padding: 0 16px; }\n"
        "h1 { font-size: 22px; margin-bottom: 4px; } h2 { font-size: 17px; margin: 26px 0 8px; }\n"
        "table.facts { border-collapse: collapse; font-size: 14px; }\n"
        "table.facts th { text-align: left; font-weight: normal; color: #666; padding: 2px 18px 2px 0;"
        " white-space: nowrap;"
        " vertical-align: top; }\n"
        "table.facts td { padding: 2px 0; }\n"
        "figure { margin: 18px 0; } figcaption { font-weight: bold; margin-bottom: 6px; font-size: 15px; }\n"
        "svg { display: block; max-width: 100%; height: auto; }\n"
        "</style>\n</head>\n<body>\n<h1>" +
        escape(title_) + "</h1>\n" + body_ + "</body>\n</html>\n";
    return writeFile(path, page);
}

bool Document::writeFigures(const std::string& prefix) const {
    bool ok = true;
    for (auto& f : figures_)
        ok = writeFile(prefix + "-" + f.name + ".svg", f.svg) && ok;
    return ok;
}

}  // namespace report
