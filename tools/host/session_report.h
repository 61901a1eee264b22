// The host tool's session as a page: what the driver reported, the figures the summary
// printed (the same variables), and the session's figures.
#pragma once

#include <string>

#include "host_session.h"
#include "session_results.h"

struct SessionReport {
    const HostOptions& options;
    const DriverFacts& facts;
    const StreamResult& result;
    std::string driverPath;  // as the printout shows it (module_path.h)
    bool passed;
};

bool writeSessionReport(const std::string& path, const SessionReport& report);
