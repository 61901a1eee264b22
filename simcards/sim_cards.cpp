// The driver entry "Vorlan Pelvar8 (simulated)", for trying the driver in any host
// without the card. It carries no driver of its own: on the first request for its class it
// loads the product DLL that lies beside it, points that module's device calls at the card
// simulator, starts the simulated cards' clock and hands out the product's class factory
// behind a thin wrapper. The host then talks to the unchanged product object.
//
// Settings (HKLM\Software\Vorlan\Pelvar8 Simulated Cards, in the registry view of the
// DLL's bitness; read whenever no driver object of the product lives, absent or
// out-of-range values take the default):
//   Cards         DWORD  1..8            number of cards               (default 2)
//   BufferFrames  DWORD  16..8192        frames per buffer half        (default 256)
//   SampleRate    DWORD  8000..192000    the cards' rate in Hz         (default 48000)
//   Input         REG_SZ loopback | generator | silence                (default loopback)
// "loopback" records on each input what the same card's output of that number plays;
// "generator" a test signal that names its card, channel and frame.
// The cards' bad day, staged (sim::StagingPlan; times from the driver's first run request,
// each value absent or out of range stages nothing of its kind, the default):
//   VanishAfterSeconds           DWORD  1..86400      the cards leave the bus
//   StallMilliseconds            DWORD  1..10000      the cards stop interrupting this long,
//   StallEverySeconds            DWORD  1..3600       this often (not shorter than the stall)
//   NewSampleRate                DWORD  8000..192000  the cards take this rate by themselves,
//   NewSampleRateAfterSeconds    DWORD  1..86400      this long after
//   NewBufferFrames              DWORD  16..8192      the cards answer this buffer size,
//   NewBufferFramesAfterSeconds  DWORD  1..86400      this long after
#include <win32.h>

#include <atomic>
#include <cwchar>
#include <mutex>
#include <new>

#include "simulator.h"
#include "win32/interposer.h"

// The entry points are exported by plain name through Plv3SimCards.def.


namespace {

// {25EA6E8B-FCDB-4CB7-8982-9B62ACF071C6}
const CLSID kSimCardsClass = {0x25EA6E8B, 0xFCDB, 0x4CB7, {0x89, 0x82, 0x9B, 0x62, 0xAC, 0xF0, 0x71, 0xC6}};
// The product's class id, as its registration documents it.
const CLSID kProductClass = {0xA3F06D19, 0x2C4B, 0x47E8, {0x9B, 0x15, 0x6E, 0x0D, 0x83, 0xC7, 0xF2, 0xA4}};
const wchar_t kProductFile[] = L"Plv3ASIO.dll";
const wchar_t kSettingsKey[] = L"Software\\Vorlan\\Pelvar8 Simulated Cards";
// SetupDi (4), CreateFileA, DeviceIoControl, CloseHandle and the counter the driver keeps in
// step with the cards by: all of them or the product could reach a real card, or fail half way.
constexpr int kDeviceCallSlots = sim::kInterposedImports;

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();

struct Settings {
    int cards = 2;
    uint32_t bufferFrames = 256;
    int32_t rate = 48000;
    sim::InputSource input = sim::InputSource::Loopback;
    sim::StagingPlan staging;
};

HMODULE g_self;
std::mutex g_lock;  // the product module, its entry points and the simulator's set-up
HMODULE g_product;
GetClassObjectFn g_productGetClassObject;
CanUnloadNowFn g_productCanUnloadNow;
bool g_configured;
std::atomic<long> g_factories{0};

DWORD readDword(HKEY key, const wchar_t* name, DWORD low, DWORD high, DWORD fallback) {
    DWORD value = 0, type = 0, size = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value || value < low || value > high)
        return fallback;
    return value;
}

sim::InputSource readInput(HKEY key, sim::InputSource fallback) {
    wchar_t text[32] = {};
    DWORD type = 0, size = sizeof text - sizeof text[0];  // room for the terminator
    if (RegQueryValueExW(key, L"Input", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return fallback;
    if (_wcsicmp(text, L"loopback") == 0)
        return sim::InputSource::Loopback;
    if (_wcsicmp(text, L"generator") == 0)
        return sim::InputSource::Generator;
    if (_wcsicmp(text, L"silence") == 0)
        return sim::InputSource::Silence;
    return fallback;
}

Settings readSettings() {
    Settings s;
    HKEY key;
    // Query rights only: hosts run without administrator rights.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return s;
    s.cards = static_cast<int>(readDword(key, L"Cards", 1, 8, s.cards));
    s.bufferFrames = readDword(key, L"BufferFrames", 16, 8192, s.bufferFrames);
    s.rate = static_cast<int32_t>(readDword(key, L"SampleRate", 8000, 192000, static_cast<DWORD>(s.rate)));
    s.input = readInput(key, s.input);
    using namespace sim::staging;
    const DWORD longest = kLongestMs / 1000;
    sim::StagingPlan& p = s.staging;
    p.vanishAfterMs = 1000 * readDword(key, L"VanishAfterSeconds", 1, longest, 0);
    p.stallMs = readDword(key, L"StallMilliseconds", 1, kLongestStallMs, 0);
    p.stallEveryMs = 1000 * readDword(key, L"StallEverySeconds", 1, kLongestStallEveryMs / 1000, 0);
    p.newRate = static_cast<int32_t>(readDword(key, L"NewSampleRate", kLowestRate, kHighestRate, 0));
    p.newRateAfterMs = 1000 * readDword(key, L"NewSampleRateAfterSeconds", 1, longest, 0);
    p.newBufferFrames = readDword(key, L"NewBufferFrames", kFewestFrames, kMostFrames, 0);
    p.newBufferFramesAfterMs = 1000 * readDword(key, L"NewBufferFramesAfterSeconds", 1, longest, 0);
    RegCloseKey(key);
    return s;
}

// Under g_lock. Loads the product beside this DLL and routes its device calls to the
// simulator. Both modules then stay for the life of the process: the product's import
// slots lead into this DLL, and COM may hold the same product module for its own entry.
HRESULT loadProduct() {
    if (g_product)
        return S_OK;
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(g_self, path, MAX_PATH);
    wchar_t* slash = n > 0 && n < MAX_PATH ? std::wcsrchr(path, L'\\') : nullptr;
    if (!slash || static_cast<size_t>(path + MAX_PATH - (slash + 1)) < sizeof kProductFile / sizeof kProductFile[0])
        return CLASS_E_CLASSNOTAVAILABLE;
    std::wcscpy(slash + 1, kProductFile);
    HMODULE product = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!product)
        return CLASS_E_CLASSNOTAVAILABLE;
    auto get = reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(product, "DllGetClassObject")));
    auto can = reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void*>(GetProcAddress(product, "DllCanUnloadNow")));
    const int routed = get && can ? sim::interposeDeviceCalls(product) : -1;
    if (routed > 0) {
        // From here on some of the product's import slots lead into this DLL.
        HMODULE self;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&loadProduct), &self);
    }
    if (routed < kDeviceCallSlots) {
        FreeLibrary(product);
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    g_product = product;
    g_productGetClassObject = get;
    g_productCanUnloadNow = can;
    return S_OK;
}

// Under g_lock. New settings apply only while no driver object has the cards and no factory
// of ours is out that could create one meanwhile.
void startCards() {
    sim::Simulator& cards = sim::Simulator::get();
    if (!g_configured || (g_factories.load() == 0 && g_productCanUnloadNow() == S_OK)) {
        const Settings s = readSettings();
        // Nobody here reads the request log or what the cards played: a long session in a
        // host would otherwise fill both to their limits (some 17 MB for the log alone).
        cards.setLogLimit(0);
        cards.reset(s.cards, s.bufferFrames, s.rate);
        cards.setInputSource(s.input);
        cards.setCaptureLimit(0);
        // Every driver created with the cards fresh lives through the whole day again.
        cards.stage(s.staging);
        g_configured = true;
    }
    cards.startClock();
}

// The product's factory under this DLL's class id. Hosts ask for the driver interface by
// the class id they created, and the product's object answers only its own.
class Factory final : public IClassFactory {
public:
    explicit Factory(IClassFactory* inner) : inner_(inner) { ++g_factories; }
    Factory(const Factory&) = delete;
    Factory& operator=(const Factory&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out)
            return E_POINTER;
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IClassFactory)) {
            *out = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const long left = --refs_;
        if (left == 0)
            delete this;
        return static_cast<ULONG>(left);
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        return inner_->CreateInstance(outer, IsEqualGUID(iid, kSimCardsClass) ? kProductClass : iid, out);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override { return inner_->LockServer(lock); }

private:
    ~Factory() {
        inner_->Release();
        --g_factories;
    }

    IClassFactory* inner_;
    std::atomic<long> refs_{1};
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_self = module;
        DisableThreadLibraryCalls(module);
    }
    return TRUE;
}

extern "C" HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID classId, REFIID iid, LPVOID* out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(classId, kSimCardsClass))
        return CLASS_E_CLASSNOTAVAILABLE;
    std::lock_guard<std::mutex> lock(g_lock);
    HRESULT result = loadProduct();
    if (FAILED(result))
        return result;
    IClassFactory* inner = nullptr;
    result = g_productGetClassObject(kProductClass, IID_IClassFactory, reinterpret_cast<void**>(&inner));
    if (FAILED(result))
        return result;
    startCards();
    auto* factory = new (std::nothrow) Factory(inner);
    if (!factory) {
        inner->Release();
        return E_OUTOFMEMORY;
    }
    result = factory->QueryInterface(iid, out);
    factory->Release();
    return result;
}

// Not while a factory of ours or an object of the product lives. When the answer is yes
// the cards' clock stops; the modules themselves stay (see loadProduct).
extern "C" HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_factories.load() > 0 || (g_product && g_productCanUnloadNow() != S_OK))
        return S_FALSE;
    sim::Simulator::get().stopClock();
    return S_OK;
}
