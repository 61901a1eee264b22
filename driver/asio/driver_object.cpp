// Creation, destruction, COM identity, init and the settings of the driver object.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "asio_direct_sound.h"
#include "card/cards.h"
#include "driver_thread.h"
#include "notify.h"

extern "C" const CLSID CLSID_AsioDirectSound = {
    0xA3F06D19, 0x2C4B, 0x47E8, {0x9B, 0x15, 0x6E, 0x0D, 0x83, 0xC7, 0xF2, 0xA4}};

std::atomic<AsioDirectSound*> g_driver{nullptr};
std::atomic<int32_t> g_cardsLeftToThread{0};

namespace {
// What a period thread stuck in the host keeps of its object once the object is released: at
// most one at a time, since no object opens the cards while one does.
struct Leftovers {
    void* bufferMemory = nullptr;
    void* object = nullptr;
    std::atomic<int32_t> holders{0};  // the thread and the object's own delete
};
Leftovers g_leftovers;
std::atomic<void*> g_objectLeftToThread{nullptr};
}  // namespace
std::atomic<int32_t> g_bufferFrames{0};

namespace {

// A loaded module holds a 1 ms system timer period for as long as it stays loaded, so the
// period thread's wake-ups are not rounded to the default tick.
struct ModuleTimer {
    ModuleTimer() { timeBeginPeriod(1); }
    ~ModuleTimer() { timeEndPeriod(1); }
};
ModuleTimer g_moduleTimer;

constexpr char kOpenFailure[] = "ASIO Open Fails";
constexpr char kCardsRemoved[] = " (the card was removed)";

void appendBounded(char (&text)[128], const char* tail) {
    size_t used = strnlen(text, sizeof text - 1);
    std::snprintf(text + used, sizeof text - used, "%s", tail);
}

}  // namespace

int32_t RegistryKey::readValue(const char* name, void* buffer4) {
    HKEY key;
    // Query rights only: hosts run without administrator rights, and a key opened for full
    // access would then fail and silently drop every setting the installer wrote.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path_, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return 0;
    DWORD size = 4;
    LONG result = RegQueryValueExA(key, name, nullptr, nullptr, static_cast<BYTE*>(buffer4), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS ? 1 : 0;
}

INonDelegatingUnknown* AsioDirectSound::createInstance(IUnknown* outer) {
    auto* object = new (std::nothrow) AsioDirectSound(outer);
    return object ? static_cast<INonDelegatingUnknown*>(object) : nullptr;
}

AsioDirectSound::AsioDirectSound(IUnknown* outer) : CUnknown(outer) {
    // The cards, the sample memory, the event and the period thread exist once per module:
    // a second object while one lives opens nothing and reports itself not open.
    AsioDirectSound* expected = nullptr;
    const bool first = g_driver.compare_exchange_strong(expected, this);

    readSettings();
    std::memset(timeRecord, 0, sizeof timeRecord);
    for (int i = 0; i < kMaxBuffers; ++i) {
        inputBuffers[i] = outputBuffers[i] = nullptr;
        inputChannelMap[i] = outputChannelMap[i] = 0;
    }
    std::snprintf(errorText, sizeof errorText, "%s", kDriverName);
    requestTimerPeriod();

    // The cards stay with a period thread of an object gone while its callback was stuck in the
    // host, until that callback returns.
    if (!first || g_cardsLeftToThread.load() || !CardsOpen()) {
        deviceOpen = 0;
        appendBounded(errorText, kOpenFailure);
        // The cards this module streamed from left the bus, and none has come back: the user
        // is better served by that than by the failure alone.
        if (first && g_cardsRemoved.load(std::memory_order_relaxed))
            appendBounded(errorText, kCardsRemoved);
        return;
    }
    deviceOpen = 1;
    const int32_t frames = CardsGetBufferFrames();
    g_bufferFrames = frames;
    bufferMemoryBytes = static_cast<uint32_t>(frames) * 64u * static_cast<uint32_t>(CardsCount());
    CardsMapSampleMemory(&bufferMemory, static_cast<uint32_t>(frames) * 64u);
    g_notifyThread = NotifyStart(this);
    WatchStart(this);
    // The rate the host finds when it first asks: not news to it.
    const int32_t rate = CardsGetSampleRate();
    sampleRate = static_cast<double>(rate);
    rateWord = RateWord::next(0, rate);
    outputChannelCount = static_cast<int16_t>(kChannelsPerCard * CardsCount());
    inputChannelCount = static_cast<int16_t>(kChannelsPerCard * CardsCount());
}

void AsioDirectSound::readSettings() {
    processNow = useOutReady = outLatencyFactor = inLatencyFactor = 1;
    struct Setting {
        const char* name;
        int32_t* field;
    };
    const Setting settings[] = {{"ProcessNow", &processNow},
                                {"UseOutReady", &useOutReady},
                                {"OutLatency", &outLatencyFactor},
                                {"InLatency", &inLatencyFactor}};
    for (const Setting& s : settings) {
        // A shorter value fills only the low bytes; the rest stay 0, so a 2-byte 3 reads 3.
        uint8_t buffer[4] = {0, 0, 0, 0};
        if (RegistryKey(kSettingsKey).readValue(s.name, buffer))
            std::memcpy(s.field, buffer, 4);
    }
}

void AsioDirectSound::requestTimerPeriod() {
    TIMECAPS caps;
    if (timeGetDevCaps(&caps, sizeof caps) != TIMERR_NOERROR) {
        timerPeriod = 0;
        return;
    }
    UINT period = caps.wPeriodMin > 1u ? caps.wPeriodMin : 1u;
    timerPeriod = period < caps.wPeriodMax ? period : caps.wPeriodMax;
    timeBeginPeriod(timerPeriod);
}

AsioDirectSound::~AsioDirectSound() {
    if (timerPeriod != 0)
        timeEndPeriod(timerPeriod);
    if (deviceOpen == 1) {
        deviceOpen = 0;
        // Releasing is the host's way of exiting, which implies stop and dispose: cards left
        // running would begin the next session on the wrong half, and halves left bound
        // would point into memory that is about to go.
        {
            std::lock_guard<std::mutex> lock(transportLock);
            if (streamState.load() == kStreamRunning)
                stopCards();
            if (streamState.load() == kStreamPrepared)
                releaseAllBuffers();
            streamState = kStreamIdle;
            callbacks = nullptr;
        }
        // A rate or size notice on another host thread has read the table: the host may free
        // it once Release returns. The watch thread touches nothing of this object once let go
        // of, even from inside a notice.
        WaitHostThreadCallsOut(kHostWaitMs);
        WatchRetire();
        // The period thread may be inside the host, writing the sample memory or calling
        // outputReady: it finishes and ends before the memory and the cards go. One still in
        // the host past the bound keeps them, and this object's memory, until it comes back;
        // the cards stop signalling it now.
        // The documented teardown then runs as the thread ends, in the same order.
        // The leftovers are free to write: this object opened the cards, which no object does
        // while an earlier hand-over is under way (g_cardsLeftToThread is cleared only by the
        // last of its holders, once it let go of everything).
        g_leftovers.bufferMemory = bufferMemory;
        g_leftovers.object = this;
        g_leftovers.holders = 2;
        g_cardsLeftToThread = 1;
        if (NotifyRetire(giveBackLeftovers, &g_leftovers)) {
            g_leftovers.object = nullptr;
            g_leftovers.holders = 0;
            CardsMapSampleMemory(&bufferMemory, 0);
            NotifyStop();
            CardsClose();
            g_cardsLeftToThread = 0;
        } else {
            g_objectLeftToThread = this;
        }
    }
    AsioDirectSound* self = this;
    g_driver.compare_exchange_strong(self, nullptr);
}

void AsioDirectSound::operator delete(void* memory) {
    // Left to a period thread stuck in the host: whichever of it and this comes last frees
    // the memory.
    if (memory && g_objectLeftToThread.load() == memory) {
        g_objectLeftToThread = nullptr;
        if (g_leftovers.holders.fetch_sub(1) != 1)
            return;
        ::operator delete(memory);
        g_cardsLeftToThread = 0;
        return;
    }
    ::operator delete(memory);
}

// Run by a period thread that was still in the host when its object went, as it ends.
void AsioDirectSound::giveBackLeftovers(void* leftovers) {
    auto* left = static_cast<Leftovers*>(leftovers);
    CardsMapSampleMemory(&left->bufferMemory, 0);
    NotifyWithdraw();
    CardsClose();
    // Whichever of this thread and the object's own delete comes last frees the object, and
    // only then lets a new object open the cards and hand over its own leftovers.
    void* object = left->object;
    if (left->holders.fetch_sub(1) == 1) {
        ::operator delete(object);
        g_cardsLeftToThread = 0;
    }
}

HRESULT STDMETHODCALLTYPE AsioDirectSound::InnerQueryInterface(REFIID iid, void** out) {
    if (IsEqualGUID(iid, CLSID_AsioDirectSound)) {
        if (!out)
            return E_POINTER;
        return HandOutInterface(static_cast<IASIO*>(this), out);
    }
    return CUnknown::InnerQueryInterface(iid, out);
}

ASIOBool AsioDirectSound::init(void*) {
    if (deviceOpen == 0)
        return ASIOFalse;
    g_bufferFrames = CardsGetBufferFrames();
    return ASIOTrue;
}

void AsioDirectSound::formatErrorText(const char* format, ...) {
    char message[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::snprintf(errorText, sizeof errorText, "%s", kDriverName);
    appendBounded(errorText, message);
}
