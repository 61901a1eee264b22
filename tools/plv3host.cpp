// plv3host: loads the driver the way a host does (the module's exports on Linux, COM on
// Windows), with simulated cards behind it, prints what the driver reports, streams a test
// signal through the cards' loopback and checks what comes back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host_patterns.h"
#include "host/host_session.h"
#include "host/module_path.h"
#include "host/session_report.h"
#include "simulator.h"

#ifdef _WIN32
#include "win32/interposer.h"
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#endif

namespace {

// Lists the options main accepts. It goes to stdout for --help, and to stderr for an unknown
// option or a value out of range, after which main exits with 2.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: plv3host [options]\n"
                 "  --cards N        simulated cards, 1 to 8 (default 2)\n"
                 "  --rate HZ        the cards' sample rate (default 48000)\n"
                 "  --frames N       the cards' buffer size in frames (default 256)\n"
                 "  --seconds S      how long to stream in real time (default 3)\n"
                 "  --driven N       complete N periods one by one instead of in real time\n"
                 "  --no-time-info   answer no when the driver asks about time information\n"
                 "  --no-patterns    skip the field host patterns after the session\n"
                 "  --wav FILE       write what the cards played to a WAV file\n"
                 "  --report FILE    write the session as a page with figures (HTML)\n"
                 "  --driver PATH    the driver module (default: the one built beside this tool)\n"
#ifdef _WIN32
                 "  --settings       also check the registry settings the driver reads\n"
#endif
                 "  --quiet          no progress line\n");
}

#ifdef _WIN32
// The type of the module's DllCanUnloadNow export.
typedef HRESULT(STDAPICALLTYPE* CanUnloadFn)();

// COM finds the driver through its class registration, as for any host; this writes what
// the installer would (the in-process server path and its threading model).
bool registerDriver(const std::string& path) {
    // The class id in this key and in the driver list below is the same text; listedClassId reads
    // it back from the list.
    const char* key = "CLSID\\{A3F06D19-2C4B-47E8-9B15-6E0D83C7F2A4}\\InprocServer32";
    HKEY k;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) != ERROR_SUCCESS)
        return false;
    // The default value is the module's path. Its size includes the terminating zero, as a REG_SZ
    // value's size does.
    bool ok = RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                             DWORD(path.size() + 1)) == ERROR_SUCCESS &&
              RegSetValueExA(k, "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>("Apartment"), 10) ==
                  ERROR_SUCCESS;
    // If the class key's values failed, ok is already false, and the && below leaves the list's
    // values unwritten.
    RegCloseKey(k);
    // Hosts list drivers from here: a class id with braces and a description.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\Vorlan Pelvar8", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                        nullptr) != ERROR_SUCCESS)
        return false;
    // sizeof counts each string's terminating zero, matching the registry's string size.
    const char clsid[] = "{A3F06D19-2C4B-47E8-9B15-6E0D83C7F2A4}";
    const char description[] = "Vorlan Pelvar8";
    ok = ok && RegSetValueExA(k, "CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid), sizeof clsid) == ERROR_SUCCESS &&
         RegSetValueExA(k, "Description", 0, REG_SZ, reinterpret_cast<const BYTE*>(description), sizeof description) ==
             ERROR_SUCCESS;
    RegCloseKey(k);
    return ok;
}

// The class id as a host finds it: from the driver list in the registry.
bool listedClassId(CLSID& id) {
    char text[64] = "";
    // One byte is held back so the text stays terminated whatever the registry writes.
    DWORD size = sizeof text - 1;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\Vorlan Pelvar8", "CLSID", RRF_RT_REG_SZ, nullptr, text, &size) !=
        ERROR_SUCCESS)
        return false;
    wchar_t wide[64];
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 64);
    // CLSIDFromString accepts only a braced class id, which is why the list stores it with braces.
    return SUCCEEDED(CLSIDFromString(wide, &id));
}

class ComSource : public DriverSource {
public:
    // Registers, loads, redirects and checks, in that order. A failed step prints why and makes
    // load return false, and main then exits with 1.
    bool load(const std::string& path, FILE* out) {
        char full[MAX_PATH];
        // The registration stores the absolute path, since COM loads the server from what is
        // registered.
        if (!GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr) || !registerDriver(full)) {
            std::fprintf(out, "cannot register %s\n", path.c_str());
            return false;
        }
        // Loaded first, so the simulator can take the module's device imports before COM
        // creates the first object; COM then finds the same module already loaded.
        module_ = LoadLibraryA(full);
        if (!module_) {
            std::fprintf(out, "cannot load %s (error %lu)\n", full, GetLastError());
            return false;
        }
        int patched = sim::interposeDeviceCalls(module_);
        // Anything short of the full count of redirected imports is refused.
        if (patched != sim::kInterposedImports) {
            std::fprintf(out, "the driver's device imports could not be redirected (%d of %d)\n", patched,
                         sim::kInterposedImports);
            return false;
        }
        // The class id read from the list must equal CLSID_AsioDirectSound, the one create asks
        // COM for.
        if (!listedClassId(classId_) || !IsEqualGUID(classId_, CLSID_AsioDirectSound)) {
            std::fprintf(out, "the driver list does not name the driver's class\n");
            return false;
        }
        // canUnload() calls through this pointer, so load succeeds only when the export is found.
        canUnload_ = reinterpret_cast<CanUnloadFn>(reinterpret_cast<void*>(GetProcAddress(module_, "DllCanUnloadNow")));
        return canUnload_ != nullptr;
    }
    AsioDriver create(char* error, size_t size) override {
        void* object = nullptr;
        // Hosts ask for the driver interface by the class id itself.
        HRESULT hr = CoCreateInstance(classId_, nullptr, CLSCTX_INPROC_SERVER, classId_, &object);
        if (FAILED(hr))
            std::snprintf(error, size, "CoCreateInstance failed: 0x%08lx", static_cast<unsigned long>(hr));
        return AsioDriver(SUCCEEDED(hr) ? object : nullptr);
    }
    bool canUnload() override { return canUnload_() == S_OK; }

private:
    HMODULE module_ = nullptr;
    CanUnloadFn canUnload_ = nullptr;
    CLSID classId_{};
};

// The default module lives in a driver folder next to the tool's own folder: for a tool at
// X\bin\plv3host.exe it is X\bin\..\driver\Plv3ASIO.dll.
std::string defaultDriverPath() {
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string dir(self, n);
    // With no separator, find_last_of gives npos, npos + 1 wraps to 0, and the folder becomes
    // empty, leaving a path relative to the working folder.
    dir = dir.substr(0, dir.find_last_of("\\/") + 1);
    return dir + "..\\driver\\Plv3ASIO.dll";
}

// The four settings an installer writes; the driver reads them at creation.
bool checkSettings(HostSession& session, DriverSource& source, const HostOptions& options, FILE* out) {
    const char* key = "Software\\Vorlan\\PV8RQ2727";
    HKEY k;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) != ERROR_SUCCESS) {
        std::fprintf(out, "cannot write the settings key\n");
        return false;
    }
    // The values written: 3 as the input factor, 2 as the output factor, and outputReady not in
    // use.
    DWORD in = 3, outFactor = 2, useOutReady = 0;
    RegSetValueExA(k, "InLatency", 0, REG_DWORD, reinterpret_cast<BYTE*>(&in), 4);
    RegSetValueExA(k, "OutLatency", 0, REG_DWORD, reinterpret_cast<BYTE*>(&outFactor), 4);
    RegSetValueExA(k, "UseOutReady", 0, REG_DWORD, reinterpret_cast<BYTE*>(&useOutReady), 4);
    RegCloseKey(k);
    char error[128];
    // A new object is created only after the values are written, so that it reads them.
    AsioDriver driver = source.create(error, sizeof error);
    bool ok = driver.valid() && driver.init(nullptr) == ASIOTrue;
    int32_t inLatency = 0, outLatency = 0;
    // The driver must report 3 and 2 buffers of latency (768 and 512 frames at 256 frames) and
    // refuse outputReady with ASE_NotPresent.
    ok = ok && driver.getLatencies(&inLatency, &outLatency) == ASE_OK && inLatency == 3 * options.frames &&
         outLatency == 2 * options.frames && driver.outputReady() == ASE_NotPresent;
    if (driver.valid())
        driver.release();
    // The key is deleted whatever the check found, so later runs start without these settings.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, key);
    std::fprintf(out, "Settings from the registry: latencies %d/%d frames, outputReady refused: %s\n", int(inLatency),
                 int(outLatency), ok ? "as written" : "NOT as written");
    (void)session;
    return ok;
}
#else
typedef HRESULT (*GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT (*CanUnloadFn)();

class ExportSource : public DriverSource {
public:
    bool load(const std::string& path, FILE* out) {
        // RTLD_NOW binds every symbol of the module at load, so an unresolved one fails here
        // instead of during the stream; RTLD_LOCAL keeps the module's symbols from later loads.
        module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module_) {
            std::fprintf(out, "cannot load %s: %s\n", path.c_str(), dlerror());
            return false;
        }
        getClassObject_ = reinterpret_cast<GetClassObjectFn>(dlsym(module_, "DllGetClassObject"));
        canUnload_ = reinterpret_cast<CanUnloadFn>(dlsym(module_, "DllCanUnloadNow"));
        // Both exports are needed: one makes objects, the other decides the unload.
        return getClassObject_ && canUnload_;
    }
    // The module is closed only when it reports it can unload; otherwise it stays loaded until the
    // process ends.
    ~ExportSource() override {
        if (module_ && canUnload_() == S_OK)
            dlclose(module_);
    }
    AsioDriver create(char* error, size_t size) override {
        IClassFactory* factory = nullptr;
        // A factory is fetched for each object and released right after CreateInstance, whether or
        // not that succeeded.
        HRESULT hr = getClassObject_(CLSID_AsioDirectSound, IID_IClassFactory, reinterpret_cast<void**>(&factory));
        if (FAILED(hr)) {
            std::snprintf(error, size, "DllGetClassObject failed: 0x%08x", static_cast<unsigned>(hr));
            return AsioDriver();
        }
        void* object = nullptr;
        hr = factory->CreateInstance(nullptr, CLSID_AsioDirectSound, &object);
        factory->Release();
        if (FAILED(hr))
            std::snprintf(error, size, "CreateInstance failed: 0x%08x", static_cast<unsigned>(hr));
        return AsioDriver(SUCCEEDED(hr) ? object : nullptr);
    }
    bool canUnload() override { return canUnload_() == S_OK; }

private:
    void* module_ = nullptr;
    GetClassObjectFn getClassObject_ = nullptr;
    CanUnloadFn canUnload_ = nullptr;
};

std::string defaultDriverPath() {
    char self[PATH_MAX];
    // readlink does not terminate its text, so the string is built from the count n; when it
    // fails, the tool's folder falls back to "./".
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string("./plv3host");
    dir = dir.substr(0, dir.find_last_of('/') + 1);
    return dir + "../driver/libPlv3ASIO.so";
}
#endif

}  // namespace

// Parses the options, sets up the simulator and loads the driver. It then runs the whole session,
// the field patterns and, on Windows, the settings check, each adding to ok. Card handles or
// mappings left in the simulator, checks counted as failed, and a page that could not be written
// also make the run FAIL with exit status 1. A wrong option exits with 2.
int main(int argc, char** argv) {
    HostOptions options;
    std::string driverPath;
    bool patterns = true;
    bool settings = false;
    std::string reportPath;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after an option; a missing one ends the program with status 2.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        // atoi and atof give 0 for text that is not a number, which the range check below rejects
        // for cards, frames, seconds and driven periods.
        if (a == "--cards")
            options.cards = std::atoi(value("--cards"));
        else if (a == "--rate")
            options.rate = std::atoi(value("--rate"));
        else if (a == "--frames")
            options.frames = std::atoi(value("--frames"));
        else if (a == "--seconds")
            options.seconds = std::atof(value("--seconds"));
        else if (a == "--driven") {
            options.realTime = false;
            options.drivenPeriods = std::atoi(value("--driven"));
        } else if (a == "--no-time-info")
            options.timeInfo = false;
        else if (a == "--no-patterns")
            patterns = false;
        else if (a == "--wav")
            options.wavPath = value("--wav");
        else if (a == "--report") {
            reportPath = value("--report");
            // The page shows processor time per period, so asking for a page also turns on its
            // measurement.
            options.periodCpu = true;
        } else if (a == "--driver")
            driverPath = value("--driver");
        else if (a == "--settings")
            settings = true;
        else if (a == "--quiet")
            options.progress = false;
        else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    // Accepts 1 to 8 cards, 16 to 8192 frames, positive seconds and at least one driven period;
    // anything else prints the usage and exits with 2.
    if (options.cards < 1 || options.cards > 8 || options.frames < 16 || options.frames > 8192 || options.seconds <= 0 ||
        options.drivenPeriods < 1) {
        usage(stderr);
        return 2;
    }
    if (driverPath.empty())
        driverPath = defaultDriverPath();

    // The simulator is installed and reset to the asked cards before the driver is loaded, so it
    // is ready before the driver is loaded or creates an object.
    sim::install();
    sim::Simulator::get().reset(options.cards, uint32_t(options.frames), options.rate);
    // Named as seen from the working folder: what the tool prints is the same on every machine.
    const std::string shownPath = modulePathAsShown(driverPath);
    std::printf("Simulated cards: %d, %d Hz, %d frames per half\nDriver module:   %s\n", options.cards, int(options.rate),
                int(options.frames), shownPath.c_str());

#ifdef _WIN32
    // The main thread enters a single-threaded apartment, as the Apartment threading model written
    // at registration expects, before any object is created.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ComSource source;
#else
    ExportSource source;
#endif
    // A module that fails to load ends the run with 1 before any session.
    if (!source.load(driverPath, stdout))
        return 1;
    HostSession session(source, stdout);
    StreamResult result;
    bool ok = session.wholeSession(options, result);
    // Each later step sits to the left of &&, so it runs even after an earlier one failed, and its
    // failure still reaches ok.
    if (patterns)
        ok = fieldPatterns(session, options) && ok;
#ifdef _WIN32
    if (settings)
        ok = checkSettings(session, source, options, stdout) && ok;
#else
    (void)settings;
#endif
    // Once every session has released its objects, the simulator must hold no open card handles
    // and no mappings.
    const int leftHandles = sim::Simulator::get().openHandles();
    const int leftMappings = sim::Simulator::get().mappings();
    if (leftHandles != 0 || leftMappings != 0) {
        std::printf("Left behind: %d card handles, %d mappings\n", leftHandles, leftMappings);
        ok = false;
    }
    // Checks that HostSession counted as failed make the run fail even when every step returned
    // true.
    ok = ok && session.failures() == 0;
    if (!reportPath.empty()) {
        // The page gets the verdict as it stands before its own writing is known.
        const bool written = writeSessionReport(reportPath, {options, session.facts(), result, shownPath, ok});
        std::printf("Report:          %s%s\n", reportPath.c_str(), written ? "" : " could not be written");
        ok = ok && written;
    }
    std::printf("Result:          %s\n", ok ? "PASS" : "FAIL");
    // Output is flushed before COM is shut down and main returns.
    std::fflush(stdout);
#ifdef _WIN32
    CoUninitialize();
#endif
    return ok ? 0 : 1;
}
