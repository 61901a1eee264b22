// What the benchmarks' reports share: the driver's identity and channels as a table, and the
// two options that ask for the page and for its figures as files.
//
//   --report FILE.html   the run as a page
//   --svg PREFIX         each figure as PREFIX-NAME.svg as well
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "asio.h"
#include "report/report.h"

namespace bench {

inline const char* stringOption(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return nullptr;
}

// Asked of an initialised driver, before it is released.
inline std::vector<report::Fact> driverFacts(IASIO* asio) {
    char name[32] = "";
    asio->getDriverName(name);
    int32_t inputs = 0, outputs = 0, inLatency = 0, outLatency = 0;
    asio->getChannels(&inputs, &outputs);
    asio->getLatencies(&inLatency, &outLatency);
    std::vector<std::string> in, out;
    for (int dir = 1; dir >= 0; --dir)
        for (int32_t c = 0; c < (dir ? inputs : outputs); ++c) {
            ASIOChannelInfo info{};
            info.channel = c;
            info.isInput = dir;
            asio->getChannelInfo(&info);
            (dir ? in : out).push_back(info.name);
        }
    return {
        {"name, version", report::format("%s, version %d", name, int(asio->getDriverVersion())), ""},
        {"module", PLV3_MODULE_PATH, ""},
        {"channels", report::format("%d inputs, %d outputs, every one with buffers", int(inputs), int(outputs)), ""},
        report::channelList("inputs", in),
        report::channelList("outputs", out),
        {"latencies", report::format("input %d frames, output %d frames", int(inLatency), int(outLatency)), ""},
    };
}

// Writes the page and the figures where the options ask; false when a file could not be written.
inline bool writeReport(const report::Document& doc, int argc, char** argv) {
    bool ok = true;
    if (const char* page = stringOption(argc, argv, "--report")) {
        ok = doc.writeHtml(page) && ok;
        std::printf("  report: %s%s\n", page, ok ? "" : " could not be written");
    }
    if (const char* prefix = stringOption(argc, argv, "--svg")) {
        const bool written = doc.writeFigures(prefix);
        std::printf("  figures: %s-*.svg%s\n", prefix, written ? "" : " could not be written");
        ok = ok && written;
    }
    return ok;
}

inline bool reportWanted(int argc, char** argv) {
    return stringOption(argc, argv, "--report") || stringOption(argc, argv, "--svg");
}

}  // namespace bench
