// A fresh simulator and a fresh Win32 state for every test: N free, identified cards, an
// empty registry, a present-day Windows, and a timer that grants any period. The tests tick
// the cards by hand, so each takes the computer's counter in hand for the whole test (one
// period on at each tick) and gives it back to real time after; a test on the cards'
// real-time clock gives it back itself first (card().useRealTime()).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "card/cards.h"
#include "posix/control.h"
#include "simulator.h"

class SimFixture : public ::testing::Test {
protected:
    void startOver(int cards, uint32_t bufferFrames = 256, int32_t rate = 48000) {
        sim::install();
        sim::Simulator::get().reset(cards, bufferFrames, rate);
        Plv3RegReset();
        setVersion(2, 10, 0, VER_NT_WORKSTATION);
        Plv3SetTimerCaps(1, 1000000, FALSE);
        Plv3SetTimeOffset(0);
    }
    void SetUp() override {
        card().takeCounter();
        startOver(2);
    }
    void TearDown() override {
        // Cards a test opened through the card layer itself, without a driver object.
        if (g_cards) {
            void* none = nullptr;
            CardsMapSampleMemory(&none, 0);
            CardsClose();
        }
        sim::Simulator::get().reset(1);
        card().useRealTime();
    }

    static void setVersion(DWORD platform, DWORD major, DWORD minor, BYTE productType, BOOL extendedFails = FALSE,
                           BOOL plainFails = FALSE) {
        OSVERSIONINFOEXA v{};
        v.dwOSVersionInfoSize = sizeof v;
        v.dwPlatformId = platform;
        v.dwMajorVersion = major;
        v.dwMinorVersion = minor;
        v.wProductType = productType;
        Plv3SetVersionInfo(&v, extendedFails, plainFails);
    }
    static sim::Simulator& card() { return sim::Simulator::get(); }
    static std::vector<sim::LogEntry> requests(Command c) {
        std::vector<sim::LogEntry> out;
        for (auto& e : sim::Simulator::get().log())
            if (e.request.is(c))
                out.push_back(e);
        return out;
    }
};
