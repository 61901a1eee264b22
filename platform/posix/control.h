// What tests and tools may set and inspect in the Linux Win32 layer: the version
// information and registry the code sees, the timer's capabilities and clock, the
// "kernel-mode driver" behind the device calls, and counts of live kernel objects.
#pragma once

#include "win32_posix.h"

// The device calls (SetupDi*, CreateFileA, DeviceIoControl, and CloseHandle on a handle the
// device side owns) are routed to whatever is installed here, as Windows routes them to
// the installed kernel-mode driver. Null installs nothing: no device of any class exists.
struct Plv3DeviceCalls {
    HDEVINFO (*getClassDevs)(const GUID*, PCSTR, HWND, DWORD);
    BOOL (*enumInterfaces)(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD, PSP_DEVICE_INTERFACE_DATA);
    BOOL (*interfaceDetail)(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_A, DWORD,
                            PDWORD, PSP_DEVINFO_DATA);
    BOOL (*destroyInfoList)(HDEVINFO);
    HANDLE (*createFile)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    BOOL (*deviceIoControl)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    // Returns TRUE/FALSE for a handle the device side owns; any other handle is passed on to
    // the layer's own CloseHandle by the installed function itself.
    BOOL (*closeHandle)(HANDLE);
};
PLV3_API void Plv3InstallDeviceCalls(const Plv3DeviceCalls* calls);
// The layer's own CloseHandle, for a device side that is handed a handle it does not own.
PLV3_API BOOL Plv3CloseKernelHandle(HANDLE handle);

// Version information. The extended call (156-byte record) and the plain one (148) can fail
// independently, as on the systems that predate the extended record.
PLV3_API void Plv3SetVersionInfo(const OSVERSIONINFOEXA* info, BOOL extendedFails, BOOL plainFails);

// Registry: an in-memory store. Keys are paths under a root, compared ignoring case.
PLV3_API void Plv3RegReset();
PLV3_API void Plv3RegSetValue(HKEY root, LPCSTR keyPath, LPCSTR name, DWORD type, const void* data, DWORD size);
// A process without administrator rights cannot open HKEY_LOCAL_MACHINE keys for writing.
PLV3_API void Plv3RegSetElevated(BOOL elevated);

// Timer: capabilities (or their failure), and an offset added to timeGetTime so tests can
// reach the 32-bit wrap.
PLV3_API void Plv3SetTimerCaps(UINT periodMin, UINT periodMax, BOOL fails);
PLV3_API void Plv3SetTimeOffset(DWORD offsetMs);
// The high-resolution counter: by default the monotonic clock; a test may hold it at a
// value of its own (manual), which only Plv3SetPerformanceCounter then moves.
PLV3_API void Plv3SetPerformanceCounter(BOOL manual, LONGLONG value);

// Sets an event as SetEvent does and tells whether it was still set from before: a signal
// that finds the event set is merged into the pending one and never wakes anybody.
PLV3_API BOOL Plv3SetEventReporting(HANDLE event, BOOL* wasSet);

// Net timeBeginPeriod requests for one period value (0: all values together).
PLV3_API LONG Plv3TimerPeriodsActive(UINT period);

// Live kernel objects (handles not yet closed, threads not yet ended).
struct Plv3ObjectCounts {
    LONG handles;
    LONG events;
    LONG threads;
    LONG runningThreads;
};
PLV3_API Plv3ObjectCounts Plv3GetObjectCounts();
