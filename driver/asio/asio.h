// The ASIO 2 driver interface as hosts call it: types, codes, the callback table, the
// time record and IASIO with its slots in their published order. Everything the published
// interface declares as `long` is 32 bits on every Windows, so it is int32_t here.
// On 32-bit Windows the IUnknown slots are __stdcall, the IASIO methods __thiscall (what
// the compiler gives member functions there) and the host callbacks __cdecl.
#pragma once

#include <win32.h>

#include <cstddef>
#include <cstdint>

typedef int32_t ASIOBool;
enum : ASIOBool { ASIOFalse = 0, ASIOTrue = 1 };

typedef int32_t ASIOError;
enum : ASIOError {
    ASE_OK = 0,
    ASE_SUCCESS = 0x3F4847A0,
    ASE_NotPresent = -1000,
    ASE_HWMalfunction = -999,
    ASE_InvalidParameter = -998,
    ASE_InvalidMode = -997,
    ASE_SPNotAdvancing = -996,
    ASE_NoClock = -995,
    ASE_NoMemory = -994,
};

typedef double ASIOSampleRate;
typedef int32_t ASIOSampleType;
enum : ASIOSampleType { ASIOSTInt32LSB = 18 };

// 64-bit values travel as two 32-bit words, high word first.
struct ASIOSamples {
    uint32_t hi;
    uint32_t lo;
};
struct ASIOTimeStamp {
    uint32_t hi;
    uint32_t lo;
};

struct ASIOClockSource {
    int32_t index;
    int32_t associatedChannel;
    int32_t associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

struct ASIOChannelInfo {
    int32_t channel;
    ASIOBool isInput;
    ASIOBool isActive;
    int32_t channelGroup;
    ASIOSampleType type;
    char name[32];
};

struct ASIOBufferInfo {
    ASIOBool isInput;
    int32_t channelNum;
    void* buffers[2];
};

// Selectors of asioMessage and future().
enum : int32_t {
    kAsioSelectorSupported = 1,
    kAsioEngineVersion = 2,
    kAsioResetRequest = 3,
    kAsioBufferSizeChange = 4,
    kAsioResyncRequest = 5,
    kAsioLatenciesChanged = 6,
    kAsioSupportsTimeInfo = 7,
    kAsioSupportsTimeCode = 8,
    // The driver detected an overload (here: signals of the cards merged, and made up).
    kAsioOverload = 15,
};
enum : int32_t {
    kAsioEnableTimeCodeRead = 1,
    kAsioDisableTimeCodeRead = 2,
    kAsioSetInputMonitor = 3,
};

// Flags of AsioTimeInfo.
enum : uint32_t {
    kSystemTimeValid = 1,
    kSamplePositionValid = 2,
    kSampleRateValid = 4,
    kSpeedValid = 8,
    kSampleRateChanged = 0x10,
    kClockSourceChanged = 0x20,
};

// The time record's layout is fixed by the published interface: 148 bytes with no padding
// after its doubles, hence 4-byte packing.
#pragma pack(push, 4)
struct AsioTimeInfo {
    double speed;
    ASIOTimeStamp systemTime;
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    uint32_t flags;
    char reserved[12];
};
struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    uint32_t flags;
    char future[64];
};
struct ASIOTime {
    int32_t reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};
#pragma pack(pop)

static_assert(sizeof(ASIOTime) == 148, "time record size");
static_assert(offsetof(ASIOTime, timeInfo) + offsetof(AsioTimeInfo, speed) == 16, "timeInfo.speed");
static_assert(offsetof(ASIOTime, timeInfo) + offsetof(AsioTimeInfo, systemTime) == 24, "timeInfo.systemTime");
static_assert(offsetof(ASIOTime, timeInfo) + offsetof(AsioTimeInfo, samplePosition) == 32, "timeInfo.samplePosition");
static_assert(offsetof(ASIOTime, timeInfo) + offsetof(AsioTimeInfo, sampleRate) == 40, "timeInfo.sampleRate");
static_assert(offsetof(ASIOTime, timeInfo) + offsetof(AsioTimeInfo, flags) == 48, "timeInfo.flags");
static_assert(offsetof(ASIOTime, timeInfo) + offsetof(AsioTimeInfo, reserved) == 52, "timeInfo.reserved");
static_assert(offsetof(ASIOTime, timeCode) + offsetof(ASIOTimeCode, speed) == 64, "timeCode.speed");
static_assert(offsetof(ASIOTime, timeCode) + offsetof(ASIOTimeCode, timeCodeSamples) == 72, "timeCodeSamples");
static_assert(offsetof(ASIOTime, timeCode) + offsetof(ASIOTimeCode, flags) == 80, "timeCode.flags");
static_assert(offsetof(ASIOTime, timeCode) + offsetof(ASIOTimeCode, future) == 84, "timeCode.future");
static_assert(sizeof(ASIOClockSource) == 48 && sizeof(ASIOChannelInfo) == 52, "query records");

struct ASIOCallbacks {
    void(__cdecl* bufferSwitch)(int32_t doubleBufferIndex, ASIOBool directProcess);
    void(__cdecl* sampleRateDidChange)(ASIOSampleRate sRate);
    int32_t(__cdecl* asioMessage)(int32_t selector, int32_t value, void* message, double* opt);
    ASIOTime*(__cdecl* bufferSwitchTimeInfo)(ASIOTime* params, int32_t doubleBufferIndex, ASIOBool directProcess);
};

struct IASIO : public IUnknown {
    virtual ASIOBool init(void* sysHandle) = 0;                                    // 3
    virtual void getDriverName(char* name) = 0;                                    // 4
    virtual int32_t getDriverVersion() = 0;                                        // 5
    virtual void getErrorMessage(char* string) = 0;                                // 6
    virtual ASIOError start() = 0;                                                 // 7
    virtual ASIOError stop() = 0;                                                  // 8
    virtual ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) = 0;  // 9
    virtual ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) = 0;        // 10
    virtual ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                    int32_t* granularity) = 0;                     // 11
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;                // 12
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;               // 13
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;                // 14
    virtual ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) = 0;  // 15
    virtual ASIOError setClockSource(int32_t reference) = 0;                       // 16
    virtual ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) = 0;  // 17
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;                   // 18
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                    ASIOCallbacks* callbacks) = 0;                 // 19
    virtual ASIOError disposeBuffers() = 0;                                        // 20
    virtual ASIOError controlPanel() = 0;                                          // 21
    virtual ASIOError future(int32_t selector, void* opt) = 0;                     // 22
    virtual ASIOError outputReady() = 0;                                           // 23
};

// {A3F06D19-2C4B-47E8-9B15-6E0D83C7F2A4}: the driver's class id, which it also answers as
// the interface id of IASIO.
extern "C" const CLSID CLSID_AsioDirectSound;
