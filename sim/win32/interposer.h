// Points a loaded module's imports of the device calls (SetupDi*, CreateFileA,
// DeviceIoControl, CloseHandle) at the card simulator, so an unchanged driver DLL runs
// against simulated cards in a real Windows process.
#pragma once

#include <windows.h>

namespace sim {

// Returns how many import slots now lead to the simulator (7 for the driver module), or -1
// when the module's import table cannot be read.
int interposeDeviceCalls(HMODULE module);

}  // namespace sim
