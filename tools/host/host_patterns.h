// The call patterns hosts in the field use, each on drivers of its own beside the session's:
// probing with an instance per rate, a rate sweep with queries before buffers and buffers
// made twice, a host that answers no to time information, a short start and stop with dummy
// buffers, and stop, dispose and release on another thread.
#pragma once

#include "host_session.h"

// Creates and releases drivers as hosts in the field do, printing a line per pattern; false
// when any step misbehaves (each failed check counts in the session's failures).
bool fieldPatterns(HostSession& session, const HostOptions& options);
