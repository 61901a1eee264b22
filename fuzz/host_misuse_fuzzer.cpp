// A careless or hostile host against simulated cards that misbehave. The input's bytes
// choose the cards (how many, their buffer size and rate, which requests they refuse or
// leave unanswered, and when), the registry settings and the timer, and then a sequence of
// IASIO calls in any order with the arguments such a host passes: null pointers, negative
// and huge counts, sizes and channel numbers, rates that are not numbers, repeated starts
// and stops, buffers created twice, periods in between and calls from inside the buffer
// switch.
//
// What must hold after every call: the cards were never told an address outside the sample
// memory (unless their buffer size grew under a live object that was not initialised again:
// then the cards play the new size from halves placed for the old one, which the driver has
// no way to know), every half handed to the host lies inside it, the period thread passes
// only half 0 or 1, and the active channel counts stay within their tables and the channel
// counts.
// What must hold at the end of each input, once the host has let go of everything: no
// object, card handle, device list, kernel object, thread, timer period or mapping is left.
#include <win32.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "asio_direct_sound.h"
#include "card/cards.h"
#include "com/class_factory.h"
#include "notify.h"
#include "posix/control.h"
#include "simulator.h"

namespace {

[[noreturn]] void broken(const char* what, long detail = 0) {
    std::fprintf(stderr, "host misuse: %s (%ld)\n", what, detail);
    std::fflush(stderr);
    std::abort();
}
void require(bool condition, const char* what, long detail = 0) {
    if (!condition)
        broken(what, detail);
}

// PLV3_FUZZ_TRACE=1 prints each step of an input, to read what a saved input does.
const bool g_trace = std::getenv("PLV3_FUZZ_TRACE") != nullptr;
#define TRACE(...)                                \
    do {                                          \
        if (g_trace)                              \
            std::fprintf(stderr, __VA_ARGS__);    \
    } while (0)

// The input, read front to back; past its end every read gives 0.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return size_ == 0; }
    uint8_t u8() {
        if (size_ == 0)
            return 0;
        --size_;
        return *data_++;
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(u8()) << (8 * i);
        return v;
    }
    bool flag() { return u8() & 1; }
    template <class T, size_t N>
    T pick(const T (&list)[N]) {
        return list[u8() % N];
    }
    // Mostly the values at the edges of what a count or a channel number can be.
    int32_t integer() {
        static const int32_t edges[] = {0,  1,  -1, 2,  3,  4,  5,   7,   8,          15,        16,
                                        31, 32, 33, 63, 64, 65, 255, 256, INT32_MIN, INT32_MAX, -2};
        const uint8_t choice = u8();
        if (choice < 200)
            return edges[choice % (sizeof edges / sizeof edges[0])];
        return int32_t(u32());
    }
    double rate() {
        static const double rates[] = {44100.0,
                                       48000.0,
                                       44100.7,
                                       96000.0,
                                       192000.0,
                                       32000.0,
                                       22050.0,
                                       0.0,
                                       -48000.0,
                                       std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       1e300,
                                       2147483648.0,
                                       -2147483649.0,
                                       4294967296.0 + 44100.0,
                                       std::numeric_limits<double>::denorm_min()};
        const uint8_t choice = u8();
        if (choice < 230)
            return rates[choice % (sizeof rates / sizeof rates[0])];
        uint64_t bits = uint64_t(u32()) | uint64_t(u32()) << 32;
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

constexpr int kMaxObjects = 3;
constexpr int kMaxInfos = 80;
// The simulator maps what the driver asks for and clears it; beyond this the input only
// measures the machine's memory.
constexpr uint64_t kMaxMapping = 64ull << 20;

struct HostObject {
    IASIO* asio = nullptr;
    int references = 0;
    std::vector<ASIOBufferInfo> buffers;  // as the latest createBuffers left them
    int32_t frames = 0;
};

// What the host does inside its next buffer switch: Slow runs on while the cards complete
// more periods; ReleaseAndReopen releases the driver there and opens a new one at once from
// the host's own thread; StopStart restarts from inside; StopStartInMessage restarts from
// inside the next overload message instead; Stuck stays in the host while the host's own
// thread releases every reference past the release's bound and creates a new driver, and
// then writes its half.
enum class InCallback : uint8_t {
    Nothing,
    OutputReady,
    Position,
    Stop,
    Release,
    Slow,
    ReleaseAndReopen,
    StopStart,
    StopStartInMessage,
    Stuck,
    Count
};

// The host's side, shared with the period thread, which runs its buffer switch.
struct Host {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<HostObject> objects;
    uint64_t switches = 0;
    InCallback action = InCallback::Nothing;
    int32_t timeInfoAnswer = 1;
    int32_t overloadAnswer = 0;
    bool reopen = false;  // a callback released the driver: the host opens a new one now
    // The host freed its table after stop and dispose: until it creates buffers again,
    // anything that calls through it is a fault.
    bool tableFreed = false;
    ASIOCallbacks table{};
    bool mappingRefusalArmed = false;
    // The cards' buffer size changed while a driver object lived: until the host calls init
    // the driver places halves of the old size, and the cards play the new one from them.
    bool framesChangedUnderObject = false;
    // A card was told to refuse or ignore the event's registration or withdrawal: it may
    // still hold an earlier object's event, which wakes nobody.
    bool notifyUncertain = false;
    // The next overload message restarts the driver from inside it.
    bool restartInMessage = false;
    // A callback stays in the host until the host's thread lets it go.
    bool stuckInside = false;
    bool unstick = false;
};
Host* g_host = nullptr;

bool insideSampleMemory(const void* address, uint64_t bytes) {
    const auto base = reinterpret_cast<uintptr_t>(sim::Simulator::get().sampleMemory());
    const uint64_t size = sim::Simulator::get().sampleMemorySize();
    const auto a = reinterpret_cast<uintptr_t>(address);
    return base != 0 && a >= base && a - base <= size && size - (a - base) >= bytes;
}

HostObject* findObject(IASIO* asio) {
    for (HostObject& o : g_host->objects)
        if (o.asio == asio)
            return &o;
    return nullptr;
}

void onPeriod(int32_t index, const ASIOTime* record) {
    require(index == 0 || index == 1, "the period handed a half other than 0 or 1", index);
    if (record) {
        // The host may read the whole published record.
        volatile uint8_t sink = 0;
        for (size_t i = 0; i < sizeof(ASIOTime); ++i)
            sink = sink + reinterpret_cast<const uint8_t*>(record)[i];
        (void)sink;
    }
    AsioDirectSound* live = g_driver.load();
    std::unique_lock<std::mutex> lock(g_host->mutex);
    HostObject* object = live ? findObject(static_cast<IASIO*>(live)) : nullptr;
    IASIO* asio = object ? object->asio : nullptr;
    if (object)
        for (ASIOBufferInfo& info : object->buffers)
            if (!info.isInput && info.buffers[index]) {
                require(insideSampleMemory(info.buffers[index], uint64_t(object->frames) * 4),
                        "an output half outside the sample memory at the buffer switch");
                auto* samples = static_cast<int32_t*>(info.buffers[index]);
                for (int32_t f = 0; f < object->frames; ++f)
                    samples[f] = info.channelNum;
            }
    require(!g_host->tableFreed, "a buffer switch through a table freed after stop and dispose");
    const InCallback action = g_host->action;
    g_host->action = InCallback::Nothing;
    if (action == InCallback::StopStartInMessage)
        g_host->restartInMessage = true;
    if (asio && action == InCallback::Stuck) {
        // The half stays the host's to write until it returns, whatever its thread does.
        std::vector<std::pair<int32_t*, int32_t>> halves;
        for (ASIOBufferInfo& info : object->buffers)
            if (!info.isInput && info.buffers[index])
                halves.emplace_back(static_cast<int32_t*>(info.buffers[index]), info.channelNum);
        const int32_t frames = object->frames;
        g_host->stuckInside = true;
        g_host->changed.notify_all();
        g_host->changed.wait_for(lock, std::chrono::seconds(5), [] { return g_host->unstick; });
        g_host->unstick = false;
        g_host->stuckInside = false;
        for (auto& [samples, channel] : halves)
            for (int32_t f = 0; f < frames; ++f)
                samples[f] = channel;
        ++g_host->switches;
        g_host->changed.notify_all();
        return;
    }
    bool release = false;
    if (asio && (action == InCallback::Release || action == InCallback::ReleaseAndReopen)) {
        release = true;
        g_host->reopen = action == InCallback::ReleaseAndReopen;
        if (--object->references == 0)
            g_host->objects.erase(g_host->objects.begin() + (object - g_host->objects.data()));
    }
    lock.unlock();
    if (asio) {
        ASIOSamples position;
        ASIOTimeStamp stamp;
        switch (action) {
        case InCallback::OutputReady:
            asio->outputReady();
            break;
        case InCallback::Position:
            asio->getSamplePosition(&position, &stamp);
            break;
        case InCallback::Stop:
            asio->stop();
            break;
        case InCallback::StopStart:
            asio->stop();
            asio->start();
            break;
        case InCallback::Slow:
            // The cards go on completing halves while the host is busy: the signals merge.
            for (int i = 0; i < 3; ++i)
                sim::Simulator::get().tick();
            break;
        default:
            break;
        }
        if (release)
            asio->Release();
    }
    lock.lock();
    ++g_host->switches;
    g_host->changed.notify_all();
}

void bufferSwitch(int32_t index, ASIOBool) { onPeriod(index, nullptr); }
ASIOTime* bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool) {
    require(params != nullptr, "bufferSwitchTimeInfo without a record");
    onPeriod(index, params);
    return params;
}
void sampleRateDidChange(ASIOSampleRate) {
    std::lock_guard<std::mutex> lock(g_host->mutex);
    require(!g_host->tableFreed, "a rate change told through a table freed after dispose");
}
int32_t asioMessage(int32_t selector, int32_t value, void*, double*) {
    std::unique_lock<std::mutex> lock(g_host->mutex);
    require(!g_host->tableFreed, "a message through a table freed after dispose");
    if (selector == kAsioOverload && g_host->restartInMessage) {
        g_host->restartInMessage = false;
        IASIO* live = static_cast<IASIO*>(g_driver.load());
        lock.unlock();
        if (live) {
            live->stop();
            live->start();
        }
        return 1;
    }
    if (selector == kAsioSelectorSupported)
        return value == kAsioOverload ? g_host->overloadAnswer : 0;
    return selector == kAsioSupportsTimeInfo ? g_host->timeInfoAnswer : selector == kAsioEngineVersion ? 2 : 0;
}

// Whether the next signal becomes a buffer switch, by the driver's own rules; false also
// when the cards hold no event (its registration was refused or left unanswered).
bool switchExpected() {
    AsioDirectSound* d = g_driver.load();
    if (!d || d->deviceOpen.load() == 0 || d->streamState.load() != kStreamRunning || !g_notifyThread)
        return false;
    ASIOCallbacks* table = d->callbacks.load();
    if (!table || !((d->timeInfoMode.load() == 1 && table->bufferSwitchTimeInfo) || table->bufferSwitch))
        return false;
    sim::Simulator& s = sim::Simulator::get();
    for (int c = 0; c < s.cardCount(); ++c)
        if (s.cardState(c).event)
            return true;
    return false;
}

void create(Bytes& in);

// The host's own thread, while its callback is stuck: every reference to the live driver goes
// (the release's wait runs out), a new driver is made, and then the callback is let go.
void letGoWhileStuck() {
    IASIO* live = static_cast<IASIO*>(g_driver.load());
    int references = 0;
    {
        std::lock_guard<std::mutex> lock(g_host->mutex);
        if (HostObject* o = live ? findObject(live) : nullptr) {
            references = o->references;
            g_host->objects.erase(g_host->objects.begin() + (o - g_host->objects.data()));
        }
    }
    TRACE("callback stuck: %d references released, a new driver made\n", references);
    for (int r = 0; r < references; ++r)
        live->Release();
    Bytes none(nullptr, 0);
    create(none);
    {
        std::unique_lock<std::mutex> lock(g_host->mutex);
        g_host->unstick = true;
        g_host->changed.notify_all();
        g_host->changed.wait_for(lock, std::chrono::seconds(5), [] { return !g_host->stuckInside; });
    }
    // The thread, out of the host, closes the cards it kept as it ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_cardsLeftToThread.load() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    require(g_cardsLeftToThread.load() == 0, "a thread stuck in the host kept the cards after it came back");
}

// One period on every card; the host waits for its buffer switch to return when one is
// due, so the next call does not meet a switch in flight. A signal that no switch follows
// is taken back from the event if the period thread has not taken it yet.
void period() {
    const bool expected = switchExpected();
    uint64_t before;
    {
        std::lock_guard<std::mutex> lock(g_host->mutex);
        before = g_host->switches;
    }
    bool stuck;
    {
        std::lock_guard<std::mutex> lock(g_host->mutex);
        stuck = expected && g_host->action == InCallback::Stuck;
    }
    sim::Simulator::get().tick();
    TRACE("period%s\n", expected ? ", buffer switch due" : "");
    if (stuck) {
        std::unique_lock<std::mutex> lock(g_host->mutex);
        if (g_host->changed.wait_for(lock, std::chrono::seconds(5), [] { return g_host->stuckInside; }))
            lock.unlock(), letGoWhileStuck();
        return;
    }
    if (expected) {
        std::unique_lock<std::mutex> lock(g_host->mutex);
        const auto patience =
            g_host->notifyUncertain ? std::chrono::milliseconds(50) : std::chrono::milliseconds(5000);
        g_host->changed.wait_for(lock, patience, [&] { return g_host->switches > before; });
    } else if (HANDLE event = g_notifyEvent) {
        WaitForSingleObject(event, 0);
    }
}

void checkObjects() {
    sim::Simulator& s = sim::Simulator::get();
    if (!g_host->framesChangedUnderObject)
        require(s.outOfBoundsBindings() == 0, "the cards were given an address outside the sample memory");
    std::lock_guard<std::mutex> lock(g_host->mutex);
    for (HostObject& o : g_host->objects) {
        auto* d = static_cast<AsioDirectSound*>(o.asio);
        require(d->activeInputCount >= 0 && d->activeInputCount <= AsioDirectSound::kMaxBuffers &&
                    d->activeInputCount <= d->inputChannelCount,
                "active inputs beyond their table or the channel count", d->activeInputCount);
        require(d->activeOutputCount >= 0 && d->activeOutputCount <= AsioDirectSound::kMaxBuffers &&
                    d->activeOutputCount <= d->outputChannelCount,
                "active outputs beyond their table or the channel count", d->activeOutputCount);
    }
}

IASIO* objectAt(Bytes& in) {
    std::lock_guard<std::mutex> lock(g_host->mutex);
    if (g_host->objects.empty())
        return nullptr;
    return g_host->objects[in.u8() % g_host->objects.size()].asio;
}

const GUID kClassFactoryId = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

void create(Bytes& in) {
    {
        std::lock_guard<std::mutex> lock(g_host->mutex);
        if (g_host->objects.size() >= kMaxObjects)
            return;
    }
    void* out = nullptr;
    if (in.flag()) {
        INonDelegatingUnknown* inner = AsioDirectSound::createInstance(nullptr);
        require(inner != nullptr, "createInstance gave no object");
        require(inner->InnerQueryInterface(CLSID_AsioDirectSound, &out) == S_OK, "no IASIO on a new object");
    } else {
        void* factory = nullptr;
        require(DllGetClassObject(CLSID_AsioDirectSound, kClassFactoryId, &factory) == S_OK, "no class factory");
        auto* f = static_cast<IClassFactory*>(factory);
        const HRESULT result = f->CreateInstance(nullptr, CLSID_AsioDirectSound, &out);
        f->Release();
        require(result == S_OK && out, "the class factory made no driver", result);
    }
    std::lock_guard<std::mutex> lock(g_host->mutex);
    TRACE("create object %zu\n", g_host->objects.size());
    HostObject o;
    o.asio = static_cast<IASIO*>(out);
    o.references = 1;
    g_host->objects.push_back(o);
}

void release(Bytes& in) {
    IASIO* asio = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_host->mutex);
        if (g_host->objects.empty())
            return;
        const size_t i = in.u8() % g_host->objects.size();
        asio = g_host->objects[i].asio;
        TRACE("release object %zu\n", i);
        if (--g_host->objects[i].references == 0)
            g_host->objects.erase(g_host->objects.begin() + long(i));
    }
    asio->Release();
}

void addReference(Bytes& in) {
    IASIO* asio = objectAt(in);
    if (!asio)
        return;
    void* again = nullptr;
    if (asio->QueryInterface(CLSID_AsioDirectSound, &again) != S_OK)
        return;
    require(again == asio, "QueryInterface for the driver gave another face");
    TRACE("one more reference\n");
    std::lock_guard<std::mutex> lock(g_host->mutex);
    if (HostObject* o = findObject(asio))
        ++o->references;
}

void query(Bytes& in) {
    IASIO* asio = objectAt(in);
    if (!asio)
        return;
    const bool nulls = in.u8() < 40;
    int32_t a = 0, b = 0, c = 0, d = 0;
    ASIOSampleRate rate = 0;
    char text[128];
    ASIOClockSource clocks[2];
    ASIOChannelInfo info{};
    ASIOSamples position;
    ASIOTimeStamp stamp;
    const int which = in.u8() % 12;
    TRACE("query %d%s\n", which, nulls ? " with null pointers" : "");
    switch (which) {
    case 0:
        asio->getChannels(nulls ? nullptr : &a, in.flag() ? nullptr : &b);
        break;
    case 1:
        asio->getLatencies(nulls ? nullptr : &a, &b);
        break;
    case 2:
        asio->getBufferSize(&a, nulls ? nullptr : &b, &c, &d);
        break;
    case 3:
        asio->getSampleRate(nulls ? nullptr : &rate);
        break;
    case 4:
        asio->getClockSources(nulls ? nullptr : clocks, in.flag() ? nullptr : &a);
        break;
    case 5:
        info.channel = in.integer();
        info.isInput = in.integer();
        asio->getChannelInfo(nulls ? nullptr : &info);
        break;
    case 6:
        asio->getDriverName(nulls ? nullptr : text);
        asio->getDriverVersion();
        break;
    case 7:
        asio->getErrorMessage(nulls ? nullptr : text);
        break;
    case 8:
        // The selector's option is not read: a pointer to nothing must be harmless.
        asio->future(in.integer(), nulls ? nullptr : reinterpret_cast<void*>(uintptr_t(16)));
        asio->controlPanel();
        break;
    case 9:
        asio->getSamplePosition(nulls ? nullptr : &position, in.flag() ? nullptr : &stamp);
        break;
    case 10:
        asio->setClockSource(in.integer());
        asio->getClockSources(clocks, &a);
        break;
    case 11:
        asio->init(nulls ? nullptr : text);
        break;
    }
}

void rates(Bytes& in) {
    IASIO* asio = objectAt(in);
    if (!asio)
        return;
    const bool test = in.flag();
    const double rate = in.rate();
    const ASIOError result = test ? asio->canSampleRate(rate) : asio->setSampleRate(rate);
    TRACE("%s %g: %d\n", test ? "canSampleRate" : "setSampleRate", rate, result);
}

void createBuffers(Bytes& in) {
    {
        std::lock_guard<std::mutex> lock(g_host->mutex);
        g_host->tableFreed = false;
    }
    IASIO* asio = objectAt(in);
    if (!asio)
        return;
    const int32_t count = in.u8() < 220 ? int32_t(in.u8() % kMaxInfos) : in.integer();
    std::vector<ASIOBufferInfo> infos(kMaxInfos);
    const bool ordered = in.flag();  // every input, then every output, as most hosts ask
    for (int32_t k = 0; k < kMaxInfos; ++k) {
        if (ordered) {
            infos[k].isInput = k < 32 ? ASIOTrue : ASIOFalse;
            infos[k].channelNum = k % 32;
        } else {
            infos[k].isInput = in.u8() < 200 ? in.flag() : in.integer();
            infos[k].channelNum = in.u8() < 200 ? in.u8() % 40 : in.integer();
        }
    }
    int32_t frames = 0, unused = 0;
    asio->getBufferSize(&unused, &unused, &frames, &unused);
    int32_t size = frames;
    const uint8_t sizeChoice = in.u8();
    if (sizeChoice >= 200)
        size = in.integer();
    else if (sizeChoice >= 180)
        size = g_bufferFrames;
    ASIOCallbacks* callbacks = in.u8() < 240 ? &g_host->table : nullptr;
    // A host's count never exceeds its own array; it may be null with a count, though.
    const int32_t passed = count < 0 ? count : std::min(count, kMaxInfos);
    ASIOBufferInfo* array = in.u8() < 245 ? infos.data() : nullptr;

    const ASIOError result = asio->createBuffers(array, passed, size, callbacks);
    TRACE("createBuffers %d entries%s, size %d%s: %d\n", passed, array ? "" : " (no array)", size,
          callbacks ? "" : ", no callbacks", result);

    // Whatever the result, a half the driver placed must lie inside the sample memory.
    const int32_t placed = array ? std::max(passed, 0) : 0;
    for (int32_t k = 0; k < placed; ++k)
        for (int h = 0; h < 2; ++h)
            if (infos[k].buffers[h])
                require(size >= 0 && insideSampleMemory(infos[k].buffers[h], uint64_t(size) * 4),
                        "a half handed to the host lies outside the sample memory", k);
    if (result == ASE_OK) {
        std::lock_guard<std::mutex> lock(g_host->mutex);
        if (HostObject* o = findObject(asio)) {
            o->buffers.assign(infos.begin(), infos.begin() + placed);
            o->frames = size;
        }
    }
}

void transport(Bytes& in) {
    IASIO* asio = objectAt(in);
    if (!asio)
        return;
    static const char* const names[] = {"start", "stop", "disposeBuffers", "outputReady", "stop, dispose, free"};
    const int which = in.u8() % 5;
    ASIOError result = ASE_OK;
    switch (which) {
    case 0:
        result = asio->start();
        break;
    case 1:
        result = asio->stop();
        break;
    case 2:
        result = asio->disposeBuffers();
        break;
    case 3:
        result = asio->outputReady();
        break;
    case 4:
        // The common, legal end of a session: once dispose returns, the host frees what its
        // callbacks use. Only the live object can still call through the table.
        if (static_cast<IASIO*>(g_driver.load()) != asio)
            break;
        asio->stop();
        result = asio->disposeBuffers();
        {
            std::lock_guard<std::mutex> lock(g_host->mutex);
            g_host->tableFreed = true;
        }
        break;
    }
    TRACE("%s: %d\n", names[which], result);
}

const Command kCommands[] = {CmdIdentify,         CmdSetNotifyEvent,  CmdSetRate,     CmdSetChannelBuffer,
                             CmdMapSampleMemory,  CmdRunChannels,     CmdQueryBusy,   CmdOutputReady,
                             CmdMapStatus,        CmdQueryBufferFrames};

// Buffer sizes a card might answer, with the ones whose sample memory size overflows 32 bits.
uint32_t cardFrames(Bytes& in, int cards) {
    static const uint32_t frames[] = {256, 64, 32, 1024, 1, 2, 8192, 0, 0x80000000u, 0xFFFFFFFFu,
                                      0x04000001u, 8388609u, 67108865u, 33554433u};
    const uint32_t f = in.pick(frames);
    // Cards may drop out (a refused identity), so every smaller count must stay small too.
    for (uint32_t n = 1; n <= uint32_t(cards > 0 ? cards : 1); ++n)
        if (uint32_t(f * 64u) * n > kMaxMapping)
            return 256;
    return f;
}

void cardsMisbehave(Bytes& in) {
    sim::Simulator& s = sim::Simulator::get();
    const int cards = s.cardCount();
    const int card = cards > 0 ? in.u8() % cards : 0;
    switch (in.u8() % 8) {
    case 5: {
        // The cards leave the bus a few periods on.
        sim::StagingPlan plan;
        plan.vanishAfterMs = 1 + in.u8() % 20;
        s.stage(plan);
        g_host->notifyUncertain = true;
        TRACE("cards vanish after %u ms\n", plan.vanishAfterMs);
        break;
    }
    case 6:
        if (cards > 0)
            s.setFault(card, in.pick(kCommands), sim::Fault::Removed);
        // Whatever it refuses, an unmap and the event's withdrawal included.
        g_host->notifyUncertain = true;
        g_host->mappingRefusalArmed = true;
        TRACE("card %d answers as removed\n", card);
        break;
    case 7: {
        // The cards go quiet on their own time for longer than the watch, and the watch runs.
        LARGE_INTEGER now;
        s.driverTime(now);
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        s.setTime(now.QuadPart + frequency.QuadPart * (in.flag() ? 2 : 0) + frequency.QuadPart / 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        TRACE("cards quiet\n");
        break;
    }
    case 0:
    case 1: {
        const Command c = in.pick(kCommands);
        const sim::Fault fault = in.flag() ? sim::Fault::CallFails : sim::Fault::Unchanged;
        if (c.group == CmdMapSampleMemory.group && c.command == CmdMapSampleMemory.command)
            g_host->mappingRefusalArmed = true;
        if (c.group == CmdSetNotifyEvent.group && c.command == CmdSetNotifyEvent.command)
            g_host->notifyUncertain = true;
        if (c.group == CmdMapStatus.group && c.command == CmdMapStatus.command)
            g_host->mappingRefusalArmed = true;
        if (cards > 0)
            s.setFault(card, c, fault);
        TRACE("card %d: command %u/%u %s\n", card, c.group, c.command,
              fault == sim::Fault::CallFails ? "fails" : "unanswered");
        break;
    }
    case 2:
        s.clearFaults();
        break;
    case 3: {
        // As the card's control panel does it: every card at once, and not under halves
        // the cards already play from (a card would run its new size past them).
        for (int c = 0; c < cards; ++c) {
            const sim::CardState state = s.cardState(c);
            for (const auto& direction : state.bindings)
                for (const auto& channel : direction)
                    for (void* half : channel)
                        if (half)
                            return;
        }
        const uint32_t frames = cardFrames(in, cards);
        for (int c = 0; c < cards; ++c)
            s.setBufferFrames(c, frames);
        if (g_driver.load())
            g_host->framesChangedUnderObject = true;
        TRACE("cards now run %u frames\n", frames);
        break;
    }
    case 4:
        if (cards > 0)
            s.setRateOnCard(card, in.pick<int32_t>({44100, 48000, 96000, 0, -1, 192000}));
        break;
    }
}

void hostChanges(Bytes& in) {
    std::lock_guard<std::mutex> lock(g_host->mutex);
    switch (in.u8() % 4) {
    case 0:
        g_host->timeInfoAnswer = in.pick<int32_t>({1, 0, 2, -1});
        break;
    case 3:
        g_host->overloadAnswer = in.pick<int32_t>({1, 0, 2});
        break;
    case 1: {
        const uint8_t members = in.u8();
        g_host->table.bufferSwitch = (members & 1) ? nullptr : &bufferSwitch;
        g_host->table.sampleRateDidChange = (members & 2) ? nullptr : &sampleRateDidChange;
        g_host->table.asioMessage = (members & 4) ? nullptr : &asioMessage;
        g_host->table.bufferSwitchTimeInfo = (members & 8) ? nullptr : &bufferSwitchTimeInfo;
        break;
    }
    case 2:
        g_host->action = InCallback(in.u8() % uint8_t(InCallback::Count));
        break;
    }
}

void setRegistryValue(Bytes& in, const char* name) {
    const uint8_t choice = in.u8();
    if (choice < 128)
        return;  // absent
    const uint32_t value = choice < 200 ? in.pick<uint32_t>({0, 1, 2, 3, 0x7FFFFFFF, 0x80000000u}) : in.u32();
    // A value longer than 4 bytes carries bytes past the word.
    const uint8_t bytes[8] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24),
                              1,              2,                   3,                    4};
    const DWORD size = in.pick<DWORD>({4, 4, 4, 2, 8, 1});
    Plv3RegSetValue(HKEY_LOCAL_MACHINE, kSettingsKey, name, REG_DWORD, bytes, size);
}

void setUp(Bytes& in) {
    sim::install();
    const uint8_t cardChoice = in.u8();
    const int cards = cardChoice < 240 ? 1 + cardChoice % 8 : (cardChoice & 1 ? 0 : 9);
    const uint32_t frames = cardFrames(in, cards);
    const int32_t rate = in.pick<int32_t>({48000, 44100, 96000, 192000, 32000, 0});
    sim::Simulator& s = sim::Simulator::get();
    s.reset(cards, frames, rate);
    // The cards are ticked by hand: the counter is in the fuzzer's hand, from the same count
    // at every input, one period on at each tick.
    s.setTime(int64_t(1) << 36);
    s.setCaptureLimit(256);
    s.setInputSource(in.flag() ? sim::InputSource::Loopback : sim::InputSource::Generator);

    Plv3RegReset();
    for (const char* name : {"ProcessNow", "UseOutReady", "OutLatency", "InLatency"})
        setRegistryValue(in, name);

    OSVERSIONINFOEXA v{};
    v.dwOSVersionInfoSize = sizeof v;
    v.dwPlatformId = VER_PLATFORM_WIN32_NT;
    const uint8_t os = in.u8() % 4;
    v.dwMajorVersion = os == 0 ? 10 : 5;
    v.dwMinorVersion = os == 2 ? 0 : os == 3 ? 1 : 0;
    v.wProductType = VER_NT_WORKSTATION;
    Plv3SetVersionInfo(&v, FALSE, FALSE);

    const uint8_t timer = in.u8() % 4;
    Plv3SetTimerCaps(timer == 1 ? 0 : timer == 2 ? 5 : 1, timer == 2 ? 3 : 1000000, timer == 3);
    Plv3SetTimeOffset(in.flag() ? 0 : 0xFFFFF000u);

    g_host->table = {&bufferSwitch, &sampleRateDidChange, &asioMessage, &bufferSwitchTimeInfo};
    g_host->timeInfoAnswer = 1;
    g_host->action = InCallback::Nothing;
    g_host->mappingRefusalArmed = false;
    g_host->framesChangedUnderObject = false;
    g_host->notifyUncertain = false;
    TRACE("%d cards, %u frames, %d Hz\n", cards, frames, rate);
}

template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A callback armed to stay in the host that the cards' own time ran into (a quiet that let
// their clock go on, not a period the host drove) has no host thread waiting to let it go: it
// is let go now, and no later one stays. A driver released meanwhile left the cards to the
// period thread, which closes them as it comes back.
void letGoOfAStrayStuckCallback() {
    std::unique_lock<std::mutex> lock(g_host->mutex);
    if (g_host->action == InCallback::Stuck)
        g_host->action = InCallback::Nothing;
    if (!g_host->stuckInside)
        return;
    TRACE("a callback stuck in the host by the cards' own time is let go\n");
    g_host->unstick = true;
    g_host->changed.notify_all();
    g_host->changed.wait_for(lock, std::chrono::seconds(5), [] { return !g_host->stuckInside; });
}

// The host lets go of everything, on cards that now answer every request.
void tearDown(const Plv3ObjectCounts& base, LONG timerBase) {
    sim::Simulator& s = sim::Simulator::get();
    s.clearFaults();
    letGoOfAStrayStuckCallback();
    for (;;) {
        IASIO* asio = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_host->mutex);
            if (g_host->objects.empty())
                break;
            asio = g_host->objects.back().asio;
            if (--g_host->objects.back().references == 0)
                g_host->objects.pop_back();
        }
        asio->Release();
    }
    require(g_activeObjects == 0, "objects left", g_activeObjects);
    require(g_driver.load() == nullptr, "g_driver left set");
    require(eventually([] { return g_cardsLeftToThread.load() == 0; }),
            "a period thread back from the host kept the cards");
    require(g_cards == nullptr, "the card set left open");
    require(s.openHandles() == 0, "card handles left open", s.openHandles());
    require(s.liveDeviceInfoSets() == 0, "device lists left", s.liveDeviceInfoSets());
    if (!g_host->mappingRefusalArmed)
        require(s.mappings() == 0, "mappings left", s.mappings());
    require(Plv3TimerPeriodsActive(0) == timerBase, "timer periods left", Plv3TimerPeriodsActive(0) - timerBase);
    s.reset(1);  // the kernel side lets go of what it kept
    const bool clean = eventually([&] {
        const Plv3ObjectCounts now = Plv3GetObjectCounts();
        return now.handles == base.handles && now.events == base.events && now.threads == base.threads &&
               now.runningThreads == base.runningThreads;
    });
    const Plv3ObjectCounts now = Plv3GetObjectCounts();
    require(clean, "kernel objects left (handles, then threads)",
            (now.handles - base.handles) * 1000 + (now.threads - base.threads));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Host host;
    g_host = &host;
    Bytes in(data, size);
    const Plv3ObjectCounts base = Plv3GetObjectCounts();
    const LONG timerBase = Plv3TimerPeriodsActive(0);
    setUp(in);

    for (int step = 0; step < 200 && !in.empty(); ++step) {
        switch (in.u8() % 12) {
        case 0:
            create(in);
            break;
        case 1:
            release(in);
            break;
        case 2:
            addReference(in);
            break;
        case 3:
        case 4:
            query(in);
            break;
        case 5:
            rates(in);
            break;
        case 6:
            createBuffers(in);
            break;
        case 7:
            transport(in);
            break;
        case 8: {
            const int periods = 1 + in.u8() % 4;
            for (int p = 0; p < periods; ++p) {
                period();
                bool reopen;
                {
                    std::lock_guard<std::mutex> lock(g_host->mutex);
                    reopen = g_host->reopen;
                    g_host->reopen = false;
                }
                if (reopen)
                    create(in);
            }
            break;
        }
        case 9:
            cardsMisbehave(in);
            break;
        case 10:
            hostChanges(in);
            break;
        case 11:
            create(in);
            if (IASIO* asio = objectAt(in))
                asio->init(nullptr);
            break;
        }
        checkObjects();
    }
    tearDown(base, timerBase);
    return 0;
}
