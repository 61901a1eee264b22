// Our Win32 subset for Linux: the names, types and values the driver uses, written from
// the documented behaviour of each call. Only what the driver, the card simulator and the
// tools need is here. Behaviour follows Windows where the driver depends on it: handles
// are reference-counted kernel objects, events auto-reset, a wait on a closed handle
// fails at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Gives each call C linkage and default visibility, so it is exported under its plain, unmangled
// name.
#define PLV3_API extern "C" __attribute__((visibility("default")))

// Calling conventions only matter on 32-bit x86 Windows.
#define WINAPI
#define APIENTRY
#define CALLBACK
#define STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT
#define __stdcall
#define __cdecl
#define __thiscall

// BOOL is an int, and any nonzero value counts as true. That is why the setters compare against
// FALSE rather than TRUE.
typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
// Fixed-width types keep DWORD, LONG and ULONG at 32 bits, where a Linux long would be 64.
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef unsigned int UINT;
typedef char CHAR;
// wchar_t is 32 bits on Linux, so WCHAR strings do not match the 16-bit layout of Windows ones.
typedef wchar_t WCHAR;
typedef int32_t HRESULT;
typedef uint32_t MMRESULT;
// Pointer-sized, so handles and root keys can be converted to integers and back without losing
// bits.
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef intptr_t LONG_PTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* PVOID;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef BYTE* LPBYTE;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef const char* PCSTR;

typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
// Distinct incomplete struct types keep HKEY, HWND and HINSTANCE from being mixed up without an
// explicit cast.
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
// Unlike HKEY, this is a plain void pointer, so any object pointer converts to it implicitly.
typedef void* HDEVINFO;
typedef DWORD REGSAM;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// All bits set, so it is distinct from the null handle. CreateFileA and SetupDiGetClassDevsA
// return it on failure.
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

// These are the Win32 numeric error codes, so callers can compare them by number as they would on
// Windows.
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_DEVICE_REMOVED 1617L

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 1
#define VER_NT_DOMAIN_CONTROLLER 2
#define VER_NT_SERVER 3

#define DIGCF_PRESENT 0x00000002u
#define DIGCF_DEVICEINTERFACE 0x00000010u

// KEY_READ contains KEY_QUERY_VALUE. RegOpenKeyExA treats the bits of KEY_ALL_ACCESS outside
// KEY_READ as write rights.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_ALL_ACCESS 0xF003Fu
#define KEY_READ 0x20019u
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_BINARY 3u
#define REG_DWORD 4u

// Fixed pointer values. keyName turns them into their decimal numbers, so each root gives keys
// their own name prefix.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)

#define TIMERR_NOERROR 0u
#define TIMERR_NOCANDO 97u
#define MMSYSERR_ERROR 1u

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001u)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_POINTER ((HRESULT)0x80004003u)
#define E_FAIL ((HRESULT)0x80004005u)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define E_INVALIDARG ((HRESULT)0x80070057u)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111u)
// Success means a non-negative HRESULT. S_FALSE therefore succeeds, and every E_ value, having its
// top bit set, fails.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

// ---- GUIDs ----
struct GUID {
    // The four fields total 16 bytes with no padding, so IsEqualGUID can use memcmp over exactly
    // the value.
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef GUID* LPGUID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
// Lets GUIDs be compared with == and != in the same way as IsEqualGUID.
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

PLV3_API const IID IID_IUnknown;
PLV3_API const IID IID_IClassFactory;

// ---- COM ----
struct IUnknown {
    // The declaration order fixes the vtable slots. These three must stay first, and IClassFactory
    // appends its two methods after them.
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};

// ---- Version information ----
struct OSVERSIONINFOA {
    // The size field comes first, so a call can tell which form it was given before reading any
    // other field.
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};
// Begins with exactly the fields of OSVERSIONINFOA, so its first sizeof(OSVERSIONINFOA) bytes form
// a valid plain record.
struct OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
typedef OSVERSIONINFOA* LPOSVERSIONINFOA;
typedef OSVERSIONINFOEXA* LPOSVERSIONINFOEXA;

// ---- SetupDi ----
// The system's records are byte-packed in 32-bit processes and 8-packed in 64-bit ones:
// the detail record is 5 bytes on 32-bit, and the size a caller puts in its cbSize is what
// the system checks.
#if UINTPTR_MAX == 0xFFFFFFFFu
#pragma pack(push, 1)
#else
#pragma pack(push, 8)
#endif
// With 8-packing on 64-bit this is 4 + 16 + 4 + 8 = 32 bytes. With byte packing on 32-bit it is 4
// + 16 + 4 + 4 = 28.
struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
typedef SP_DEVICE_INTERFACE_DATA* PSP_DEVICE_INTERFACE_DATA;
// The sizeof of this record is 5 with byte packing, and 8 with 8-packing (4 + 1, padded to 4-byte
// alignment). DevicePath runs on past its one declared character.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
};
typedef SP_DEVICE_INTERFACE_DETAIL_DATA_A* PSP_DEVICE_INTERFACE_DETAIL_DATA_A;
// Has the same field sizes as SP_DEVICE_INTERFACE_DATA, so it is 32 bytes on 64-bit and 28 on
// 32-bit.
struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
typedef SP_DEVINFO_DATA* PSP_DEVINFO_DATA;
#pragma pack(pop)

// Declared only; the calls here accept these as pointers and forward them unread.
struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;
struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// ---- Timer ----
struct TIMECAPS {
    // Inclusive bounds; timeBeginPeriod accepts periods from wPeriodMin through wPeriodMax.
    UINT wPeriodMin;
    UINT wPeriodMax;
};
typedef TIMECAPS* LPTIMECAPS;

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID);

PLV3_API DWORD GetLastError();
PLV3_API void SetLastError(DWORD code);

PLV3_API HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags);
PLV3_API BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA devInfo, const GUID* classGuid,
                                          DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA data);
PLV3_API BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                               PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                               PDWORD requiredSize, PSP_DEVINFO_DATA devInfo);
PLV3_API BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
PLV3_API HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                            DWORD disposition, DWORD flags, HANDLE templateFile);
PLV3_API BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                              LPDWORD returned, LPOVERLAPPED overlapped);
PLV3_API BOOL CloseHandle(HANDLE handle);
PLV3_API HANDLE GetCurrentProcess();
PLV3_API BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                              DWORD access, BOOL inherit, DWORD options);

PLV3_API BOOL GetVersionExA(LPOSVERSIONINFOA info);
PLV3_API LONG RegOpenKeyExA(HKEY root, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
PLV3_API LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                               LPDWORD dataSize);
PLV3_API LONG RegCloseKey(HKEY key);
PLV3_API int lstrcmpiA(LPCSTR a, LPCSTR b);

PLV3_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name);
PLV3_API BOOL SetEvent(HANDLE event);
PLV3_API DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
PLV3_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, size_t stackSize, LPTHREAD_START_ROUTINE start,
                             LPVOID parameter, DWORD flags, LPDWORD threadId);
PLV3_API BOOL SetThreadPriority(HANDLE thread, int priority);
PLV3_API int GetThreadPriority(HANDLE thread);
PLV3_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
PLV3_API DWORD GetCurrentThreadId();
PLV3_API void Sleep(DWORD milliseconds);
PLV3_API BOOL SwitchToThread();
PLV3_API BOOL ResetEvent(HANDLE event);

typedef int64_t LONGLONG;
// LowPart comes first, so on little-endian targets it holds the low 32 bits of QuadPart. The
// anonymous struct lets both halves be named directly.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER;
// The high-resolution counter: 10 MHz, as on present-day Windows.
PLV3_API BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
PLV3_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// A module reference taken by address keeps a library loaded; a thread that holds one
// gives it back and ends in one step, so it never returns into code that may be unmapped.
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x2u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x4u
PLV3_API BOOL GetModuleHandleExA(DWORD flags, LPCSTR moduleNameOrAddress, HMODULE* module);
PLV3_API BOOL FreeLibrary(HMODULE module);
// Marked noreturn, so the compiler treats any code after a call to it as unreachable.
PLV3_API void FreeLibraryAndExitThread(HMODULE module, DWORD exitCode) __attribute__((noreturn));

PLV3_API MMRESULT timeGetDevCaps(LPTIMECAPS caps, UINT size);
PLV3_API MMRESULT timeBeginPeriod(UINT period);
PLV3_API MMRESULT timeEndPeriod(UINT period);
PLV3_API DWORD timeGetTime();

PLV3_API BOOL DisableThreadLibraryCalls(HMODULE module);

// Returns the new value. The sequentially consistent order makes each call a full barrier.
inline LONG InterlockedIncrement(LONG volatile* value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
    // On failure the builtin writes the current value into comparand, and on success comparand
    // already equals it, so the previous *target is always returned. Example: with target 5,
    // comparand 5 and exchange 9, it stores 9 and returns 5; with target 7, it leaves 7 and
    // returns 7.
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
