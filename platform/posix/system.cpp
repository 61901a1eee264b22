// Version information, the registry, the multimedia timer and the device calls of the
// Linux Win32 layer. Each keeps the state a test sets, behind one lock of its own.
#include "control.h"

#include <strings.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Defined here with C linkage, so the declarations of these identifiers in the header resolve to
// this one shared copy.
extern "C" const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
extern "C" const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// ---- version information ----
struct VersionState {
    std::mutex mutex;
    // The default record is an NT workstation at 10.0, build 19045, until Plv3SetVersionInfo
    // replaces it. Its size field is the extended size, and GetVersionExA puts the caller's own
    // size back over it.
    OSVERSIONINFOEXA info = [] {
        OSVERSIONINFOEXA v{};
        v.dwOSVersionInfoSize = sizeof v;
        v.dwMajorVersion = 10;
        v.dwMinorVersion = 0;
        v.dwBuildNumber = 19045;
        v.dwPlatformId = VER_PLATFORM_WIN32_NT;
        v.wProductType = VER_NT_WORKSTATION;
        return v;
    }();
    // Each flag makes GetVersionExA fail only for callers whose size field selects the matching
    // structure form.
    bool extendedFails = false;
    bool plainFails = false;
};
VersionState& version() {
    // The state is allocated on first use and never deleted, so it stays usable even for calls
    // made during static destruction. registry() and timer() follow the same rule.
    static VersionState* state = new VersionState;
    return *state;
}

// ---- registry ----
std::string lowered(std::string text) {
    // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative
    // values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

struct RegValue {
    DWORD type;
    std::vector<BYTE> data;
};
// An open HKEY points to one of these. RegOpenKeyExA allocates it and RegCloseKey deletes it.
struct RegKey {
    std::string path;  // lower-case "root\path"
    REGSAM access;
};
struct RegistryState {
    std::mutex mutex;
    // Maps a key name from keyName to its values, each keyed by its lower-cased value name. A key
    // exists only after some value has been set under it.
    std::map<std::string, std::map<std::string, RegValue>> keys;
    // While false, HKEY_LOCAL_MACHINE opens that ask for any write right are refused.
    bool elevated = false;
};
RegistryState& registry() {
    static RegistryState* state = new RegistryState;
    return *state;
}
std::string keyName(HKEY root, LPCSTR path) {
    // Example: HKEY_LOCAL_MACHINE (0x80000002) with "Software\App" gives
    // "2147483650\software\app". A null path gives the root number followed by a lone backslash.
    // Names match only when equal apart from case, so a trailing backslash makes a different key.
    return lowered(std::to_string(reinterpret_cast<ULONG_PTR>(root)) + "\\" + (path ? path : ""));
}

// ---- timer ----
struct TimerState {
    std::mutex mutex;
    UINT periodMin = 1;
    UINT periodMax = 1000000;
    bool capsFail = false;
    // Counts outstanding timeBeginPeriod calls per period. An entry stays in the map at zero after
    // its last matching timeEndPeriod.
    std::map<UINT, LONG> active;
};
TimerState& timer() {
    static TimerState* state = new TimerState;
    return *state;
}
// Kept in its own atomic rather than behind the timer lock, so timeGetTime reads it without
// locking.
std::atomic<DWORD> g_timeOffset{0};

// ---- devices ----
std::atomic<const Plv3DeviceCalls*> g_devices{nullptr};

}  // namespace

// ---- version information ----
PLV3_API void Plv3SetVersionInfo(const OSVERSIONINFOEXA* info, BOOL extendedFails, BOOL plainFails) {
    VersionState& v = version();
    std::lock_guard<std::mutex> lock(v.mutex);
    // The whole record is copied, including its size field. info must not be null.
    v.info = *info;
    v.extendedFails = extendedFails != FALSE;
    v.plainFails = plainFails != FALSE;
}

PLV3_API BOOL GetVersionExA(LPOSVERSIONINFOA info) {
    VersionState& v = version();
    std::lock_guard<std::mutex> lock(v.mutex);
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD size = info->dwOSVersionInfoSize;
    // The caller's size field picks the form. The extended size copies the whole record; the plain
    // size copies only the leading fields, which OSVERSIONINFOA shares; any other size fails.
    bool extended = size == sizeof(OSVERSIONINFOEXA);
    if ((!extended && size != sizeof(OSVERSIONINFOA)) || (extended && v.extendedFails) ||
        (!extended && v.plainFails)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memcpy(info, &v.info, size);
    // The memcpy also overwrote the size field with the stored one, so the caller's own size is
    // restored here.
    info->dwOSVersionInfoSize = size;
    return TRUE;
}

// ---- registry ----
PLV3_API void Plv3RegReset() {
    RegistryState& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Drops every key and value and clears elevation, so each test starts from an empty,
    // unelevated registry.
    r.keys.clear();
    r.elevated = false;
}

PLV3_API void Plv3RegSetValue(HKEY root, LPCSTR keyPath, LPCSTR name, DWORD type, const void* data, DWORD size) {
    RegistryState& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const BYTE* bytes = static_cast<const BYTE*>(data);
    // Creates the key if needed and replaces any earlier value of that name. A null name becomes
    // the empty value name. data must hold size bytes.
    r.keys[keyName(root, keyPath)][lowered(name ? name : "")] = RegValue{type, std::vector<BYTE>(bytes, bytes + size)};
}

PLV3_API void Plv3RegSetElevated(BOOL elevated) {
    RegistryState& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.elevated = elevated != FALSE;
}

PLV3_API LONG RegOpenKeyExA(HKEY root, LPCSTR subKey, DWORD, REGSAM access, PHKEY result) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    RegistryState& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // This works out to 0xD0026. KEY_READ and KEY_QUERY_VALUE pass the check, while
    // KEY_ALL_ACCESS, or a bit such as 0x2 that KEY_READ lacks, counts as a write.
    const REGSAM writeRights = KEY_ALL_ACCESS & ~KEY_READ;
    // Only HKEY_LOCAL_MACHINE is checked; the other roots open for writing without elevation.
    if (root == HKEY_LOCAL_MACHINE && (access & writeRights) && !r.elevated)
        return ERROR_ACCESS_DENIED;
    std::string name = keyName(root, subKey);
    // A key with no value of its own is not found, even when keys below it have values.
    if (!r.keys.count(name))
        return ERROR_FILE_NOT_FOUND;
    *result = reinterpret_cast<HKEY>(new RegKey{name, access});
    return ERROR_SUCCESS;
}

PLV3_API LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    auto* open = reinterpret_cast<RegKey*>(key);
    // A data buffer needs a size to be checked against. With data null, the call only reports the
    // type and size.
    if (!open || (data && !dataSize))
        return ERROR_INVALID_PARAMETER;
    RegistryState& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The key can be gone if Plv3RegReset ran after the open.
    auto k = r.keys.find(open->path);
    if (k == r.keys.end())
        return ERROR_FILE_NOT_FOUND;
    auto v = k->second.find(lowered(name ? name : ""));
    if (v == k->second.end())
        return ERROR_FILE_NOT_FOUND;
    const RegValue& value = v->second;
    DWORD needed = static_cast<DWORD>(value.data.size());
    if (type)
        *type = value.type;
    if (data) {
        // Example: a 4-byte value with *dataSize of 2 returns ERROR_MORE_DATA and sets *dataSize
        // to 4. *type has already been written by then.
        if (*dataSize < needed) {
            *dataSize = needed;
            return ERROR_MORE_DATA;
        }
        std::copy(value.data.begin(), value.data.end(), data);
    }
    if (dataSize)
        *dataSize = needed;
    return ERROR_SUCCESS;
}

PLV3_API LONG RegCloseKey(HKEY key) {
    if (!key)
        return ERROR_INVALID_HANDLE;
    delete reinterpret_cast<RegKey*>(key);
    return ERROR_SUCCESS;
}

PLV3_API int lstrcmpiA(LPCSTR a, LPCSTR b) {
    if (!a || !b)
        return a ? 1 : (b ? -1 : 0);
    int c = strcasecmp(a, b);
    // The result of strcasecmp is reduced to -1, 0 or 1.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---- timer ----
PLV3_API void Plv3SetTimerCaps(UINT periodMin, UINT periodMax, BOOL fails) {
    TimerState& t = timer();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.periodMin = periodMin;
    t.periodMax = periodMax;
    t.capsFail = fails != FALSE;
}

PLV3_API void Plv3SetTimeOffset(DWORD offsetMs) { g_timeOffset.store(offsetMs); }

PLV3_API LONG Plv3TimerPeriodsActive(UINT period) {
    TimerState& t = timer();
    std::lock_guard<std::mutex> lock(t.mutex);
    // A nonzero period returns that period's outstanding count, and zero returns the sum over
    // every period.
    if (period != 0) {
        auto it = t.active.find(period);
        return it == t.active.end() ? 0 : it->second;
    }
    LONG total = 0;
    for (auto& entry : t.active)
        total += entry.second;
    return total;
}

PLV3_API MMRESULT timeGetDevCaps(LPTIMECAPS caps, UINT size) {
    TimerState& t = timer();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Only a size exactly equal to TIMECAPS is accepted.
    if (!caps || size != sizeof(TIMECAPS) || t.capsFail)
        return MMSYSERR_ERROR;
    caps->wPeriodMin = t.periodMin;
    caps->wPeriodMax = t.periodMax;
    return TIMERR_NOERROR;
}

PLV3_API MMRESULT timeBeginPeriod(UINT period) {
    TimerState& t = timer();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Zero and any period outside the range set by Plv3SetTimerCaps are refused without being
    // counted.
    if (period == 0 || period < t.periodMin || period > t.periodMax)
        return TIMERR_NOCANDO;
    ++t.active[period];
    return TIMERR_NOERROR;
}

PLV3_API MMRESULT timeEndPeriod(UINT period) {
    TimerState& t = timer();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.active.find(period);
    // An end call with no outstanding begin for the same period fails and leaves every count
    // unchanged.
    if (it == t.active.end() || it->second == 0)
        return TIMERR_NOCANDO;
    --it->second;
    return TIMERR_NOERROR;
}

PLV3_API DWORD timeGetTime() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // These are milliseconds from the unspecified start of CLOCK_MONOTONIC. The DWORD cast keeps
    // only the low 32 bits, so the result wraps after 2^32 ms, about 49.7 days.
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    // The offset is added in DWORD arithmetic, so it wraps too: 0xFFFFFF00 plus an offset of 0x200
    // gives 0x100.
    return static_cast<DWORD>(ms) + g_timeOffset.load(std::memory_order_relaxed);
}

namespace {
std::atomic<bool> g_perfCounterManual{false};
std::atomic<LONGLONG> g_perfCounterValue{0};
}  // namespace

PLV3_API void Plv3SetPerformanceCounter(BOOL manual, LONGLONG value) {
    g_perfCounterValue.store(value);
    // The value is stored before the flag, so a reader whose acquire load sees the flag set also
    // sees this value.
    g_perfCounterManual.store(manual != FALSE);
}

PLV3_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency)
        return FALSE;
    // Ten million ticks per second, one tick per 100 ns, matching the conversion in
    // QueryPerformanceCounter.
    frequency->QuadPart = 10000000;
    return TRUE;
}

PLV3_API BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count)
        return FALSE;
    if (g_perfCounterManual.load(std::memory_order_acquire)) {
        count->QuadPart = g_perfCounterValue.load(std::memory_order_acquire);
        return TRUE;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: 2 s and 500000000 ns give 20000000 + 5000000 = 25000000 ticks.
    count->QuadPart = LONGLONG(now.tv_sec) * 10000000 + now.tv_nsec / 100;
    return TRUE;
}

// ---- devices ----
PLV3_API void Plv3InstallDeviceCalls(const Plv3DeviceCalls* calls) { g_devices.store(calls); }

PLV3_API HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags) {
    // Only the pointer is stored, so an installed table must stay alive until another is
    // installed. With no table, each device call fails with its own last-error code.
    const Plv3DeviceCalls* d = g_devices.load();
    if (!d) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return d->getClassDevs(classGuid, enumerator, parent, flags);
}

PLV3_API BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA devInfo, const GUID* classGuid,
                                          DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA data) {
    const Plv3DeviceCalls* d = g_devices.load();
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return d->enumInterfaces(set, devInfo, classGuid, memberIndex, data);
}

PLV3_API BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                               PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                               PDWORD requiredSize, PSP_DEVINFO_DATA devInfo) {
    const Plv3DeviceCalls* d = g_devices.load();
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return d->interfaceDetail(set, data, detail, detailSize, requiredSize, devInfo);
}

PLV3_API BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    const Plv3DeviceCalls* d = g_devices.load();
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return d->destroyInfoList(set);
}

PLV3_API HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                            DWORD disposition, DWORD flags, HANDLE templateFile) {
    const Plv3DeviceCalls* d = g_devices.load();
    if (!d) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return d->createFile(path, access, share, security, disposition, flags, templateFile);
}

PLV3_API BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                              LPDWORD returned, LPOVERLAPPED overlapped) {
    const Plv3DeviceCalls* d = g_devices.load();
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return d->deviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
}

PLV3_API BOOL CloseHandle(HANDLE handle) {
    const Plv3DeviceCalls* d = g_devices.load();
    // closeHandle may be left null in the table. In that case, and when no table is installed, the
    // handle goes to the kernel-object close.
    if (d && d->closeHandle)
        return d->closeHandle(handle);
    return Plv3CloseKernelHandle(handle);
}
