// A host's session with the driver, shared by the host tool's runs: the driver's report,
// streaming the test signal through the simulated cards' loopback with its checks, and one
// whole session from creation to the module's unload. The callbacks it streams with are
// host_callbacks.h's, what it leaves is session_results.h's; host_patterns.h adds the call
// patterns of hosts in the field on top of it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "asio_host.h"
#include "session_results.h"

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

class HostSession {
public:
    HostSession(DriverSource& source, FILE* out) : source_(source), out_(out) {}

    // Prints what the driver reports; false when a query answers unexpectedly.
    bool report(const AsioDriver& driver);
    // Streams the test signal; false when any check fails.
    bool stream(const AsioDriver& driver, const HostOptions& options, StreamResult& result);
    // One whole session: create, init, report, stream, release, unload allowed.
    bool wholeSession(const HostOptions& options, StreamResult& result);

    // A new driver object, initialised as a host does; invalid (and counted) when it fails.
    AsioDriver createInitialised();
    // Counts and prints a failed check; returns the condition.
    bool check(bool condition, const char* what);

    int failures() const { return failures_; }
    // What the last report() printed.
    const DriverFacts& facts() const { return facts_; }
    DriverSource& source() { return source_; }
    FILE* out() const { return out_; }

private:
    void callEverySlot(const AsioDriver& driver);

    DriverSource& source_;
    FILE* out_;
    int failures_ = 0;
    DriverFacts facts_;
};
