// A host as a user's audio application is one: it knows no driver in advance and links no
// simulator. It lists the drivers from HKLM\SOFTWARE\ASIO, creates the chosen one through
// COM by the class id found there, and talks to it through the IASIO table.
//
//   plv3_registry_host list
//   plv3_registry_host absent NAME
//       the driver answers "not present": init fails with the documented error text
//   plv3_registry_host unload-rules NAME
//       the module's factory and DllCanUnloadNow, with the module loaded by its path
//   plv3_registry_host stream NAME --cards N --frames N --rate HZ [--callbacks N]
//       the driver reports N cards' channels, that buffer size and rate, and streams: every
//       input half carries, bit for bit, what the host last wrote to the same output half
//       (the simulated cards' loopback)
//   plv3_registry_host click-through TITLE [SECONDS [BITS]]
//       waits for a visible top-level window whose title starts with TITLE (an installer's
//       page), checks that a program of BITS bits shows it, and presses its "go on" button
//       on each new page until the window is gone
// Exit code 0 when every check held.
#include <win32.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/asio_host.h"
#include "host/host_session.h"  // the test signal

namespace {

int g_failures = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s  %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok)
        ++g_failures;
}

struct ListedDriver {
    std::string name;
    std::string clsid;
    std::string server;  // the InprocServer32 path; hosts skip entries without one
};

std::string readString(HKEY root, const std::string& key, const char* value) {
    char text[1024] = "";
    DWORD size = sizeof text - 1;
    if (RegGetValueA(root, key.c_str(), value, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
        return std::string();
    return text;
}

std::vector<ListedDriver> listDrivers() {
    std::vector<ListedDriver> drivers;
    HKEY asio;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS)
        return drivers;
    char name[256];
    for (DWORD i = 0;; ++i) {
        DWORD size = sizeof name;
        if (RegEnumKeyExA(asio, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        ListedDriver d;
        d.name = name;
        d.clsid = readString(asio, name, "CLSID");
        d.server = readString(HKEY_CLASSES_ROOT, "CLSID\\" + d.clsid + "\\InprocServer32", nullptr);
        drivers.push_back(d);
    }
    RegCloseKey(asio);
    return drivers;
}

// The driver listed under `name`, created as hosts do: the class id doubles as interface id.
AsioDriver createListed(const char* name) {
    for (const ListedDriver& d : listDrivers()) {
        if (d.name != name)
            continue;
        // Hosts copy the list name into a field of 32 characters, terminator included.
        check(d.name.size() <= 31, "\"" + d.name + "\" fits the 31 characters of a host's list");
        check(!d.server.empty(), "\"" + d.name + "\" has an in-process server: " + d.server);
        wchar_t wide[64] = {};
        MultiByteToWideChar(CP_ACP, 0, d.clsid.c_str(), -1, wide, 64);
        CLSID id;
        if (FAILED(CLSIDFromString(wide, &id))) {
            check(false, "\"" + d.name + "\" lists a class id: " + d.clsid);
            return AsioDriver();
        }
        void* object = nullptr;
        const HRESULT hr = CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, id, &object);
        char text[128];
        std::snprintf(text, sizeof text, "CoCreateInstance %s: 0x%08lX", d.clsid.c_str(), static_cast<unsigned long>(hr));
        check(SUCCEEDED(hr) && object, text);
        return AsioDriver(SUCCEEDED(hr) ? object : nullptr);
    }
    check(false, std::string("the driver list has \"") + name + "\"");
    return AsioDriver();
}

int listCommand() {
    for (const ListedDriver& d : listDrivers())
        std::printf("%s\t%s\t%s\n", d.name.c_str(), d.clsid.c_str(), d.server.c_str());
    return 0;
}

int absentCommand(const char* name) {
    AsioDriver driver = createListed(name);
    if (!driver.valid())
        return 1;
    check(driver.init(nullptr) == ASIOFalse, "init answers false without a card");
    char text[128] = {};
    driver.getErrorMessage(text);
    check(std::strcmp(text, "Vorlan Pelvar8ASIO Open Fails") == 0, std::string("error text: ") + text);
    check(driver.release() == 0, "the last release destroys the driver");
    return g_failures ? 1 : 0;
}

// The module's own answers, with the DLL loaded from its registered path as some hosts do:
// the factory under the listed class id creates the driver for that id as interface id, and
// the module may not go while the factory or the driver lives.
int unloadRulesCommand(const char* name) {
    for (const ListedDriver& d : listDrivers()) {
        if (d.name != name)
            continue;
        HMODULE module = LoadLibraryA(d.server.c_str());
        check(module != nullptr, "the in-process server loads: " + d.server);
        if (!module)
            return 1;
        using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
        using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();
        auto get = reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
        auto can = reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
        wchar_t wide[64] = {};
        MultiByteToWideChar(CP_ACP, 0, d.clsid.c_str(), -1, wide, 64);
        CLSID id;
        IClassFactory* factory = nullptr;
        check(get && can && SUCCEEDED(CLSIDFromString(wide, &id)) &&
                  SUCCEEDED(get(id, IID_IClassFactory, reinterpret_cast<void**>(&factory))) && factory,
              "DllGetClassObject hands out a factory for " + d.clsid);
        if (!factory)
            return 1;
        check(can() == S_FALSE, "DllCanUnloadNow: not while a factory lives");
        void* object = nullptr;
        check(SUCCEEDED(factory->CreateInstance(nullptr, id, &object)) && object,
              "the factory creates the driver for its class id as interface id");
        factory->Release();
        check(can() == S_FALSE, "DllCanUnloadNow: not while the driver lives");
        AsioDriver driver(object);
        if (driver.valid())
            check(driver.release() == 0, "the last release destroys the driver");
        check(can() == S_OK, "DllCanUnloadNow: yes once both are gone");
        FreeLibrary(module);
        return g_failures ? 1 : 0;
    }
    check(false, std::string("the driver list has \"") + name + "\"");
    return 1;
}

// ---- streaming --------------------------------------------------------------------------

constexpr int kMaxChannels = 32;

struct Stream {
    int channels = 0;
    int32_t frames = 0;
    std::vector<int32_t*> in[2], out[2];      // [half][channel]
    std::vector<int32_t> lastWritten[2];      // [half] channels * frames, what the host wrote
    bool written[2] = {false, false};
    uint64_t frameCounter = 0;
    std::atomic<uint64_t> callbacks{0};
    std::atomic<uint64_t> halvesChecked{0};
    std::atomic<uint64_t> halvesWrong{0};
    std::atomic<uint64_t> badIndex{0};
    uint64_t firstWrong = ~0ull;
};
Stream g_stream;

void __cdecl bufferSwitch(int32_t index, ASIOBool) {
    Stream& s = g_stream;
    if (index != 0 && index != 1) {
        ++s.badIndex;
        return;
    }
    const size_t half = static_cast<size_t>(s.frames);
    if (s.written[index]) {
        bool same = true;
        for (int ch = 0; ch < s.channels && same; ++ch)
            same = std::memcmp(s.in[index][ch], &s.lastWritten[index][ch * half], half * 4) == 0;
        ++s.halvesChecked;
        if (!same) {
            if (s.halvesWrong == 0)
                s.firstWrong = s.callbacks.load();
            ++s.halvesWrong;
        }
    }
    for (int ch = 0; ch < s.channels; ++ch) {
        int32_t* dst = s.out[index][ch];
        for (size_t f = 0; f < half; ++f)
            dst[f] = testSample(ch, s.frameCounter + f);
        std::memcpy(&s.lastWritten[index][ch * half], dst, half * 4);
    }
    s.written[index] = true;
    s.frameCounter += half;
    ++s.callbacks;
}

void __cdecl sampleRateDidChange(ASIOSampleRate) {}
int32_t __cdecl asioMessage(int32_t, int32_t, void*, double*) { return 0; }
ASIOTime* __cdecl bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool direct) {
    bufferSwitch(index, direct);
    return params;
}

int streamCommand(const char* name, int cards, int32_t frames, double rate, uint64_t wanted) {
    AsioDriver driver = createListed(name);
    if (!driver.valid())
        return 1;
    check(driver.init(nullptr) == ASIOTrue, "init answers true with the simulated cards");
    char text[128] = {};
    driver.getDriverName(text);
    check(std::strcmp(text, "Vorlan Pelvar8") == 0, std::string("driver name: ") + text);

    int32_t ins = 0, outs = 0;
    driver.getChannels(&ins, &outs);
    check(ins == 4 * cards && outs == 4 * cards,
          "channels: " + std::to_string(ins) + " in, " + std::to_string(outs) + " out, for " + std::to_string(cards) +
              " card(s)");
    int32_t mn = 0, mx = 0, pref = 0, gran = 0;
    driver.getBufferSize(&mn, &mx, &pref, &gran);
    check(pref == frames, "buffer size: " + std::to_string(pref) + " frames");
    ASIOSampleRate actual = 0;
    driver.getSampleRate(&actual);
    check(actual == rate, "sample rate: " + std::to_string(static_cast<int>(actual)) + " Hz");
    ASIOChannelInfo info = {};
    info.channel = 0;
    info.isInput = ASIOTrue;
    driver.getChannelInfo(&info);
    check(info.type == ASIOSTInt32LSB, "sample type 32-bit little-endian integers");

    const int channels = ins < outs ? ins : outs;
    if (channels <= 0 || channels > kMaxChannels || pref <= 0 || g_failures) {
        driver.release();
        return 1;
    }
    Stream& s = g_stream;
    s.channels = channels;
    s.frames = pref;
    std::vector<ASIOBufferInfo> infos(static_cast<size_t>(2 * channels));
    for (int ch = 0; ch < channels; ++ch) {
        infos[ch] = ASIOBufferInfo{ASIOTrue, ch, {nullptr, nullptr}};
        infos[channels + ch] = ASIOBufferInfo{ASIOFalse, ch, {nullptr, nullptr}};
    }
    ASIOCallbacks callbacks = {bufferSwitch, sampleRateDidChange, asioMessage, bufferSwitchTimeInfo};
    check(driver.createBuffers(infos.data(), 2 * channels, pref, &callbacks) == ASE_OK, "createBuffers");
    for (int h = 0; h < 2; ++h) {
        s.lastWritten[h].assign(static_cast<size_t>(channels) * static_cast<size_t>(pref), 0);
        for (int ch = 0; ch < channels; ++ch) {
            s.in[h].push_back(static_cast<int32_t*>(infos[ch].buffers[h]));
            s.out[h].push_back(static_cast<int32_t*>(infos[channels + ch].buffers[h]));
        }
    }
    check(driver.start() == ASE_OK, "start");
    const DWORD begin = GetTickCount();
    while (s.callbacks.load() < wanted && GetTickCount() - begin < 20000)
        Sleep(10);
    check(driver.stop() == ASE_OK, "stop");
    const uint64_t atStop = s.callbacks.load();
    Sleep(50);
    check(s.callbacks.load() == atStop, "no callback after stop");
    check(atStop >= wanted, "callbacks: " + std::to_string(atStop) + " (wanted " + std::to_string(wanted) + ")");
    check(s.badIndex == 0, "every callback names half 0 or 1");
    check(s.halvesChecked >= wanted - 2 && s.halvesWrong == 0,
          "loopback bit for bit: " + std::to_string(s.halvesChecked.load()) + " halves of " + std::to_string(channels) +
              " channels checked, " + std::to_string(s.halvesWrong.load()) + " wrong" +
              (s.halvesWrong ? " (first at callback " + std::to_string(s.firstWrong) + ")" : ""));
    check(driver.disposeBuffers() == ASE_OK, "disposeBuffers");
    check(driver.release() == 0, "the last release destroys the driver");
    return g_failures ? 1 : 0;
}

// ---- an installer's window ----------------------------------------------------------------

struct WindowSearch {
    const char* titlePrefix;
    HWND found;
};

BOOL CALLBACK matchTitle(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<WindowSearch*>(context);
    char title[256] = "";
    GetWindowTextA(window, title, sizeof title);
    if (std::strncmp(title, search->titlePrefix, std::strlen(search->titlePrefix)) != 0 || !IsWindowVisible(window))
        return TRUE;
    search->found = window;
    return FALSE;
}

HWND findWindowByTitle(const char* titlePrefix) {
    WindowSearch search = {titlePrefix, nullptr};
    EnumWindows(matchTitle, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// NSIS names each page in its title ("<caption>: Confirmation") and keeps the button that
// goes on (Uninstall, Close) as control 1 on every page.
int clickThroughCommand(const char* titlePrefix, int seconds, int bits) {
    const DWORD begin = GetTickCount();
    const DWORD limit = static_cast<DWORD>(seconds) * 1000u;
    HWND window = nullptr;
    while (!(window = findWindowByTitle(titlePrefix)) && GetTickCount() - begin < limit)
        Sleep(100);
    check(window != nullptr, std::string("a window \"") + titlePrefix + "...\" appears");
    if (!window)
        return 1;
    if (bits) {
        // Which program answered: a 32-bit one runs under WoW64 on 64-bit Windows.
        DWORD id = 0;
        GetWindowThreadProcessId(window, &id);
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
        BOOL wow64 = FALSE;
        char image[MAX_PATH] = "";
        DWORD size = sizeof image;
        const bool known = process && IsWow64Process(process, &wow64) && QueryFullProcessImageNameA(process, 0, image, &size);
        if (process)
            CloseHandle(process);
        check(known && (wow64 ? 32 : 64) == bits,
              "the window belongs to a " + std::string(wow64 ? "32" : "64") + "-bit program: " + image);
    }
    int presses = 0;
    char title[256] = "";
    while (IsWindow(window) && GetTickCount() - begin < limit) {
        char now[256] = "";
        GetWindowTextA(window, now, sizeof now);
        HWND next = GetDlgItem(window, IDOK);
        if (std::strcmp(now, title) != 0 && next && IsWindowEnabled(next)) {
            std::printf("      page \"%s\": pressing \"", now);
            char label[64] = "";
            GetWindowTextA(next, label, sizeof label);
            std::printf("%s\"\n", label);
            std::fflush(stdout);
            std::strcpy(title, now);
            PostMessageA(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(next));
            ++presses;
        }
        Sleep(200);
    }
    check(!IsWindow(window), "the window closes after " + std::to_string(presses) + " press(es)");
    return g_failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: plv3_registry_host list | absent NAME | unload-rules NAME | stream NAME [options] | "
                             "click-through TITLE [SECONDS [BITS]]\n");
        return 2;
    }
    const std::string command = argv[1];
    if (command == "list")
        return listCommand();
    if (command == "click-through" && argc >= 3)
        return clickThroughCommand(argv[2], argc >= 4 ? std::atoi(argv[3]) : 60, argc >= 5 ? std::atoi(argv[4]) : 0);

    CoInitialize(nullptr);
    int rc = 2;
    if (command == "absent" && argc >= 3) {
        rc = absentCommand(argv[2]);
    } else if (command == "unload-rules" && argc >= 3) {
        rc = unloadRulesCommand(argv[2]);
    } else if (command == "stream" && argc >= 3) {
        int cards = 2;
        int32_t frames = 256;
        double rate = 48000;
        uint64_t wanted = 400;
        for (int i = 3; i + 1 < argc; i += 2) {
            const std::string option = argv[i];
            if (option == "--cards")
                cards = std::atoi(argv[i + 1]);
            else if (option == "--frames")
                frames = std::atoi(argv[i + 1]);
            else if (option == "--rate")
                rate = std::atof(argv[i + 1]);
            else if (option == "--callbacks")
                wanted = static_cast<uint64_t>(std::atoll(argv[i + 1]));
        }
        rc = streamCommand(argv[2], cards, frames, rate, wanted);
    }
    CoUninitialize();
    return rc;
}
