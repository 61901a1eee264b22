// What a host compiled by another compiler relies on, as the 32-bit Windows compiler sees the
// driver's declarations: any difference stops the build. The conventions are part of the
// types here (the compiler will not convert between them), so each static_cast below only
// compiles when the declaration has exactly that convention. driver/check_abi.py checks the
// same facts on the built DLL's code.
#include <type_traits>

#include "asio.h"
#include "com/class_factory.h"

static_assert(sizeof(void*) == 4, "compiled for 32-bit Windows only");

// The time record: 148 bytes, its doubles 4-aligned, as 4-byte packing lays it out (the
// compiler's own 8-byte alignment would make it 152).
static_assert(sizeof(ASIOTime) == 148 && alignof(ASIOTime) == 4, "time record with 4-byte packing");
static_assert(sizeof(ASIOBufferInfo) == 16 && sizeof(ASIOCallbacks) == 16, "buffer entry and callback table");

// The host's callbacks are __cdecl: the driver, as caller, removes their arguments.
static_assert(std::is_same<decltype(ASIOCallbacks::bufferSwitch), void(__cdecl*)(int32_t, ASIOBool)>::value,
              "bufferSwitch");
static_assert(std::is_same<decltype(ASIOCallbacks::sampleRateDidChange), void(__cdecl*)(ASIOSampleRate)>::value,
              "sampleRateDidChange");
static_assert(std::is_same<decltype(ASIOCallbacks::asioMessage),
                           int32_t(__cdecl*)(int32_t, int32_t, void*, double*)>::value,
              "asioMessage");
static_assert(std::is_same<decltype(ASIOCallbacks::bufferSwitchTimeInfo),
                           ASIOTime*(__cdecl*)(ASIOTime*, int32_t, ASIOBool)>::value,
              "bufferSwitchTimeInfo");
static_assert(!std::is_same<void(__cdecl*)(int32_t, ASIOBool), void(__stdcall*)(int32_t, ASIOBool)>::value,
              "the compiler tells the conventions apart");

// IUnknown and IClassFactory slots are __stdcall, the IASIO methods __thiscall.
[[maybe_unused]] constexpr auto kQueryInterface =
    static_cast<HRESULT (__stdcall IUnknown::*)(REFIID, void**)>(&IUnknown::QueryInterface);
[[maybe_unused]] constexpr auto kAddRef = static_cast<ULONG (__stdcall IUnknown::*)()>(&IUnknown::AddRef);
[[maybe_unused]] constexpr auto kRelease = static_cast<ULONG (__stdcall IUnknown::*)()>(&IUnknown::Release);
[[maybe_unused]] constexpr auto kCreateInstance =
    static_cast<HRESULT (__stdcall IClassFactory::*)(IUnknown*, REFIID, void**)>(&IClassFactory::CreateInstance);
[[maybe_unused]] constexpr auto kLockServer =
    static_cast<HRESULT (__stdcall IClassFactory::*)(BOOL)>(&IClassFactory::LockServer);

#define PLV3_THISCALL(method, result, ...)                                                              \
    static_assert(std::is_same<decltype(&IASIO::method), result (__thiscall IASIO::*)(__VA_ARGS__)>::value, \
                  #method " is __thiscall")
PLV3_THISCALL(init, ASIOBool, void*);
PLV3_THISCALL(getDriverName, void, char*);
PLV3_THISCALL(getDriverVersion, int32_t);
PLV3_THISCALL(getErrorMessage, void, char*);
PLV3_THISCALL(start, ASIOError);
PLV3_THISCALL(stop, ASIOError);
PLV3_THISCALL(getChannels, ASIOError, int32_t*, int32_t*);
PLV3_THISCALL(getLatencies, ASIOError, int32_t*, int32_t*);
PLV3_THISCALL(getBufferSize, ASIOError, int32_t*, int32_t*, int32_t*, int32_t*);
PLV3_THISCALL(canSampleRate, ASIOError, ASIOSampleRate);
PLV3_THISCALL(getSampleRate, ASIOError, ASIOSampleRate*);
PLV3_THISCALL(setSampleRate, ASIOError, ASIOSampleRate);
PLV3_THISCALL(getClockSources, ASIOError, ASIOClockSource*, int32_t*);
PLV3_THISCALL(setClockSource, ASIOError, int32_t);
PLV3_THISCALL(getSamplePosition, ASIOError, ASIOSamples*, ASIOTimeStamp*);
PLV3_THISCALL(getChannelInfo, ASIOError, ASIOChannelInfo*);
PLV3_THISCALL(createBuffers, ASIOError, ASIOBufferInfo*, int32_t, int32_t, ASIOCallbacks*);
PLV3_THISCALL(disposeBuffers, ASIOError);
PLV3_THISCALL(controlPanel, ASIOError);
PLV3_THISCALL(future, ASIOError, int32_t, void*);
PLV3_THISCALL(outputReady, ASIOError);
