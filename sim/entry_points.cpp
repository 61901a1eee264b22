// The device calls and the counter with their Win32 signatures: what the platform routes to
// the simulator on Linux, and what the import interposer leads the driver module's imports
// to on Windows.
#include "simulator.h"

#ifndef _WIN32
#include "posix/control.h"
#endif

using sim::Simulator;

extern "C" {
// The enumerator and parent window are ignored: only the class GUID and flags decide the list.
HDEVINFO WINAPI SimSetupDiGetClassDevsA(const GUID* classGuid, PCSTR, HWND, DWORD flags) {
    return Simulator::get().getClassDevs(classGuid, flags);
}
BOOL WINAPI SimSetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID* classGuid, DWORD memberIndex,
                                           PSP_DEVICE_INTERFACE_DATA data) {
    return Simulator::get().enumInterfaces(set, classGuid, memberIndex, data);
}
BOOL WINAPI SimSetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                                PDWORD requiredSize, PSP_DEVINFO_DATA) {
    return Simulator::get().interfaceDetail(set, data, detail, detailSize, requiredSize);
}
BOOL WINAPI SimSetupDiDestroyDeviceInfoList(HDEVINFO set) { return Simulator::get().destroyInfoList(set); }
// Share mode, security, creation disposition, flags and template are ignored; only the path and
// the access requested are checked.
HANDLE WINAPI SimCreateFileA(LPCSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    return Simulator::get().createFile(path, access);
}
// The overlapped argument is ignored: the call has finished when it returns.
BOOL WINAPI SimDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                               LPDWORD returned, LPOVERLAPPED) {
    return Simulator::get().deviceIoControl(device, code, in, inSize, out, outSize, returned);
}
BOOL WINAPI SimCloseHandle(HANDLE handle) {
    int result = Simulator::get().closeCardHandle(handle);
    // A -1 means the handle is not a card's, so the kernel's close gets it; a card handle answers
    // TRUE.
    return result >= 0 ? result : sim::kernelCloseHandle(handle);
}
}

BOOL WINAPI SimQueryPerformanceCounter(LARGE_INTEGER* count) {
    // A null pointer fails without setting a last error.
    if (!count)
        return FALSE;
    return Simulator::get().driverTime(*count);
}

namespace sim {
// On Linux this hands the seven device entry points to the Win32 layer in a static table, which
// outlives the call; the counter reaches that layer separately through the Counter's publish(). On
// Windows it does nothing.
void install() {
#ifndef _WIN32
    static const Plv3DeviceCalls calls = {SimSetupDiGetClassDevsA, SimSetupDiEnumDeviceInterfaces,
                                          SimSetupDiGetDeviceInterfaceDetailA, SimSetupDiDestroyDeviceInfoList,
                                          SimCreateFileA, SimDeviceIoControl, SimCloseHandle};
    Plv3InstallDeviceCalls(&calls);
#endif
}
}  // namespace sim
