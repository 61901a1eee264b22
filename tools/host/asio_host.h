// How a host reaches a driver: through the IASIO table with the published slot order and
// calling conventions (IUnknown slots __stdcall, the driver methods __thiscall on 32-bit
// Windows), as a host built by another compiler calls it, not through our own class.
#pragma once

#include <win32.h>

#include "asio.h"

#if defined(_WIN32) && defined(__i386__)
#define PLV3_THISCALL __attribute__((thiscall))
#else
#define PLV3_THISCALL
#endif

// A driver that lost signals in an overrun re-syncs and tells the host with this message,
// when the host has answered 1 for it under kAsioSelectorSupported.
constexpr int32_t kOverloadSelector = 15;

struct AsioTable {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(void* self, REFIID iid, void** out);
    ULONG(STDMETHODCALLTYPE* AddRef)(void* self);
    ULONG(STDMETHODCALLTYPE* Release)(void* self);
    ASIOBool(PLV3_THISCALL* init)(void* self, void* sysHandle);
    void(PLV3_THISCALL* getDriverName)(void* self, char* name);
    int32_t(PLV3_THISCALL* getDriverVersion)(void* self);
    void(PLV3_THISCALL* getErrorMessage)(void* self, char* string);
    ASIOError(PLV3_THISCALL* start)(void* self);
    ASIOError(PLV3_THISCALL* stop)(void* self);
    ASIOError(PLV3_THISCALL* getChannels)(void* self, int32_t* inputs, int32_t* outputs);
    ASIOError(PLV3_THISCALL* getLatencies)(void* self, int32_t* input, int32_t* output);
    ASIOError(PLV3_THISCALL* getBufferSize)(void* self, int32_t* minSize, int32_t* maxSize, int32_t* preferred,
                                            int32_t* granularity);
    ASIOError(PLV3_THISCALL* canSampleRate)(void* self, ASIOSampleRate rate);
    ASIOError(PLV3_THISCALL* getSampleRate)(void* self, ASIOSampleRate* rate);
    ASIOError(PLV3_THISCALL* setSampleRate)(void* self, ASIOSampleRate rate);
    ASIOError(PLV3_THISCALL* getClockSources)(void* self, ASIOClockSource* clocks, int32_t* numSources);
    ASIOError(PLV3_THISCALL* setClockSource)(void* self, int32_t reference);
    ASIOError(PLV3_THISCALL* getSamplePosition)(void* self, ASIOSamples* position, ASIOTimeStamp* stamp);
    ASIOError(PLV3_THISCALL* getChannelInfo)(void* self, ASIOChannelInfo* info);
    ASIOError(PLV3_THISCALL* createBuffers)(void* self, ASIOBufferInfo* infos, int32_t numChannels,
                                            int32_t bufferSize, ASIOCallbacks* callbacks);
    ASIOError(PLV3_THISCALL* disposeBuffers)(void* self);
    ASIOError(PLV3_THISCALL* controlPanel)(void* self);
    ASIOError(PLV3_THISCALL* future)(void* self, int32_t selector, void* opt);
    ASIOError(PLV3_THISCALL* outputReady)(void* self);
};

// A driver reference as a host holds it: the object pointer whose first word is the table.
class AsioDriver {
public:
    explicit AsioDriver(void* object = nullptr) : self_(object) {}
    bool valid() const { return self_ != nullptr; }
    void* pointer() const { return self_; }
    const AsioTable& t() const { return **static_cast<AsioTable* const*>(self_); }

    ULONG addRef() const { return t().AddRef(self_); }
    ULONG release() const { return t().Release(self_); }
    HRESULT queryInterface(REFIID iid, void** out) const { return t().QueryInterface(self_, iid, out); }
    ASIOBool init(void* sysHandle) const { return t().init(self_, sysHandle); }
    void getDriverName(char* name) const { t().getDriverName(self_, name); }
    int32_t getDriverVersion() const { return t().getDriverVersion(self_); }
    void getErrorMessage(char* text) const { t().getErrorMessage(self_, text); }
    ASIOError start() const { return t().start(self_); }
    ASIOError stop() const { return t().stop(self_); }
    ASIOError getChannels(int32_t* in, int32_t* out) const { return t().getChannels(self_, in, out); }
    ASIOError getLatencies(int32_t* in, int32_t* out) const { return t().getLatencies(self_, in, out); }
    ASIOError getBufferSize(int32_t* mn, int32_t* mx, int32_t* pref, int32_t* gran) const {
        return t().getBufferSize(self_, mn, mx, pref, gran);
    }
    ASIOError canSampleRate(ASIOSampleRate rate) const { return t().canSampleRate(self_, rate); }
    ASIOError getSampleRate(ASIOSampleRate* rate) const { return t().getSampleRate(self_, rate); }
    ASIOError setSampleRate(ASIOSampleRate rate) const { return t().setSampleRate(self_, rate); }
    ASIOError getClockSources(ASIOClockSource* clocks, int32_t* n) const { return t().getClockSources(self_, clocks, n); }
    ASIOError setClockSource(int32_t reference) const { return t().setClockSource(self_, reference); }
    ASIOError getSamplePosition(ASIOSamples* p, ASIOTimeStamp* s) const { return t().getSamplePosition(self_, p, s); }
    ASIOError getChannelInfo(ASIOChannelInfo* info) const { return t().getChannelInfo(self_, info); }
    ASIOError createBuffers(ASIOBufferInfo* infos, int32_t n, int32_t size, ASIOCallbacks* cb) const {
        return t().createBuffers(self_, infos, n, size, cb);
    }
    ASIOError disposeBuffers() const { return t().disposeBuffers(self_); }
    ASIOError controlPanel() const { return t().controlPanel(self_); }
    ASIOError future(int32_t selector, void* opt) const { return t().future(self_, selector, opt); }
    ASIOError outputReady() const { return t().outputReady(self_); }

private:
    void* self_;
};

// Where drivers come from: the module's exports natively, COM on Windows.
struct DriverSource {
    virtual ~DriverSource() = default;
    // A new driver object with one reference, or an invalid one (with the reason in `error`).
    virtual AsioDriver create(char* error, size_t errorSize) = 0;
    // Whether the module may be unloaded now (DllCanUnloadNow == S_OK).
    virtual bool canUnload() = 0;
};
