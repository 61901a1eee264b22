// Counts the allocations that threads marked for counting make through the global
// operator new while counting is on. The test binary replaces operator new and delete
// with counting versions (alloc_counter.cpp); unmarked threads are never counted.
#pragma once

#include <cstdint>

namespace alloc_counter {
void markThisThread();
void start();
void stop();
uint64_t counted();
}  // namespace alloc_counter
