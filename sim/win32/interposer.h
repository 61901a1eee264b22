// Points a loaded module's imports of the device calls (SetupDi*, CreateFileA,
// DeviceIoControl, CloseHandle) at the card simulator, so an unchanged driver DLL runs
// against simulated cards in a real Windows process; and its high-resolution counter at
// the simulator's (sim/counter.h), which is real time unless a test holds it in hand.
#pragma once

#include <windows.h>

namespace sim {

// The imports redirected: every one of them for the driver module.
constexpr int kInterposedImports = 8;

// Returns how many import slots now lead to the simulator (kInterposedImports for the
// driver module), or -1 when the module's import table cannot be read.
int interposeDeviceCalls(HMODULE module);

}  // namespace sim
