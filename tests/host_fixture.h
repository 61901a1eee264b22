// A driver object on simulated cards, created the way the class factory creates it, and a
// host that hands it a callback table and records every call the driver makes into it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "asio_direct_sound.h"
#include "card/cards.h"
#include "notify.h"
#include "sim_fixture.h"

// A callback table that counts every call through it: what a table the host has freed
// stands for.
struct Trap {
    static inline std::atomic<int> calls{0};
    static void bufferSwitch(int32_t, ASIOBool) { ++calls; }
    static void rate(ASIOSampleRate) { ++calls; }
    static int32_t message(int32_t, int32_t, void*, double*) { return ++calls, 0; }
    static ASIOTime* timeInfo(ASIOTime* p, int32_t, ASIOBool) { return ++calls, p; }
};

// One buffer switch as the host saw it.
struct HostPeriod {
    int32_t index;
    ASIOBool directProcess;
    bool timeInfo;                // came through bufferSwitchTimeInfo
    const ASIOTime* recordAddress;
    uint8_t record[96];           // the time record as handed over
    int32_t lastBufferIndex;      // the driver's, read inside the callback
    ASIOError positionResult;     // getSamplePosition asked inside the callback
    ASIOSamples position;
    ASIOTimeStamp stamp;
};

class FakeHost {
public:
    FakeHost() {
        periods_.reserve(kRoom);
        current = this;
    }
    ~FakeHost() {
        if (current == this)
            current = nullptr;
    }

    // What the host answers when asked whether it takes time information, and whether it
    // takes the overload message.
    int32_t timeInfoAnswer = 1;
    int32_t overloadAnswer = 1;
    int32_t resetAnswer = 1;
    // Runs on the period thread inside every buffer switch, before the period is recorded.
    std::function<void(const HostPeriod&)> during;
    // Runs inside asioMessage, on whatever thread the driver sends it from (the watch thread
    // too, which a stop does not wait for: hence the lock).
    void setMessageHook(std::function<void(int32_t selector)> hook) {
        std::lock_guard<std::mutex> lock(hookMutex_);
        onMessageHook_ = std::move(hook);
    }
    std::atomic<IASIO*> driver{nullptr};
    ASIOCallbacks callbacks = {&onBufferSwitch, &onRateChange, &onMessage, &onBufferSwitchTimeInfo};

    size_t periodCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return periods_.size();
    }
    std::vector<HostPeriod> periods() {
        std::lock_guard<std::mutex> lock(mutex_);
        return periods_;
    }
    // Waits until `count` buffer switches have been recorded (generously: the period thread
    // is a real thread; this only keeps a fault from hanging the run).
    bool waitPeriods(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return periods_.size() >= count; });
    }
    std::vector<int32_t> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::vector<double> rateChanges() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rateChanges_;
    }

    static inline FakeHost* current = nullptr;
    static constexpr size_t kRoom = 4096;

private:
    void record(int32_t index, ASIOBool directProcess, const ASIOTime* params) {
        HostPeriod p{};
        p.index = index;
        p.directProcess = directProcess;
        p.timeInfo = params != nullptr;
        p.recordAddress = params;
        if (params)
            std::memcpy(p.record, params, sizeof p.record);
        p.positionResult = ASE_NotPresent;
        if (IASIO* asio = driver.load()) {
            p.lastBufferIndex = static_cast<AsioDirectSound*>(asio)->lastBufferIndex.load();
            p.positionResult = asio->getSamplePosition(&p.position, &p.stamp);
        }
        if (during)
            during(p);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (periods_.size() < kRoom)  // never grows: a buffer switch must not allocate here
                periods_.push_back(p);
        }
        changed_.notify_all();
    }
    static void onBufferSwitch(int32_t index, ASIOBool directProcess) {
        current->record(index, directProcess, nullptr);
    }
    static ASIOTime* onBufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool directProcess) {
        current->record(index, directProcess, params);
        return params;
    }
    static void onRateChange(ASIOSampleRate rate) {
        std::lock_guard<std::mutex> lock(current->mutex_);
        current->rateChanges_.push_back(rate);
    }
    static int32_t onMessage(int32_t selector, int32_t value, void*, double*) {
        {
            std::lock_guard<std::mutex> lock(current->mutex_);
            current->messages_.push_back(selector);
        }
        std::function<void(int32_t)> hook;
        {
            // A copy: a hook may wait in the host while other threads send their messages.
            std::lock_guard<std::mutex> lock(current->hookMutex_);
            hook = current->onMessageHook_;
        }
        if (hook)
            hook(selector);
        switch (selector) {
        case kAsioSelectorSupported:
            return value == kAsioOverload ? current->overloadAnswer : value == kAsioResetRequest ? current->resetAnswer : 0;
        case kAsioEngineVersion:
            return 2;
        case kAsioSupportsTimeInfo:
            return current->timeInfoAnswer;
        default:
            return 0;
        }
    }

    std::mutex mutex_;
    std::mutex hookMutex_;
    std::function<void(int32_t selector)> onMessageHook_;
    std::condition_variable changed_;
    std::vector<HostPeriod> periods_;
    std::vector<int32_t> messages_;
    std::vector<double> rateChanges_;
};

inline ASIOBufferInfo bufferEntry(bool input, int32_t channel) {
    ASIOBufferInfo info{};
    info.isInput = input ? ASIOTrue : ASIOFalse;
    info.channelNum = channel;
    return info;
}

// Every input, then every output, of `cards` cards.
inline std::vector<ASIOBufferInfo> everyChannel(int cards) {
    std::vector<ASIOBufferInfo> infos;
    for (int input = 1; input >= 0; --input)
        for (int32_t ch = 0; ch < 4 * cards; ++ch)
            infos.push_back(bufferEntry(input != 0, ch));
    return infos;
}

// A 32-bit word and a double of a time record, as the host reads them.
inline uint32_t recordWord(const uint8_t* record, size_t at) {
    uint32_t w;
    std::memcpy(&w, record + at, 4);
    return w;
}
inline double recordReal(const uint8_t* record, size_t at) {
    double d;
    std::memcpy(&d, record + at, 8);
    return d;
}

// The nanoseconds that two words stand for, and back to whole milliseconds.
inline uint64_t nanoseconds(uint32_t hi, uint32_t lo) { return (uint64_t(hi) << 32) | lo; }

template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class HostFixture : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        activeBefore_ = g_activeObjects;
        countsBefore_ = Plv3GetObjectCounts();
    }
    void TearDown() override {
        if (asio)
            release();
        SimFixture::TearDown();
    }

    // Creates the driver object as the class factory does and takes the host's reference.
    IASIO* open() {
        inner = AsioDirectSound::createInstance(nullptr);
        EXPECT_NE(inner, nullptr);
        void* face = nullptr;
        EXPECT_EQ(inner->InnerQueryInterface(CLSID_AsioDirectSound, &face), S_OK);
        asio = static_cast<IASIO*>(face);
        host.driver = asio;
        return asio;
    }
    void release() {
        host.driver = nullptr;
        IASIO* held = asio;
        asio = nullptr;
        inner = nullptr;
        EXPECT_EQ(held->Release(), 0u);
    }
    AsioDirectSound* object() const { return static_cast<AsioDirectSound*>(asio); }

    ASIOError createBuffers(std::vector<ASIOBufferInfo>& infos) {
        return asio->createBuffers(infos.data(), static_cast<int32_t>(infos.size()), g_bufferFrames,
                                   &host.callbacks);
    }
    // One period on every card, and the host's buffer switch for it.
    void period() {
        const size_t before = host.periodCount();
        card().tick();
        ASSERT_TRUE(host.waitPeriods(before + 1)) << "no buffer switch after a signal";
    }

    // After destruction: no driver, no cards, no mapping, no kernel object, no thread left.
    void expectNothingLeft() {
        EXPECT_EQ(g_driver.load(), nullptr);
        EXPECT_EQ(g_cards, nullptr);
        EXPECT_EQ(g_status, nullptr);
        EXPECT_EQ(g_notifyEvent, nullptr);
        EXPECT_EQ(g_notifyThread, nullptr);
        EXPECT_EQ(g_activeObjects, activeBefore_);
        EXPECT_EQ(card().openHandles(), 0);
        EXPECT_EQ(card().mappings(), 0);
        EXPECT_EQ(card().badUnmaps(), 0u);
        // A thread that has ended lets go of its last reference just after its handle signals.
        const Plv3ObjectCounts before = countsBefore_;
        EXPECT_TRUE(eventually([&] {
            Plv3ObjectCounts c = Plv3GetObjectCounts();
            return c.handles == before.handles && c.events == before.events && c.threads == before.threads &&
                   c.runningThreads == before.runningThreads;
        })) << "handles " << Plv3GetObjectCounts().handles << ", events " << Plv3GetObjectCounts().events
            << ", threads " << Plv3GetObjectCounts().threads << " (before: " << before.handles << ", "
            << before.events << ", " << before.threads << ")";
    }

    FakeHost host;
    INonDelegatingUnknown* inner = nullptr;
    IASIO* asio = nullptr;
    LONG activeBefore_ = 0;
    Plv3ObjectCounts countsBefore_{};
};
