// Memory the simulated kernel side maps into the process, with an inaccessible page on
// each side: a read or write past either end of the block faults at once.
#pragma once

#include <cstddef>

namespace sim {

struct GuardedBlock {
    void* data = nullptr;  // the block's first byte; its last byte abuts the trailing guard
    size_t size = 0;
    void* region = nullptr;
    size_t regionSize = 0;
};

bool guardedAllocate(size_t size, GuardedBlock& block);
void guardedFree(GuardedBlock& block);

}  // namespace sim
