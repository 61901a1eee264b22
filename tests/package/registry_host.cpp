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
//   plv3_registry_host vanish NAME --after SECONDS
//       the simulated cards leave the bus SECONDS after the start (the entry's
//       VanishAfterSeconds): the host is asked to reset soon after the cards' last callback,
//       once, which it ignores; its stream goes on without the cards (silent callbacks, their
//       position not valid), so that a host that drains its stream before it stops ends;
//       stop, disposeBuffers and Release return promptly; a driver made by a factory kept
//       from before finds no card and says why; the entry, created anew, streams again
//   plv3_registry_host reset-at-once NAME --stall-ms MS --every SECONDS
//       the cards stop interrupting for MS every SECONDS, and this host answers the first
//       reset request by handing it to its main thread and waiting there: stop, dispose,
//       release, and the entry created anew, inited and started with the same channels;
//       that takes no bound's wait, and the cards' callbacks resume within a second
//   plv3_registry_host stalls NAME --seconds S --stall-ms MS --every SECONDS
//       streams S seconds while the cards stop interrupting for MS every SECONDS (the
//       entry's StallMilliseconds and StallEverySeconds): one reset request per stall, which
//       this host ignores; the stream goes on through each stall, and every half it is handed
//       is the one the time record's position names
//   plv3_registry_host click-through TITLE [SECONDS [BITS]]
//       waits for a visible top-level window whose title starts with TITLE (an installer's
//       page), checks that a program of BITS bits shows it, and presses its "go on" button
//       on each new page until the window is gone
// Exit code 0 when every check held.
#include <win32.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/asio_host.h"
#include "host/test_signal.h"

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

// ---- the cards' bad day -----------------------------------------------------------------

// A host that takes the time record and understands reset requests and overload reports. It
// notes every call the driver makes to it while streaming and judges them once the stop has
// returned, when nothing calls it any more.
struct DayEvent {
    enum Kind : int32_t { Switch, PlainSwitch, Reset, Overload };
    Kind kind;
    int32_t index;
    uint64_t position;  // the time record's
    uint32_t flags;
    int64_t at;  // counter ticks
};

struct DayLog {
    std::vector<DayEvent> events;  // sized before the start: the driver's threads only fill it
    std::atomic<size_t> taken{0};
    std::atomic<uint64_t> callbacks{0};     // the cards' own (their position valid)
    std::atomic<uint64_t> silent{0};        // the stream's own while the cards say nothing
    std::atomic<uint64_t> resets{0};
    std::atomic<uint64_t> callbacksAtFirstReset{0};
    std::atomic<int64_t> lastCallbackAt{0};  // the cards' own
    std::atomic<int64_t> firstResetAt{0};

    void clear(size_t room) {
        events.assign(room, DayEvent{});
        taken = 0;
        callbacks = 0;
        silent = 0;
        resets = 0;
        callbacksAtFirstReset = 0;
        lastCallbackAt = 0;
        firstResetAt = 0;
    }
    void note(const DayEvent& e) {
        const size_t slot = taken.fetch_add(1);
        if (slot < events.size())
            events[slot] = e;
    }
    size_t count() const { return std::min(taken.load(), events.size()); }
};
DayLog g_day;
double g_counterHz = 1.0;

int64_t counterNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}
double secondsBetween(int64_t from, int64_t to) { return double(to - from) / g_counterHz; }

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

void daySwitched(DayEvent e) {
    g_day.note(e);
    if (e.kind == DayEvent::Switch && !(e.flags & kSamplePositionValid)) {
        ++g_day.silent;
        return;
    }
    g_day.lastCallbackAt = e.at;
    ++g_day.callbacks;
}

// A host that answers the reset request by handing it to its main thread and waiting there,
// as hosts with a window thread do: set while reset-at-once runs.
HANDLE g_resetAsked = nullptr;
HANDLE g_resetDone = nullptr;
std::atomic<bool> g_resetHandedOver{false};  // the first request only: the new driver's are heard

ASIOTime* __cdecl daySwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool) {
    DayEvent e{DayEvent::Switch, index, 0, 0, counterNow()};
    if (params) {
        e.position = (uint64_t(params->timeInfo.samplePosition.hi) << 32) | params->timeInfo.samplePosition.lo;
        e.flags = params->timeInfo.flags;
    }
    daySwitched(e);
    return params;
}

void __cdecl daySwitch(int32_t index, ASIOBool) { daySwitched(DayEvent{DayEvent::PlainSwitch, index, 0, 0, counterNow()}); }

int32_t __cdecl dayMessage(int32_t selector, int32_t value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioEngineVersion || value == kAsioResetRequest || value == kAsioSupportsTimeInfo ||
                       value == kAsioOverload
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        return 1;
    case kAsioResetRequest: {
        const int64_t now = counterNow();
        g_day.note(DayEvent{DayEvent::Reset, 0, 0, 0, now});
        int64_t none = 0;
        if (g_day.firstResetAt.compare_exchange_strong(none, now))
            g_day.callbacksAtFirstReset = g_day.callbacks.load();
        ++g_day.resets;
        if (g_resetAsked && !g_resetHandedOver.exchange(true)) {
            SetEvent(g_resetAsked);
            WaitForSingleObject(g_resetDone, 10000);
        }
        return 1;  // heard; this host streams on all the same
    }
    case kAsioOverload:
        g_day.note(DayEvent{DayEvent::Overload, 0, 0, 0, counterNow()});
        return 1;
    default:
        return 0;
    }
}

struct DayStream {
    AsioDriver driver;
    int32_t frames = 0;
    double rate = 0;
    int64_t startedAt = 0;  // just before start was called
    int64_t startReturnedAt = 0;
    std::vector<ASIOBufferInfo> infos;
};
ASIOCallbacks g_dayCallbacks = {daySwitch, sampleRateDidChange, dayMessage, daySwitchTimeInfo};

// The listed driver, initialised, with buffers for all its channels, started. False when a
// step failed (and said so).
bool dayOpen(AsioDriver driver, DayStream& s, const std::string& what) {
    s.driver = driver;
    if (!driver.valid())
        return false;
    const bool up = driver.init(nullptr) == ASIOTrue;
    char text[128] = {};
    driver.getErrorMessage(text);
    check(up, what + ": init answers true" + (up ? std::string() : std::string(", error text: ") + text));
    int32_t ins = 0, outs = 0, mn = 0, mx = 0, gran = 0;
    driver.getChannels(&ins, &outs);
    driver.getBufferSize(&mn, &mx, &s.frames, &gran);
    driver.getSampleRate(&s.rate);
    const int channels = std::min(ins, outs);
    if (!up || channels <= 0 || channels > kMaxChannels || s.frames <= 0 || !(s.rate > 0)) {
        check(up, what + format(": %d channels, %d frames, %.0f Hz", channels, s.frames, s.rate));
        driver.release();
        s.driver = AsioDriver();
        return false;
    }
    s.infos.assign(static_cast<size_t>(2 * channels), ASIOBufferInfo{});
    for (int ch = 0; ch < channels; ++ch) {
        s.infos[ch] = ASIOBufferInfo{ASIOTrue, ch, {nullptr, nullptr}};
        s.infos[channels + ch] = ASIOBufferInfo{ASIOFalse, ch, {nullptr, nullptr}};
    }
    // A minute of callbacks; none of this run's is longer.
    g_day.clear(static_cast<size_t>(60.0 * s.rate / s.frames) + 1000);
    const bool made = driver.createBuffers(s.infos.data(), 2 * channels, s.frames, &g_dayCallbacks) == ASE_OK;
    check(made, what + format(": createBuffers, %d channels each way, %d frames at %.0f Hz", channels, s.frames, s.rate));
    s.startedAt = counterNow();
    const bool started = made && driver.start() == ASE_OK;
    s.startReturnedAt = counterNow();
    check(started, what + ": start");
    if (!started) {
        driver.disposeBuffers();
        driver.release();
        s.driver = AsioDriver();
    }
    return started;
}

// A host's call that has to come back at once, whatever the cards did. Bounded only to catch
// a hang: the driver's own waits for a callback stuck in a host are a second.
constexpr double kPromptSeconds = 2.0;

template <typename Call>
void timedCall(const std::string& what, Call call, long expected) {
    const int64_t before = counterNow();
    const long answer = call();
    const double took = secondsBetween(before, counterNow());
    check(took <= kPromptSeconds && answer == expected,
          what + format(" answers %ld in %.0f ms (bound %.0f ms)", answer, took * 1000.0, kPromptSeconds * 1000.0));
}

void dayClose(DayStream& s, const std::string& what) {
    timedCall(what + ": stop", [&] { return long(s.driver.stop()); }, ASE_OK);
    timedCall(what + ": disposeBuffers", [&] { return long(s.driver.disposeBuffers()); }, ASE_OK);
    timedCall(what + ": the last Release", [&] { return long(s.driver.release()); }, 0);
    s.driver = AsioDriver();
}

struct DayVerdict {
    uint64_t switches = 0, plain = 0, silent = 0, offGrid = 0, wrongIndex = 0, backwards = 0, repeats = 0;
    double longestGap = 0;  // between two callbacks of any kind, seconds
    uint64_t jumps = 0, periodsMadeUp = 0, largestJump = 0, stallJumps = 0;
    uint64_t resets = 0, overloads = 0;
    uint64_t lastPosition = 0;
    int64_t lastSwitchAt = 0;
    double longestWait = 0;             // from a callback to the reset request after it, seconds
    std::vector<double> resetSeconds;   // after the start
    std::vector<uint64_t> movedAfter;   // per request: halves the next callback moved on, 0 when none came
    std::string jumpList;               // "seconds after the start: halves", the first dozen
};

// The halves are judged by the time record: a position counts the cards' frames, so the half
// it names is (position / frames) & 1, and the half handed must be that one. After periods
// the host did not get (a stall, a late wake-up) the position jumps by them, and a half that
// comes twice in a row is right only when an even number of halves passed meanwhile, which
// the same rule says.
DayVerdict judgeDay(const DayStream& s, double stallSeconds) {
    DayVerdict v;
    const uint64_t frames = static_cast<uint64_t>(s.frames);
    const uint64_t stallHalves = static_cast<uint64_t>(stallSeconds * s.rate / double(frames));
    bool previous = false, requestOpen = false;
    uint64_t lastPosition = 0;
    int32_t lastIndex = -1;
    int64_t lastAt = s.startedAt;
    for (size_t i = 0; i < g_day.count(); ++i) {
        const DayEvent& e = g_day.events[i];
        if (e.kind == DayEvent::Reset) {
            ++v.resets;
            v.resetSeconds.push_back(secondsBetween(s.startedAt, e.at));
            v.longestWait = std::max(v.longestWait, secondsBetween(lastAt, e.at));
            v.movedAfter.push_back(0);
            requestOpen = true;
            continue;
        }
        if (e.kind == DayEvent::Overload) {
            ++v.overloads;
            continue;
        }
        ++v.switches;
        if (v.switches > 1)
            v.longestGap = std::max(v.longestGap, secondsBetween(lastAt, e.at));
        lastAt = e.at;
        if (e.kind == DayEvent::PlainSwitch) {
            ++v.plain;
            continue;
        }
        // The stream's own halves while the cards say nothing count on by the half as well.
        if (!(e.flags & kSamplePositionValid))
            ++v.silent;
        if (e.position % frames != 0)
            ++v.offGrid;
        if (e.index != static_cast<int32_t>((e.position / frames) & 1))
            ++v.wrongIndex;
        if (previous) {
            if (e.position <= lastPosition || (e.position - lastPosition) % frames != 0) {
                ++v.backwards;
            } else {
                const uint64_t halves = (e.position - lastPosition) / frames;
                if (halves > 1) {
                    ++v.jumps;
                    v.periodsMadeUp += halves - 1;
                    v.largestJump = std::max(v.largestJump, halves);
                    if (v.jumps <= 12)
                        v.jumpList += format("%s%.2f s: %llu", v.jumpList.empty() ? "" : ", ",
                                             secondsBetween(s.startedAt, e.at), (unsigned long long)halves);
                    // A stall withholds every signal for its length: the jump spans it, give
                    // or take the periods on either side.
                    if (stallHalves > 2 && halves + 2 >= stallHalves)
                        ++v.stallJumps;
                }
                if (requestOpen)
                    v.movedAfter.back() = halves;
            }
            if (e.index == lastIndex)
                ++v.repeats;
        }
        requestOpen = false;
        previous = true;
        lastPosition = e.position;
        lastIndex = e.index;
        if (e.flags & kSamplePositionValid) {
            v.lastPosition = e.position;
            v.lastSwitchAt = e.at;
        }
    }
    return v;
}

// What every run of the day shows, the cards' trouble or not.
void reportDay(const DayStream& s, const DayVerdict& v, const std::string& what) {
    const double period = double(s.frames) / s.rate;
    std::printf("      %s: seen %llu callbacks (%llu without the cards, the longest wait %.0f ms), %llu reset "
                "request(s), %llu overload report(s), %llu position jump(s) (%llu periods made up, the largest %llu "
                "halves, %llu of a stall's length), %llu half/halves handed twice in a row%s%s\n",
                what.c_str(), (unsigned long long)v.switches, (unsigned long long)v.silent, v.longestGap * 1000.0,
                (unsigned long long)v.resets,
                (unsigned long long)v.overloads, (unsigned long long)v.jumps, (unsigned long long)v.periodsMadeUp,
                (unsigned long long)v.largestJump, (unsigned long long)v.stallJumps, (unsigned long long)v.repeats,
                v.jumps ? "; jumps (time after the start: halves) " : "", v.jumpList.c_str());
    std::fflush(stdout);
    check(g_day.taken.load() <= g_day.events.size(),
          what + format(": the host noted every call (%llu of room for %llu)", (unsigned long long)g_day.taken.load(),
                        (unsigned long long)g_day.events.size()));
    check(v.switches > 0 && v.plain == 0,
          what + format(": every callback carries a time record (%llu plain)", (unsigned long long)v.plain));
    // A running stream never goes without a callback for longer than the quiet bound, and a
    // period or two of the machine's scheduling.
    const double bound = std::max(8.0 * s.frames / s.rate, 0.1) + 0.1;
    check(v.longestGap <= bound, what + format(": callbacks never more than %.0f ms apart (the longest %.0f ms)",
                                               bound * 1000.0, v.longestGap * 1000.0));
    check(v.offGrid == 0 && v.wrongIndex == 0,
          what + format(": every half handed is the one its position names, (position / frames) & 1: %llu off the "
                        "halves' grid, %llu wrong",
                        (unsigned long long)v.offGrid, (unsigned long long)v.wrongIndex));
    check(v.backwards == 0, what + format(": positions only grow, by whole halves (%llu did not)",
                                          (unsigned long long)v.backwards));
    // Where the cards fell quiet, their line started again when they came back: their time since
    // is no longer the count's.
    if (v.switches == v.plain || v.silent > 0)
        return;
    // The cards' time: the half the last callback names is complete by then, and no more than
    // the start's own length, a period and some scheduling later. Periods lost from the count
    // (a stall not made up) show as the count falling behind by their length.
    const double cards = double(v.lastPosition / uint64_t(s.frames) + 1) * period;
    const double host = secondsBetween(s.startedAt, v.lastSwitchAt);
    const double slack = secondsBetween(s.startedAt, s.startReturnedAt) + period + 0.1;
    check(cards <= host + 0.002 && host - cards <= slack,
          what + format(": the positions keep the cards' time: the last callback, %.3f s after the start, names a "
                        "half complete at %.3f s (allowed behind: %.0f ms)",
                        host, cards, slack * 1000.0));
}

bool listedClass(const char* name, CLSID& id) {
    for (const ListedDriver& d : listDrivers()) {
        if (d.name != name)
            continue;
        wchar_t wide[64] = {};
        MultiByteToWideChar(CP_ACP, 0, d.clsid.c_str(), -1, wide, 64);
        return SUCCEEDED(CLSIDFromString(wide, &id));
    }
    return false;
}

// The driver's quiet bound for these halves: eight periods, never under a tenth of a second.
double quietSeconds(const DayStream& s) { return std::max(8.0 * s.frames / s.rate, 0.1); }

int vanishCommand(const char* name, double afterSeconds) {
    const std::string before = "before the cards leave";
    DayStream s;
    if (!dayOpen(createListed(name), s, before))
        return 1;
    while (g_day.resets.load() == 0 && secondsBetween(s.startedAt, counterNow()) < afterSeconds + 10.0)
        Sleep(5);
    const bool told = g_day.resets.load() > 0;
    const int64_t toldAt = g_day.firstResetAt.load();
    const double lastCallback = secondsBetween(s.startedAt, g_day.lastCallbackAt.load());
    check(told, before + format(": the host is asked to reset within %.0f s of the start", afterSeconds + 10.0));
    if (!told) {
        dayClose(s, before);
        return 1;
    }
    // The cards' time counts from the first run request, made within start.
    check(lastCallback >= afterSeconds - 0.1 && lastCallback <= afterSeconds + 1.0,
          before + format(": callbacks until the cards leave at %.0f s: the last at %.3f s", afterSeconds, lastCallback));
    const double waited = secondsBetween(g_day.lastCallbackAt.load(), toldAt);
    check(waited <= 1.0, before + format(": the reset request comes %.0f ms after the last callback (the driver's "
                                         "quiet bound %.0f ms; bound 1000 ms)",
                                         waited * 1000.0, quietSeconds(s) * 1000.0));
    ASIOSamples position = {};
    ASIOTimeStamp stamp = {};
    const ASIOError answer = s.driver.getSamplePosition(&position, &stamp);
    check(answer == ASE_SPNotAdvancing,
          before + format(": getSamplePosition answers %d (ASE_SPNotAdvancing %d) with the cards gone", answer,
                          ASE_SPNotAdvancing));
    // A host that drains its stream before it stops (waits for two more callbacks) gets them.
    const uint64_t silentAtRequest = g_day.silent.load();
    const int64_t drainFrom = counterNow();
    while (g_day.silent.load() < silentAtRequest + 2 && secondsBetween(drainFrom, counterNow()) < 2.0)
        Sleep(1);
    check(g_day.silent.load() >= silentAtRequest + 2,
          before + format(": a host that drains its stream gets two more callbacks in %.0f ms",
                          secondsBetween(drainFrom, counterNow()) * 1000.0));
    Sleep(300);
    const double period = double(s.frames) / s.rate;
    check(g_day.callbacks.load() == g_day.callbacksAtFirstReset.load() && g_day.resets.load() == 1 &&
              double(g_day.silent.load() - silentAtRequest) * period >= 0.15,
          before + format(": after the request, %llu callback(s) of the cards', %llu of the stream's own, and %llu "
                          "more request(s)",
                          (unsigned long long)(g_day.callbacks.load() - g_day.callbacksAtFirstReset.load()),
                          (unsigned long long)(g_day.silent.load() - silentAtRequest),
                          (unsigned long long)(g_day.resets.load() - 1)));

    // A host that kept the entry's factory from before creates its next driver through it,
    // and the entry has had no chance to bring fresh cards.
    CLSID id;
    IClassFactory* kept = nullptr;
    const bool haveClass = listedClass(name, id);
    check(haveClass && SUCCEEDED(CoGetClassObject(id, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                                  reinterpret_cast<void**>(&kept))) &&
              kept,
          "the entry's class factory, kept while the driver lives");

    dayClose(s, before);
    const DayVerdict v = judgeDay(s, 0.0);
    reportDay(s, v, before);
    check(v.resets == 1, before + format(": told once, the stop's failed requests to the cards included: %llu "
                                         "request(s)",
                                         (unsigned long long)v.resets));

    if (kept) {
        void* object = nullptr;
        const HRESULT made = kept->CreateInstance(nullptr, id, &object);
        check(SUCCEEDED(made) && object, "the kept factory creates a driver");
        if (SUCCEEDED(made) && object) {
            AsioDriver late(object);
            const ASIOBool up = late.init(nullptr);
            char text[128] = {};
            late.getErrorMessage(text);
            check(up == ASIOFalse && std::strcmp(text, "Vorlan Pelvar8ASIO Open Fails (the card was removed)") == 0,
                  std::string("that driver finds no card: init answers ") + (up ? "true" : "false") +
                      ", error text: \"" + text + "\"");
            check(late.release() == 0, "that driver goes with its last release");
        }
        kept->Release();
    }

    // A driver the application creates anew, with none alive and no factory out: the entry
    // brings the cards back as they were at first.
    const std::string after = "opened again";
    DayStream again;
    if (!dayOpen(createListed(name), again, after))
        return 1;
    const uint64_t wanted = 100;
    while (g_day.callbacks.load() < wanted && secondsBetween(again.startedAt, counterNow()) < 10.0)
        Sleep(5);
    dayClose(again, after);
    const DayVerdict w = judgeDay(again, 0.0);
    reportDay(again, w, after);
    check(w.switches >= wanted && w.resets == 0,
          after + format(": streams %llu callbacks (wanted %llu), %llu reset request(s)", (unsigned long long)w.switches,
                         (unsigned long long)wanted, (unsigned long long)w.resets));
    return g_failures ? 1 : 0;
}

int resetAtOnceCommand(const char* name, double stallSeconds, double everySeconds) {
    const std::string before = "before the reset";
    g_resetAsked = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_resetDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_resetHandedOver = false;
    DayStream s;
    if (!dayOpen(createListed(name), s, before))
        return 1;
    const size_t channels = s.infos.size();
    const double askedWithin = everySeconds + stallSeconds + 10.0;
    const bool asked = WaitForSingleObject(g_resetAsked, DWORD(askedWithin * 1000.0)) == WAIT_OBJECT_0;
    check(asked, before + format(": the host is asked to reset within %.0f s of the start", askedWithin));
    if (!asked) {
        SetEvent(g_resetDone);
        dayClose(s, before);
        return 1;
    }
    // On the main thread, the driver's thread waiting in the host meanwhile.
    const int64_t askedAt = counterNow();
    dayClose(s, before);
    const std::string after = "reopened at once";
    DayStream again;
    const bool open = dayOpen(createListed(name), again, after);
    const double took = secondsBetween(askedAt, counterNow());
    SetEvent(g_resetDone);
    check(open && took <= 1.0,
          after + format(": stop, dispose, release, a new driver inited and started in %.0f ms (bound 1000 ms)",
                         took * 1000.0));
    if (!open)
        return 1;
    check(again.infos.size() == channels,
          after + format(": the same channels (%d buffers, %d before)", static_cast<int>(again.infos.size()),
                         static_cast<int>(channels)));
    while (g_day.callbacks.load() == 0 && secondsBetween(askedAt, counterNow()) < 10.0)
        Sleep(1);
    const double resumed = secondsBetween(askedAt, g_day.lastCallbackAt.load());
    check(g_day.callbacks.load() > 0 && resumed <= 1.0,
          after + format(": the cards' callbacks resume %.0f ms after the request (bound 1000 ms)", resumed * 1000.0));
    while (g_day.callbacks.load() < 100 && secondsBetween(again.startedAt, counterNow()) < 10.0)
        Sleep(5);
    dayClose(again, after);
    const DayVerdict w = judgeDay(again, stallSeconds);
    reportDay(again, w, after);
    CloseHandle(g_resetAsked);
    CloseHandle(g_resetDone);
    g_resetAsked = g_resetDone = nullptr;
    return g_failures ? 1 : 0;
}

int stallsCommand(const char* name, double seconds, double stallSeconds, double everySeconds) {
    const std::string what = "stalling cards";
    DayStream s;
    if (!dayOpen(createListed(name), s, what))
        return 1;
    // A host that polls the position as it streams, as some do for their display.
    uint64_t polls = 0, notAdvancing = 0, spells = 0, others = 0;
    ASIOError other = ASE_OK;
    bool inSpell = false;
    while (secondsBetween(s.startedAt, counterNow()) < seconds) {
        ASIOSamples position = {};
        ASIOTimeStamp stamp = {};
        const ASIOError answer = s.driver.getSamplePosition(&position, &stamp);
        ++polls;
        if (answer == ASE_SPNotAdvancing) {
            ++notAdvancing;
            spells += inSpell ? 0 : 1;
            inSpell = true;
        } else {
            inSpell = false;
            if (answer != ASE_OK) {
                ++others;
                other = answer;
            }
        }
        Sleep(10);
    }
    const double streamed = secondsBetween(s.startedAt, counterNow());
    dayClose(s, what);
    const DayVerdict v = judgeDay(s, stallSeconds);
    reportDay(s, v, what);

    // Stalls begin every `every` from the first run request, made within start. Each reported
    // a full second before the stop must have come; one begun before the stop may have been
    // told or not. One more is no fault of the driver's: a spell the machine makes by holding
    // the cards' clock thread past the quiet bound is a quiet spell all the same.
    const double quiet = quietSeconds(s);
    uint64_t due = 0, begun = 0;
    for (double at = everySeconds; at < streamed; at += everySeconds) {
        ++begun;
        due += at + quiet + 1.0 <= streamed ? 1 : 0;
    }
    std::string times;
    for (double t : v.resetSeconds)
        times += format("%s%.2f", times.empty() ? "" : ", ", t);
    check(v.resets >= due && v.resets <= begun + 1,
          what + format(": %llu reset request(s) in %.1f s of streaming, at %s s (stalls begun: %llu, due to be "
                        "told: %llu)",
                        (unsigned long long)v.resets, streamed, times.empty() ? "-" : times.c_str(),
                        (unsigned long long)begun, (unsigned long long)due));
    check(v.longestWait <= 1.0,
          what + format(": each request within 1000 ms of the callback before it (the longest %.0f ms, the driver's "
                        "quiet bound %.0f ms)",
                        v.longestWait * 1000.0, quiet * 1000.0));
    // The host did nothing about the requests, and the stream went on past each, a half at a
    // time through the stall and on the cards' own halves after it.
    std::string moved;
    bool onwards = true;
    for (size_t i = 0; i < v.movedAfter.size(); ++i) {
        moved += format("%s%llu", moved.empty() ? "" : ", ", (unsigned long long)v.movedAfter[i]);
        const bool atStop = streamed - v.resetSeconds[i] < stallSeconds + 1.0;
        if (v.movedAfter[i] == 0 ? !atStop : v.movedAfter[i] != 1)
            onwards = false;
    }
    check(onwards && v.silent > 0,
          what + format(": after each request the stream goes on by the half (the halves moved: %s; %llu callbacks "
                        "without the cards)",
                        moved.empty() ? "-" : moved.c_str(), (unsigned long long)v.silent));
    check(others == 0 && spells >= due && spells <= v.resets,
          what + format(": getSamplePosition, polled %llu times: ASE_SPNotAdvancing %llu times in %llu spell(s), "
                        "%llu other answer(s)%s",
                        (unsigned long long)polls, (unsigned long long)notAdvancing, (unsigned long long)spells,
                        (unsigned long long)others, others ? format(" (%d)", other).c_str() : ""));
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
                             "vanish NAME [--after S] | reset-at-once NAME [--stall-ms MS --every S] | stalls NAME [--seconds S --stall-ms MS --every S] | "
                             "click-through TITLE [SECONDS [BITS]]\n");
        return 2;
    }
    const std::string command = argv[1];
    if (command == "list")
        return listCommand();
    if (command == "click-through" && argc >= 3)
        return clickThroughCommand(argv[2], argc >= 4 ? std::atoi(argv[3]) : 60, argc >= 5 ? std::atoi(argv[4]) : 0);

    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    g_counterHz = static_cast<double>(frequency.QuadPart);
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
    } else if ((command == "vanish" || command == "reset-at-once" || command == "stalls") && argc >= 3) {
        double after = 2, seconds = 7.5, stallMs = 300, every = 2;
        for (int i = 3; i + 1 < argc; i += 2) {
            const std::string option = argv[i];
            if (option == "--after")
                after = std::atof(argv[i + 1]);
            else if (option == "--seconds")
                seconds = std::atof(argv[i + 1]);
            else if (option == "--stall-ms")
                stallMs = std::atof(argv[i + 1]);
            else if (option == "--every")
                every = std::atof(argv[i + 1]);
        }
        rc = command == "vanish"          ? vanishCommand(argv[2], after)
             : command == "reset-at-once" ? resetAtOnceCommand(argv[2], stallMs / 1000.0, every > 0 ? every : 2)
                                          : stallsCommand(argv[2], seconds, stallMs / 1000.0, every > 0 ? every : 2);
    }
    CoUninitialize();
    return rc;
}
