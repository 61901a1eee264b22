// The built module as a host meets it: loaded with the dynamic loader, reached only through
// its three exports, the class factory it hands out and the driver object that factory
// makes. The module calls the simulated cards through the shared Win32 layer.
#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "host_fixture.h"

namespace {

// The ids as a host writes them down.
constexpr GUID kDriverClass = {0xA3F06D19, 0x2C4B, 0x47E8, {0x9B, 0x15, 0x6E, 0x0D, 0x83, 0xC7, 0xF2, 0xA4}};
constexpr GUID kDriverClassLastByteOff = {0xA3F06D19, 0x2C4B, 0x47E8, {0x9B, 0x15, 0x6E, 0x0D, 0x83, 0xC7, 0xF2, 0xA5}};
constexpr GUID kUnknownId = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID kClassFactoryId = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID kForeignId = {0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};

void* const kSentinel = reinterpret_cast<void*>(uintptr_t(0xBAD0BAD0));

// The names of every symbol a shared object defines for others to bind to, read from its
// dynamic symbol table.
// The defined global symbols of a module's dynamic symbol table, read from the file as the
// loader sees it; Ehdr/Shdr/Sym are the ELF records of the module's class (32 or 64 bit).
template <typename Ehdr, typename Shdr, typename Sym>
std::set<std::string> dynamicSymbols(const std::vector<char>& image) {
    std::set<std::string> names;
    if (image.size() < sizeof(Ehdr))
        return names;
    const auto* header = reinterpret_cast<const Ehdr*>(image.data());
    const auto* sections = reinterpret_cast<const Shdr*>(image.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM)
            continue;
        const char* strings = image.data() + sections[sections[i].sh_link].sh_offset;
        const auto* symbols = reinterpret_cast<const Sym*>(image.data() + sections[i].sh_offset);
        const size_t count = sections[i].sh_size / sizeof(Sym);
        for (size_t s = 1; s < count; ++s)
            if (symbols[s].st_shndx != SHN_UNDEF && ELF64_ST_BIND(symbols[s].st_info) != STB_LOCAL)
                names.insert(strings + symbols[s].st_name);
    }
    return names;
}

std::set<std::string> exportedNames(const char* path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (image.size() > EI_CLASS && image[EI_CLASS] == ELFCLASS32)
        return dynamicSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(image);
    return dynamicSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(image);
}

// An outer object that aggregates the driver: it answers no interface of its own and
// counts the references that reach it.
struct OuterUnknown : IUnknown {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        ++queries;
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++references); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--references); }
    int references = 1;
    int queries = 0;
};

class ModuleTest : public SimFixture {
protected:
    using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
    using CanUnloadNowFn = HRESULT (*)();
    using MainFn = BOOL (*)(HINSTANCE, DWORD, LPVOID);

    void SetUp() override {
        SimFixture::SetUp();
        baseline_ = Plv3GetObjectCounts();
        module_ = dlopen(PLV3_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
        getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(module_, "DllGetClassObject"));
        canUnloadNow = reinterpret_cast<CanUnloadNowFn>(dlsym(module_, "DllCanUnloadNow"));
        dllMain = reinterpret_cast<MainFn>(dlsym(module_, "DllMain"));
        ASSERT_TRUE(getClassObject && canUnloadNow && dllMain);
    }
    void TearDown() override {
        if (module_)
            dlclose(module_);
        SimFixture::TearDown();
    }

    IClassFactory* factory() {
        void* out = nullptr;
        EXPECT_EQ(getClassObject(kDriverClass, kClassFactoryId, &out), S_OK);
        return static_cast<IClassFactory*>(out);
    }
    // Nothing of a driver object is left: no object counted, no card handle, no mapping,
    // no event, handle or thread of its own.
    void expectNothingAlive() {
        EXPECT_EQ(canUnloadNow(), S_OK);
        EXPECT_EQ(card().openHandles(), 0);
        EXPECT_EQ(card().mappings(), 0);
        const Plv3ObjectCounts now = Plv3GetObjectCounts();
        EXPECT_EQ(now.handles, baseline_.handles);
        EXPECT_EQ(now.events, baseline_.events);
        EXPECT_EQ(now.runningThreads, baseline_.runningThreads);
    }

    FakeHost host;  // its driver stays unset: the module's object is reached through IASIO only
    void* module_ = nullptr;
    GetClassObjectFn getClassObject = nullptr;
    CanUnloadNowFn canUnloadNow = nullptr;
    MainFn dllMain = nullptr;
    Plv3ObjectCounts baseline_{};
};

TEST_F(ModuleTest, ExportsTheThreeEntryPointsAndNothingElse) {
    EXPECT_EQ(exportedNames(PLV3_MODULE_PATH),
              (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllMain"}));
    // The module's own state and code stay inside it, whatever the host's loader looks for.
    for (const char* internal : {"g_driver", "g_activeObjects", "g_serverLocks", "g_cards", "g_bufferFrames",
                                 "g_classTemplates", "CLSID_AsioDirectSound", "_Z9CardsOpenv",
                                 "_ZN15AsioDirectSound14createInstanceEP8IUnknown"}) {
        SCOPED_TRACE(internal);
        EXPECT_EQ(dlsym(module_, internal), nullptr);
    }
}

TEST_F(ModuleTest, GetClassObjectHandsOutANewFactoryForTheDriverClassOnly) {
    struct Case {
        const char* name;
        const GUID& classId;
        const GUID& iid;
        HRESULT expected;
    };
    const Case cases[] = {
        {"driver class, IClassFactory", kDriverClass, kClassFactoryId, S_OK},
        {"driver class, IUnknown", kDriverClass, kUnknownId, S_OK},
        {"other class, IClassFactory", kForeignId, kClassFactoryId, CLASS_E_CLASSNOTAVAILABLE},
        {"other class, IUnknown", kDriverClassLastByteOff, kUnknownId, CLASS_E_CLASSNOTAVAILABLE},
        {"driver class, unsupported id", kDriverClass, kDriverClass, E_NOINTERFACE},
        {"driver class, near id", kDriverClass, kDriverClassLastByteOff, E_NOINTERFACE},
        {"other class, unsupported id", kForeignId, kForeignId, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* first = kSentinel;
        ASSERT_EQ(getClassObject(c.classId, c.iid, &first), c.expected);
        if (c.expected != S_OK) {
            EXPECT_EQ(first, nullptr);
            continue;
        }
        void* second = kSentinel;
        ASSERT_EQ(getClassObject(c.classId, c.iid, &second), S_OK);
        EXPECT_NE(first, second);
        auto* factory = static_cast<IClassFactory*>(first);
        EXPECT_EQ(factory->AddRef(), 2u) << "handed out with one reference";
        EXPECT_EQ(factory->Release(), 1u);
        EXPECT_EQ(factory->Release(), 0u);
        EXPECT_EQ(static_cast<IClassFactory*>(second)->Release(), 0u);
    }
    EXPECT_EQ(getClassObject(kDriverClass, kClassFactoryId, nullptr), E_POINTER);
    // Factories are not objects that hold the module.
    EXPECT_EQ(canUnloadNow(), S_OK);
    EXPECT_EQ(card().totalRequests(), 0u);
}

TEST_F(ModuleTest, FactoryAnswersItsTwoInterfacesOnly) {
    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    for (const GUID* iid : {&kUnknownId, &kClassFactoryId}) {
        void* out = kSentinel;
        EXPECT_EQ(f->QueryInterface(*iid, &out), S_OK);
        EXPECT_EQ(out, f);
        EXPECT_EQ(f->Release(), 1u) << "the query added one reference";
    }
    for (const GUID* iid : {&kDriverClass, &kForeignId}) {
        void* out = kSentinel;
        EXPECT_EQ(f->QueryInterface(*iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(f->QueryInterface(kUnknownId, nullptr), E_POINTER);
    EXPECT_EQ(f->AddRef(), 2u) << "failed queries took no reference";
    EXPECT_EQ(f->Release(), 1u);
    EXPECT_EQ(f->Release(), 0u);
}

TEST_F(ModuleTest, CreateInstanceMakesAnObjectOnlyForAnIdItAnswers) {
    struct Case {
        const char* name;
        bool aggregated;
        const GUID& iid;
        bool nullOut;
        HRESULT expected;
        bool objectMade;  // even when it fails, the object was made (and destroyed again)
    };
    const Case cases[] = {
        {"null out location", false, kDriverClass, true, E_POINTER, false},
        {"aggregated, driver interface", true, kDriverClass, false, E_NOINTERFACE, false},
        {"aggregated, IClassFactory", true, kClassFactoryId, false, E_NOINTERFACE, false},
        {"unsupported id", false, kForeignId, false, E_NOINTERFACE, true},
        {"IClassFactory", false, kClassFactoryId, false, E_NOINTERFACE, true},
        {"driver interface", false, kDriverClass, false, S_OK, true},
        {"IUnknown", false, kUnknownId, false, S_OK, true},
    };
    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOver(2);
        OuterUnknown outer;
        void* out = kSentinel;
        const HRESULT result = f->CreateInstance(c.aggregated ? &outer : nullptr, c.iid, c.nullOut ? nullptr : &out);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(card().totalRequests() > 0, c.objectMade) << "the cards are opened by the object";
        EXPECT_EQ(outer.references, 1);
        if (result == S_OK) {
            ASSERT_NE(out, nullptr);
            auto* object = static_cast<IUnknown*>(out);
            EXPECT_EQ(canUnloadNow(), S_FALSE);
            EXPECT_EQ(object->AddRef(), 2u) << "handed out with one reference";
            EXPECT_EQ(object->Release(), 1u);
            EXPECT_EQ(object->Release(), 0u);
        } else if (!c.nullOut) {
            EXPECT_EQ(out, nullptr);
        }
        expectNothingAlive();
    }
    EXPECT_EQ(f->Release(), 0u);
}

TEST_F(ModuleTest, AggregatedDriverDelegatesItsInterfaceToTheOuterObject) {
    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    OuterUnknown outer;
    void* out = nullptr;
    ASSERT_EQ(f->CreateInstance(&outer, kUnknownId, &out), S_OK);
    EXPECT_EQ(f->Release(), 0u);
    auto* inner = static_cast<IUnknown*>(out);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(outer.references, 1) << "the inner unknown counts for itself";

    void* face = nullptr;
    ASSERT_EQ(inner->QueryInterface(kDriverClass, &face), S_OK);
    auto* asio = static_cast<IASIO*>(face);
    EXPECT_NE(face, out);
    EXPECT_EQ(outer.references, 2) << "the driver face's reference belongs to the outer object";
    EXPECT_EQ(asio->AddRef(), 3u);
    EXPECT_EQ(asio->Release(), 2u);
    void* other = kSentinel;
    EXPECT_EQ(asio->QueryInterface(kDriverClass, &other), E_NOINTERFACE) << "queries go to the outer object";
    EXPECT_EQ(outer.queries, 1);
    EXPECT_EQ(asio->init(nullptr), ASIOTrue);
    EXPECT_EQ(asio->Release(), 1u);

    EXPECT_EQ(canUnloadNow(), S_FALSE);
    EXPECT_EQ(inner->Release(), 0u);
    expectNothingAlive();
}

TEST_F(ModuleTest, ServerLocksAloneHoldTheModule) {
    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(canUnloadNow(), S_OK) << "a live factory does not hold the module";
    struct Step {
        BOOL lock;
        HRESULT canUnload;
    };
    // TRUE, FALSE, then an unmatched FALSE (-1), whose TRUE brings the count back to 0 only.
    const Step steps[] = {{TRUE, S_FALSE}, {FALSE, S_OK}, {FALSE, S_OK}, {TRUE, S_OK},
                          {TRUE, S_FALSE}, {TRUE, S_FALSE}, {FALSE, S_FALSE}, {FALSE, S_OK}};
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(f->LockServer(s.lock), S_OK);
        EXPECT_EQ(canUnloadNow(), s.canUnload);
    }

    // A live object holds it too.
    void* out = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, kDriverClass, &out), S_OK);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    EXPECT_EQ(static_cast<IASIO*>(out)->Release(), 0u);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    EXPECT_EQ(canUnloadNow(), S_OK);
    EXPECT_EQ(f->Release(), 0u);
}

TEST_F(ModuleTest, EntryRoutineNeverRefusesTheLoad) {
    auto* self = static_cast<HINSTANCE>(module_);
    const DWORD reasons[] = {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH, 7};
    for (DWORD reason : reasons) {
        SCOPED_TRACE(reason);
        EXPECT_EQ(dllMain(self, reason, nullptr), TRUE);
    }
}

// What the host plays on its output channel `channel` in period `period`: never 0, and
// different for every channel, period and frame.
int32_t hostSample(int channel, int period, int frame) {
    return int32_t((uint32_t(channel + 1) << 24) | uint32_t(period * 256 + frame));
}

TEST_F(ModuleTest, AHostSessionThroughTheExportsStreamsTheAudioBothWays) {
    constexpr int kCards = 2, kFrames = 256, kChannels = 4 * kCards, kPeriods = 100;
    startOver(kCards, kFrames, 48000);

    void* out = nullptr;
    ASSERT_EQ(getClassObject(kDriverClass, kClassFactoryId, &out), S_OK);
    auto* f = static_cast<IClassFactory*>(out);
    ASSERT_EQ(f->CreateInstance(nullptr, kDriverClass, &out), S_OK);
    EXPECT_EQ(f->Release(), 0u);
    auto* asio = static_cast<IASIO*>(out);

    // Everything a host asks before it streams.
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    char text[128];
    asio->getDriverName(text);
    EXPECT_STREQ(text, "Vorlan Pelvar8");
    EXPECT_EQ(asio->getDriverVersion(), 2);
    asio->getErrorMessage(text);
    EXPECT_STREQ(text, "Vorlan Pelvar8");
    int32_t inputs = 0, outputs = 0;
    ASSERT_EQ(asio->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, kChannels);
    EXPECT_EQ(outputs, kChannels);
    int32_t inLatency = 0, outLatency = 0;
    ASSERT_EQ(asio->getLatencies(&inLatency, &outLatency), ASE_OK);
    EXPECT_EQ(inLatency, kFrames);
    EXPECT_EQ(outLatency, kFrames);
    int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = -1;
    ASSERT_EQ(asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(minSize, kFrames);
    EXPECT_EQ(maxSize, kFrames);
    EXPECT_EQ(preferred, kFrames);
    EXPECT_EQ(granularity, 0);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(asio->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(asio->canSampleRate(44100.0), ASE_OK);
    EXPECT_EQ(asio->canSampleRate(22050.0), ASE_NoClock);
    ASSERT_EQ(asio->setSampleRate(44100.0), ASE_OK);
    ASSERT_EQ(asio->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 44100.0);
    ASIOClockSource clock{};
    int32_t numSources = 1;
    ASSERT_EQ(asio->getClockSources(&clock, &numSources), ASE_OK);
    EXPECT_EQ(numSources, 1);
    EXPECT_STREQ(clock.name, "Vorlan Pelvar8 Clock");
    EXPECT_EQ(asio->setClockSource(0), ASE_OK);
    for (ASIOBool input : {ASIOTrue, ASIOFalse}) {
        for (int32_t channel = 0; channel < kChannels; ++channel) {
            ASIOChannelInfo info{};
            info.channel = channel;
            info.isInput = input;
            ASSERT_EQ(asio->getChannelInfo(&info), ASE_OK);
            const int pair = channel / 2 * 2 + 1;
            EXPECT_EQ(std::string(info.name), std::string(channel % 2 ? "R:" : "L:") + "Vorlan Pelvar8 " +
                                                  std::to_string(pair) + "/" + std::to_string(pair + 1));
        }
    }
    EXPECT_EQ(asio->future(kAsioSetInputMonitor, nullptr), ASE_SUCCESS);
    EXPECT_EQ(asio->controlPanel(), ASE_OK);

    // Every input, then every output, of both cards.
    ASIOBufferInfo infos[2 * kChannels];
    for (int ch = 0; ch < kChannels; ++ch) {
        infos[ch] = ASIOBufferInfo{ASIOTrue, ch, {}};
        infos[kChannels + ch] = ASIOBufferInfo{ASIOFalse, ch, {}};
    }
    ASSERT_EQ(asio->createBuffers(infos, 2 * kChannels, kFrames, &host.callbacks), ASE_OK);

    // The host's work in each period, on the driver's period thread: check what the cards
    // recorded, play its own signal, and tell the driver the output is ready.
    int period = 0;
    int wrongHalves = 0;
    long inputMismatches = 0;
    host.during = [&](const HostPeriod& now) {
        const int32_t index = now.index;
        const int p = period++;
        if (index != p % 2)
            ++wrongHalves;
        for (int ch = 0; ch < kChannels; ++ch) {
            const auto* in = static_cast<const int32_t*>(infos[ch].buffers[index]);
            auto* play = static_cast<int32_t*>(infos[kChannels + ch].buffers[index]);
            for (int frame = 0; frame < kFrames; ++frame) {
                if (in[frame] != sim::Simulator::generatorSample(ch / 4, ch % 4, uint64_t(p) * kFrames + frame))
                    ++inputMismatches;
                play[frame] = hostSample(ch, p, frame);
            }
        }
        asio->outputReady();
    };

    ASSERT_EQ(asio->start(), ASE_OK);
    for (int t = 1; t <= kPeriods; ++t) {
        card().tick();
        ASSERT_TRUE(host.waitPeriods(size_t(t))) << "period " << t;
    }
    ASSERT_EQ(asio->stop(), ASE_OK);

    EXPECT_EQ(period, kPeriods);
    EXPECT_EQ(wrongHalves, 0);
    EXPECT_EQ(inputMismatches, 0);
    const auto periods = host.periods();
    ASSERT_EQ(periods.size(), size_t(kPeriods));
    for (int p = 0; p < kPeriods; ++p) {
        SCOPED_TRACE(p);
        ASSERT_TRUE(periods[p].timeInfo);
        ASIOTime record;
        std::memcpy(&record, periods[p].record, sizeof periods[p].record);
        EXPECT_EQ(record.timeInfo.flags, 0x7u);
        EXPECT_EQ(record.timeInfo.sampleRate, 44100.0);
        EXPECT_EQ(record.timeInfo.samplePosition.lo, uint32_t(p * kFrames));
        EXPECT_EQ(periods[p].directProcess, ASIOTrue);
    }
    // A half the host fills is played the next time the card completes that half, two
    // periods on; the first two halves went out before the host had written anything.
    for (int c = 0; c < kCards; ++c) {
        for (int ch = 0; ch < 4; ++ch) {
            SCOPED_TRACE(testing::Message() << "card " << c << " channel " << ch);
            const std::vector<int32_t> played = card().capture(c, ch);
            ASSERT_EQ(played.size(), size_t(kPeriods * kFrames));
            std::vector<int32_t> expected(2 * kFrames, 0);
            for (int p = 0; p < kPeriods - 2; ++p)
                for (int frame = 0; frame < kFrames; ++frame)
                    expected.push_back(hostSample(c * 4 + ch, p, frame));
            const auto differ = std::mismatch(played.begin(), played.end(), expected.begin());
            EXPECT_TRUE(differ.first == played.end())
                << "first difference at frame " << (differ.first - played.begin()) << ": " << *differ.first
                << " instead of " << *differ.second;
        }
    }
    // The first outputReady of the object's life is swallowed.
    EXPECT_EQ(card().commandCount(CmdOutputReady), uint64_t(kPeriods - 1));

    ASSERT_EQ(asio->disposeBuffers(), ASE_OK);
    for (int c = 0; c < kCards; ++c) {
        const sim::CardState state = card().cardState(c);
        for (auto& direction : state.bindings)
            for (auto& channel : direction)
                EXPECT_TRUE(channel[0] == nullptr && channel[1] == nullptr);
    }
    EXPECT_EQ(asio->Release(), 0u);
    expectNothingAlive();

    EXPECT_EQ(dlclose(module_), 0);
    module_ = nullptr;
    EXPECT_EQ(dlopen(PLV3_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the module was unloaded";
}

// A host that releases the driver inside its callback leaves the period thread to return
// through the module's code: the module must stay in use until it has, whatever the host
// (or the system's sweep of unused libraries) does with its own reference meanwhile.
TEST_F(ModuleTest, TheModuleStaysInUseUntilAThreadReleasedInsideTheCallbackHasLeftIt) {
    IClassFactory* f = factory();
    void* out = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, kDriverClass, &out), S_OK);
    f->Release();
    IASIO* asio = static_cast<IASIO*>(out);
    std::vector<ASIOBufferInfo> infos = {bufferEntry(true, 0), bufferEntry(false, 0)};
    ASSERT_EQ(asio->createBuffers(infos.data(), 2, 256, &host.callbacks), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);

    std::mutex m;
    std::condition_variable cv;
    bool released = false, mayReturn = false;
    host.during = [&](const HostPeriod&) {
        asio->Release();
        std::unique_lock<std::mutex> lock(m);
        released = true;
        cv.notify_all();
        cv.wait(lock, [&] { return mayReturn; });  // still in the host's code, the driver gone
    };
    card().tick();
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; }));
    }
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "a thread of the module is still to return through it";
    // The host drops its own reference: the module must not go while the thread needs it.
    dlclose(module_);
    module_ = nullptr;
    {
        std::lock_guard<std::mutex> lock(m);
        mayReturn = true;
    }
    cv.notify_all();
    ASSERT_TRUE(eventually([&] { return Plv3GetObjectCounts().runningThreads == baseline_.runningThreads; }));
    EXPECT_EQ(card().openHandles(), 0);
}

// Two host threads sharing one factory: every reference counted, and the factory freed
// exactly once, by the last release.
TEST_F(ModuleTest, TwoThreadsSharingAFactoryAndTheServerLockLoseNoCount) {
    IClassFactory* f = factory();
    constexpr int kTurns = 100000;
    std::atomic<int> zeroes{0};
    auto hammer = [&] {
        for (int i = 0; i < kTurns; ++i) {
            f->AddRef();
            f->LockServer(TRUE);
            f->LockServer(FALSE);
            if (f->Release() == 0)
                ++zeroes;
        }
    };
    std::thread a(hammer), b(hammer);
    a.join();
    b.join();
    EXPECT_EQ(zeroes.load(), 0);
    EXPECT_EQ(f->Release(), 0u);
    EXPECT_EQ(canUnloadNow(), S_OK);
}

}  // namespace
