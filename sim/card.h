// One card, as its kernel-mode driver shows it: its registers, what each of the ten control
// requests does to them, and the halves it plays and records when one is complete. And the
// board the cards sit on: what they share (the one block of sample memory the driver maps
// for all of them) and how many of them there are.
//
// A card knows nothing of time, handles or faults: the cards' time (card_clock.h) tells it
// when a half is complete, the device namespace (devices.h) hands it the requests that reach
// it. Everything here is kept under the simulator's lock, except framesPlayed().
#pragma once

#include <win32.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "card/control_request.h"
#include "guarded_memory.h"

namespace sim {

enum class InputSource : uint8_t {
    Generator,  // a signal that names its card, channel and frame
    Loopback,   // each input channel records what its output channel plays
    Silence,
};

constexpr int kCommandCount = 10;
// Index 0..9 of a command in the fault and count tables; -1 for an unknown command.
int commandIndex(Command c);
int commandIndexOf(const ControlRequest& block);
extern const Command kAllCommands[kCommandCount];

constexpr int kMaxSimCards = 9;
constexpr int kChannels = 4;

struct CardState {
    // Configuration
    uint32_t identity[2];
    uint32_t busy = 0;
    uint32_t bufferFrames = 256;
    int32_t rate = 48000;
    // What the driver made of it
    int openHandles = 0;     // kept by the device namespace
    HANDLE event = nullptr;  // the card's own reference to the registered event
    void* bindings[2][kChannels][2] = {};  // [direction: 0 out, 1 in][channel][half]
    // The frames each half was placed for: the card's size when it was placed, checked then
    // to lie inside the sample memory. The card never plays or records past it.
    uint32_t placedFrames[2][kChannels][2] = {};
    uint32_t runMask[2] = {0, 0};          // [direction]
    int half = 0;                          // the half the card completes next
    uint64_t framesPlayed = 0;
    uint64_t outputReadyCount = 0;
    int32_t lastOutputReadyHalf = -1;
    GuardedBlock status;
    uint32_t statusMapping[2] = {0, 0};
    std::vector<int32_t> capture[kChannels];
};

// What the cards share: the sample memory the driver maps for all of them, the cookies of
// their status mappings, how their inputs record and how much of their outputs they keep.
struct Board {
    GuardedBlock sampleMemory;
    uint32_t mappingCookie = 0x51A70000;
    uint64_t outOfBounds = 0;  // channel halves programmed outside the sample memory
    uint64_t badUnmaps = 0;    // status unmaps that did not carry back the map answer
    InputSource input = InputSource::Generator;
    size_t captureLimit = 1 << 16;
    bool inside(const void* address, uint64_t bytes) const;
};

// What a request did beyond the card's own registers, for the rooms around it to follow.
struct RequestEffect {
    bool started = false;          // a run request set channels running on a card that ran none
    bool periodChanged = false;    // the card's period is another from its next half on
    bool memoryUnmapped = false;   // the sample memory is gone, and every card's halves with it
};

class Card {
public:
    // A card as it comes up: the right identity, free, `frames` frames a half at `rate`.
    void reset(uint32_t frames, int32_t rate);
    // The kernel side lets go of what it holds for the process: the event, the status block.
    void release();

    CardState& state() { return s_; }
    const CardState& state() const { return s_; }

    // Carries out one request on this card (interface index `self`); FALSE when the card
    // refuses it. The block holds the answer.
    BOOL execute(int self, ControlRequest& block, Board& board, RequestEffect& effect);

    // One half complete: the inputs running record it, the outputs running play it into the
    // capture, each no further than the frames its half was placed for; the card turns to
    // the other half. Nothing for a card that runs no channel.
    void completeHalf(int self, const Board& board);

    // By itself, as from its control panel: the status block's rate word follows at once.
    // True when its period is another from its next half on.
    bool setRate(int32_t rate);
    bool setBufferFrames(uint32_t frames);
    // The sample memory went: the card holds no half any more.
    void forgetHalves();
    // Off the bus: no channel runs, the event is let go.
    void leaveBus();

    bool running() const { return (s_.runMask[0] | s_.runMask[1]) != 0; }
    // One period at the card's size and rate (48 kHz when it has none), in nanoseconds and
    // in counter ticks.
    uint64_t periodNs() const;
    int64_t periodTicks(int64_t frequency) const;
    int lastCompletedHalf() const { return s_.framesPlayed == 0 ? -1 : s_.half ^ 1; }
    // Without the simulator's lock: a host may ask from inside its callback in real time.
    uint64_t framesPlayed() const { return framesPlayed_.load(std::memory_order_acquire); }

    static int32_t generatorSample(int card, int channel, uint64_t frame);

private:
    CardState s_;
    std::atomic<uint64_t> framesPlayed_{0};
};

// The cards on the bus: `count` of them answer, up to kMaxSimCards.
struct Cards {
    int count = 0;
    Card at[kMaxSimCards];
    Board board;
    bool anyRunning() const;
    bool othersRunning(int card) const;
};

// Closes a handle that is not one of the simulator's: the system's own CloseHandle.
BOOL kernelCloseHandle(HANDLE handle);
// Sets an event as a card's deferred call in the kernel does; true when it was still set
// (Linux only tells).
bool setEventFindingItSet(HANDLE event);

}  // namespace sim
