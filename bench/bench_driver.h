// What the benchmarks share: the built driver module loaded as a host loads it, simulated
// cards behind it, a host whose every buffer is active, and the figures of a distribution.
#pragma once

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asio.h"
#include "posix/control.h"
#include "simulator.h"

namespace bench {

constexpr GUID kDriverClass = {0xA3F06D19, 0x2C4B, 0x47E8, {0x9B, 0x15, 0x6E, 0x0D, 0x83, 0xC7, 0xF2, 0xA4}};
constexpr GUID kClassFactoryId = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// A driver that lost signals in an overrun re-syncs and tells the host with this message,
// when the host has answered 1 for it under kAsioSelectorSupported.
constexpr int32_t kOverloadSelector = 15;

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

// The module, loaded once; its driver objects are made through its class factory.
class Module {
public:
    Module() {
        sim::install();
        handle_ = dlopen(PLV3_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle_)
            fail(dlerror());
        getClassObject_ = reinterpret_cast<GetClassObjectFn>(dlsym(handle_, "DllGetClassObject"));
        if (!getClassObject_)
            fail("the module exports no DllGetClassObject");
    }
    IASIO* create() const {
        void* out = nullptr;
        if (getClassObject_(kDriverClass, kClassFactoryId, &out) != S_OK)
            fail("no class factory");
        auto* factory = static_cast<IClassFactory*>(out);
        out = nullptr;
        const HRESULT result = factory->CreateInstance(nullptr, kDriverClass, &out);
        factory->Release();
        if (result != S_OK)
            fail("the factory made no driver");
        return static_cast<IASIO*>(out);
    }

private:
    using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
    void* handle_ = nullptr;
    GetClassObjectFn getClassObject_ = nullptr;
};

// Simulated cards at a given size and rate, as a present-day system with no settings.
inline void simulateCards(int cards, uint32_t frames, int32_t rate) {
    sim::install();
    sim::Simulator::get().reset(cards, frames, rate);
    sim::Simulator::get().setCaptureLimit(0);
    Plv3RegReset();
    OSVERSIONINFOEXA v{};
    v.dwOSVersionInfoSize = sizeof v;
    v.dwPlatformId = VER_PLATFORM_WIN32_NT;
    v.dwMajorVersion = 10;
    v.wProductType = VER_NT_WORKSTATION;
    Plv3SetVersionInfo(&v, FALSE, FALSE);
    Plv3SetTimerCaps(1, 1000000, FALSE);
}

// init, every input and output with buffers, as a host that records and plays on all of
// them asks; false when any step is refused.
inline bool openEveryChannel(IASIO* asio, ASIOCallbacks* callbacks, std::vector<ASIOBufferInfo>& infos) {
    int32_t inputs = 0, outputs = 0, minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    if (asio->init(nullptr) != ASIOTrue || asio->getChannels(&inputs, &outputs) != ASE_OK ||
        asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK)
        return false;
    infos.clear();
    for (int input = 1; input >= 0; --input)
        for (int32_t ch = 0; ch < (input ? inputs : outputs); ++ch)
            infos.push_back(ASIOBufferInfo{input ? ASIOTrue : ASIOFalse, ch, {nullptr, nullptr}});
    return asio->createBuffers(infos.data(), int32_t(infos.size()), preferred, callbacks) == ASE_OK;
}

// The callback table of a host whose buffer switch, in either style, calls OnSwitch and does
// nothing else; it asks for the time record.
template <void (*OnSwitch)()>
struct SwitchOnlyHost {
    static void bufferSwitch(int32_t, ASIOBool) { OnSwitch(); }
    static ASIOTime* bufferSwitchTimeInfo(ASIOTime* params, int32_t, ASIOBool) {
        OnSwitch();
        return params;
    }
    static void rateChanged(ASIOSampleRate) {}
    static int32_t message(int32_t selector, int32_t, void*, double*) {
        return selector == kAsioSupportsTimeInfo ? 1 : selector == kAsioEngineVersion ? 2 : 0;
    }
    static ASIOCallbacks table() { return {&bufferSwitch, &rateChanged, &message, &bufferSwitchTimeInfo}; }
};

inline const char* schedulingPolicy() {
    int policy = sched_getscheduler(0);
    return policy == SCHED_FIFO ? "SCHED_FIFO" : policy == SCHED_RR ? "SCHED_RR" : "SCHED_OTHER";
}

struct Figures {
    double p50 = 0, p99 = 0, p999 = 0, max = 0;  // microseconds
    size_t count = 0;
};

inline Figures figures(std::vector<uint32_t> ns) {
    Figures f;
    f.count = ns.size();
    if (ns.empty())
        return f;
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return ns[std::min(ns.size() - 1, size_t(q * double(ns.size())))] / 1000.0; };
    f.p50 = at(0.50);
    f.p99 = at(0.99);
    f.p999 = at(0.999);
    f.max = ns.back() / 1000.0;
    return f;
}

inline int intOption(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    return fallback;
}
inline bool flagOption(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return true;
    return false;
}

}  // namespace bench
