// The session report's figures: every callback counted once in the histogram, every missed
// period and re-sync marked, text that cannot break the page, and data at the edges drawn
// without faults.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "report/report.h"

namespace {

// The search restarts one character after each match, so overlapping occurrences are counted too.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The callbacks the histogram's bars say they hold, added up.
uint64_t callbacksInBars(const std::string& svg) {
    // Matches titles of the form "label: N callbacks from …" and sums each N; the label may
    // contain neither ':' nor '<'.
    static const std::regex bar("<title>[^<:]*: (\\d+) callbacks from [^<]*</title>");
    uint64_t total = 0;
    for (std::sregex_iterator it(svg.begin(), svg.end(), bar), end; it != end; ++it)
        total += std::stoull((*it)[1]);
    return total;
}

TEST(SessionReport, HistogramCountsEveryCallbackOnceWhateverItsLatency) {
    struct Case {
        const char* what;
        std::vector<uint32_t> ns;
    };
    // The cases include 0 and UINT32_MAX, so samples at the extremes must still land in some bar.
    const Case cases[] = {
        {"a narrow body", {4000, 4100, 4200, 3900, 4000}},
        {"a tail four decades out", {2000, 2500, 3000, 26666000, 150000}},
        {"samples on decade edges", {1000, 10000, 100000, 1000000}},
        {"below a tenth of a microsecond", {0, 1, 50}},
        {"the largest a sample holds", {UINT32_MAX, 5000}},
    };
    for (const Case& c : cases) {
        // Each series is a label, a pointer to its samples and four figures; every case must
        // produce exactly four data-mark attributes, as many as the figures passed.
        const std::string svg = report::latencyHistogram({{"driver", &c.ns, {1, 2, 3, 4}}});
        EXPECT_EQ(callbacksInBars(svg), c.ns.size()) << c.what;
        EXPECT_EQ(count(svg, "data-mark="), 4u) << c.what;
    }
}

TEST(SessionReport, ReferenceSeriesIsDrawnBesideTheMeasuredOne) {
    const std::vector<uint32_t> driver = {4000, 5000, 6000}, bare = {3000, 3500, 90000};
    const std::string svg = report::latencyHistogram({{"driver", &driver, {5, 6, 6, 6}}, {"bare", &bare, {3.5, 90, 90, 90}}});
    // The reference series adds no filled bars, so the sum matches the driver samples alone.
    EXPECT_EQ(callbacksInBars(svg), driver.size()) << "only the measured series is filled";
    EXPECT_NE(svg.find("bare: p50 3.5, p99 90.0"), std::string::npos) << "the legend gives the reference's figures";
}

TEST(SessionReport, TimelineMarksEveryMissedPeriodAndResync) {
    report::Timeline t;
    t.periodUs = 1333.3;
    for (int i = 0; i < 3000; ++i) {
        t.atS.push_back(i * 0.0013333);
        // Sample 1500 wakes 26666 µs late, about 20 periods of 1333.3 µs, as a single spike in an
        // otherwise flat run.
        t.wakeUs.push_back(i == 1500 ? 26666.f : 7.f);
        t.callbackUs.push_back(3.f);
    }
    // Two misses in the same pixel column make one mark with their sum.
    t.missed = {{0.5, 1}, {2.0, 2}, {2.0001, 1}, {3.99, 1}};
    t.resyncs = {2.0, 3.0};
    // The totals 5 and 2 passed here must appear as data-missed and data-resyncs and in the
    // "missed periods" text.
    const std::string svg = report::sessionTimeline(t, 5, 2);
    EXPECT_EQ(count(svg, "missed</title>"), 3u);
    EXPECT_NE(svg.find("2.00 s: 3 missed"), std::string::npos);
    EXPECT_EQ(count(svg, "re-sync</title>"), 2u);
    EXPECT_NE(svg.find("data-missed=\"5\" data-resyncs=\"2\""), std::string::npos);
    EXPECT_NE(svg.find("missed periods: 5"), std::string::npos);
}

TEST(SessionReport, EmptyRunsDrawASayingInsteadOfAPlot) {
    const std::vector<uint32_t> none;
    const report::Timeline empty;
    // Empty samples, an empty timeline and zero totals must each give their message rather than a
    // plot.
    EXPECT_NE(report::latencyHistogram({{"driver", &none, {}}}).find("no callback measured"), std::string::npos);
    EXPECT_NE(report::sessionTimeline(empty, 0, 0).find("no callback measured"), std::string::npos);
    EXPECT_NE(report::cpuPerPeriod(empty, 0).find("processor time not measured"), std::string::npos);
}

TEST(SessionReport, PageIsOneFileAndTextCannotBreakIt) {
    // The title mixes tags, an ampersand and quotes, all of which the page must escape.
    report::Document doc("a <b>bold</b> & \"quoted\" title");
    // Five channels: the summary keeps A, B and E around an ellipsis, while the full list follows
    // inside the details.
    doc.facts("Driver", {{"name", "<script>x</script>", "name"}, report::channelList("inputs", {"A", "B", "C", "D", "E"})});
    const std::vector<report::VerdictRow> rows = {
        {"loopback", {report::Verdict::Pass, report::Verdict::Fail}, {"in 0 <- out 0", "in 1 <- out 1"}}};
    doc.figure("channels", "Every channel", report::verdictMatrix({"1", "2"}, rows));
    const std::string path = ::testing::TempDir() + "report_test.html";
    ASSERT_TRUE(doc.writeHtml(path));
    std::stringstream page;
    page << std::ifstream(path).rdbuf();
    // The file is removed before the assertions, so a failing check leaves no temporary file
    // behind.
    std::remove(path.c_str());
    const std::string html = page.str();
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_NE(html.find("data-key=\"name\">&lt;script&gt;x&lt;/script&gt;</td>"), std::string::npos);
    EXPECT_NE(html.find("<summary>5: [A] [B] \xE2\x80\xA6 [E]</summary>[A] [B] [C] [D] [E]</details>"),
              std::string::npos);
    EXPECT_EQ(count(html, "data-verdict=\"pass\""), 1u);
    EXPECT_EQ(count(html, "data-verdict=\"fail\""), 1u);
    EXPECT_NE(html.find("<title>in 1 &lt;- out 1</title>"), std::string::npos);
}

}  // namespace
