// The host tool's session as a page: what the driver reported, the figures the summary
// printed (the same variables), and the session's figures.
#pragma once

#include <string>

#include "host_session.h"

struct SessionReport {
    const HostOptions& options;
    const DriverFacts& facts;
    const StreamResult& result;
    std::string driverPath;
    bool passed;
};

bool writeSessionReport(const std::string& path, const SessionReport& report);
