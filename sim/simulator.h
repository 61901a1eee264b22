// A model of the card's kernel-mode driver, as the driver module relies on it: N cards
// behind one device-interface class, each answering the ten commands on its control block;
// the status block and the sample memory it maps; the half bindings and run masks of every
// channel; and a period clock that, for each completed half, records the inputs, plays the
// outputs into a capture and signals the registered event. It keeps a log of every block
// it receives and can be told to fail any command on any card.
//
// The process-wide instance is a thin front over the rooms that do the work, each with a
// header of its own:
//   card.h        one card: its registers, what each request does to it, the halves it
//                 plays and records; the board the cards share
//   card_clock.h  the cards' time: the grid, the real-time clock thread, the completions
//                 and signals, by that thread or by hand
//   counter.h     the computer's counter the driver reads: real time unless a test takes
//                 it in hand
//   staging.h     the cards' bad day, as a schedule
//   devices.h     the device namespace: device lists, handles, device calls, faults, log
// The front holds the one lock they are all kept under and wires what one room's event
// means for another (a run request anchors the grid, a new rate retimes it, a staged
// vanishing takes the cards off the bus).
#pragma once

#include <win32.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "card.h"
#include "card_clock.h"
#include "counter.h"
#include "devices.h"
#include "staging.h"

namespace sim {

class Simulator {
public:
    static Simulator& get();

    // Starts over with `cards` cards that answer the right identity, are free, and run
    // `bufferFrames` frames per half at `rate`. Releases whatever was mapped before, stops
    // the real-time clock and clears the staging plan. The computer's counter is left alone.
    void reset(int cards, uint32_t bufferFrames = 256, int32_t rate = 48000);

    // Configuration, per card (interface index 0..cards-1).
    void setIdentity(int card, uint32_t first, uint32_t second);
    void setBusy(int card, uint32_t busy);
    void setOpenFails(int card, bool fails);
    void setDetailFails(int card, bool fails);
    void setFault(int card, Command command, Fault fault);
    void setFaultAll(Command command, Fault fault);
    void clearFaults();
    void setClassDevsFails(bool fails);
    // The card changes its rate on its own: it reports it at once, and its halves take the
    // new period from the next one on.
    void setRateOnCard(int card, int32_t rate);
    // Answered from the next query on; the halves take the new period from the next one on,
    // each played and recorded no further than the frames it was placed for.
    void setBufferFrames(int card, uint32_t frames);
    void setInputSource(InputSource source);
    void setCaptureLimit(size_t framesPerChannel);
    void setLogLimit(size_t entries);  // kept across reset(); 0 keeps no log and frees it
    void clearCaptures();

    // Observation.
    int cardCount() const;
    std::vector<LogEntry> log() const;
    void clearLog();
    uint64_t commandCount(Command c) const;  // every block of this command ever received
    uint64_t totalRequests() const;
    int openHandles() const;         // card handles not yet closed, all cards
    int liveDeviceInfoSets() const;  // SetupDi lists not yet destroyed
    int mappings() const;            // sample memory and status blocks mapped now
    uint64_t outOfBoundsBindings() const;  // channel halves programmed outside the sample memory
    uint64_t badUnmaps() const;            // status unmaps that did not carry back the map answer
    CardState cardState(int card) const;   // a copy, capture included
    int lastCompletedHalf(int card) const;  // -1 before the first
    // Without the simulator's lock: a host may ask from inside its callback in real time.
    uint64_t framesPlayed(int card) const;
    std::vector<int32_t> capture(int card, int channel) const;
    void* sampleMemory() const;
    size_t sampleMemorySize() const;
    static int32_t generatorSample(int card, int channel, uint64_t frame) {
        return Card::generatorSample(card, channel, frame);
    }

    // The computer's counter, which the driver keeps in step with the cards by (on Linux
    // through the Win32 layer, on Windows through the interposed import). It is real time
    // unless a test takes it in hand for the whole test; nothing the cards do moves or stops
    // it (their clock stopping, a stall, leaving the bus, a fault).
    //
    // takeCounter() takes it in hand where real time stands: from then on it reads what the
    // test places (setTime(), tickAt(), completeAt(), signalAt(), which take it in hand too),
    // and each tick() moves it one period on. useRealTime() gives it back to real time.
    void takeCounter();
    void useRealTime();
    bool counterInHand() const { return counter_.inHand(); }
    // What the driver's counter reads now.
    BOOL driverTime(LARGE_INTEGER& count) const { return counter_.read(count); }

    // The period clock. tick() completes one half on every card and signals; the real-time
    // clock does the same from its own thread, a period apart on absolute deadlines.
    // tickAt() places a tick at a given count and setTime() moves the count between ticks,
    // for tests that place wake-ups to the tick.
    void tick();
    void tickAt(int64_t counter);
    // A half's end and its signal apart, for tests that place the period thread's wake-ups
    // to the tick: completeAt() completes one half on every card at `counter` and signals
    // nothing; signalAt() sets the registered events at `counter` (one signal for whatever
    // was completed since, as a late deferred call in the kernel sends).
    void completeAt(int64_t counter);
    void signalAt(int64_t counter);
    void setTime(int64_t counter);
    int64_t periodTicks() const;  // card 0's period in counter ticks
    // The cards' real-time clock. Starting or stopping it leaves the computer's counter alone:
    // a test on the real-time clock that held the counter gives it back with useRealTime().
    void startClock();
    void stopClock();
    bool clockRunning() const { return clock_.running(); }
    // The cards' own time, as the real-time clock keeps it: a card's DMA starts when the
    // driver's run request reaches the first card to run while none ran, and completes half k
    // (0, 1, ...) at runStartNs() + (k + 1) * periodNs(), whenever the clock thread gets to
    // it. When the cards' period changes under the run, the grid takes the new period from
    // the next half on, and runStartNs() becomes the start that the new period counts the
    // run's halves from. A hand-ticked card keeps the tick count instead. Read without the
    // simulator's lock.
    uint64_t runStartNs() const { return clock_.runStartNs(); }  // 0 before the first run
    uint64_t periodNs() const { return clock_.periodNs(); }
    // Halves whose deadline is at or before nowNs on that grid; 0 before the first run.
    int64_t completedByGrid(uint64_t nowNs) const { return clock_.completedByGrid(nowNs); }
    // signals() when that run request came.
    uint64_t signalsAtRun() const { return clock_.signalsAtRun(); }
    // framesPlayed() under the simulator's lock: a host that wrote a half before asking knows
    // whether the card took it before or after the writes.
    uint64_t framesPlayedAfterWrites(int card) const;
    uint64_t signals() const { return clock_.signals(); }
    uint64_t lastSignalNs() const { return clock_.lastSignalNs(); }
    uint64_t lateTicks() const { return clock_.lateTicks(); }
    // Signals that found the event still set from the one before, or that went out as one
    // with others for halves completed at once (counted on Linux only).
    uint64_t lostSignals() const { return clock_.lostSignals(); }
    static uint64_t nowNs() { return CardClock::nowNs(); }

    // Staging (see StagingPlan). A new plan replaces the one before and waits for the next
    // run request; reset() clears it. Applied where the cards meet the driver: at each
    // completed half (tick() or the real-time clock) and at each device call, so an event
    // lands at the first of those at or after its time.
    void stage(const StagingPlan& plan);
    // Halves the cards completed in a stall with an event registered, never signalled.
    uint64_t heldSignals() const { return clock_.heldSignals(); }

    // The device calls, as the platform routes them here.
    HDEVINFO getClassDevs(const GUID* classGuid, DWORD flags);
    BOOL enumInterfaces(HDEVINFO set, const GUID* classGuid, DWORD index, PSP_DEVICE_INTERFACE_DATA data);
    BOOL interfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                         DWORD detailSize, PDWORD requiredSize);
    BOOL destroyInfoList(HDEVINFO set);
    HANDLE createFile(LPCSTR path, DWORD access);
    BOOL deviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                         LPDWORD returned);
    // TRUE/FALSE for a card handle; -1 when the handle is not one of ours.
    int closeCardHandle(HANDLE handle);

private:
    Simulator();
    // Completes and signals halves on every card: `halves` of them, or with halves < 0 what
    // the grid owes now, at most -halves. Answers the halves completed.
    int signalPeriods(int halves);
    // Lands what the staging plan has due now. Not under the lock.
    void applyStaging();
    // Under the lock: the grid follows a card whose period changed.
    void followPeriod(bool changed);
    // Under the lock: the halves the real-time clock owes, completed before the cards change.
    void catchUp();

    mutable std::mutex mutex_;
    Cards cards_;
    Devices devices_;
    CardClock clock_{mutex_};
    Counter counter_;
    Staging staging_;
};

}  // namespace sim

// The device calls with their Win32 signatures, for the platform's routing on Linux and
// for the import interposer on Windows (entry_points.cpp).
extern "C" {
HDEVINFO WINAPI SimSetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags);
BOOL WINAPI SimSetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA devInfo, const GUID* classGuid,
                                           DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA data);
BOOL WINAPI SimSetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                                PDWORD requiredSize, PSP_DEVINFO_DATA devInfo);
BOOL WINAPI SimSetupDiDestroyDeviceInfoList(HDEVINFO set);
HANDLE WINAPI SimCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                             DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL WINAPI SimDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                               LPDWORD returned, LPOVERLAPPED overlapped);
BOOL WINAPI SimCloseHandle(HANDLE handle);
// The counter the driver reads: real time, or the count a test holds in hand.
BOOL WINAPI SimQueryPerformanceCounter(LARGE_INTEGER* count);
}

namespace sim {
// Linux: routes the platform's device calls to the simulator (idempotent).
void install();
}  // namespace sim
