/*
 * Carries out a card's control requests and plays its halves. execute finds a request's index in
 * kAllCommands, checks the request's words, changes the card's CardState or the shared Board,
 * writes answers back into the block and reports side effects through RequestEffect. On a running
 * card, completeHalf fills the bound input halves, appends the bound output halves to the capture
 * and turns to the other half. The handle helpers call the system on Windows and the POSIX layer
 * elsewhere.
 */
#include "card.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#ifndef _WIN32
#include "posix/control.h"
#endif

namespace sim {

// Its order fixes the indices that execute switches on: position 0 is identify, position 9 the
// buffer-frames query.
const Command kAllCommands[kCommandCount] = {CmdIdentify,         CmdSetNotifyEvent, CmdSetRate,
                                              CmdSetChannelBuffer, CmdMapSampleMemory, CmdRunChannels,
                                              CmdQueryBusy,        CmdOutputReady,    CmdMapStatus,
                                              CmdQueryBufferFrames};

int commandIndex(Command c) {
    // Both the group and the command word must match; anything not listed gets -1.
    for (int i = 0; i < kCommandCount; ++i)
        if (kAllCommands[i].group == c.group && kAllCommands[i].command == c.command)
            return i;
    return -1;
}

int commandIndexOf(const ControlRequest& block) {
    return commandIndex(Command{block.word(RequestOffset::group), block.word(RequestOffset::command)});
}

#ifdef _WIN32
BOOL kernelCloseHandle(HANDLE handle) { return ::CloseHandle(handle); }
// Windows does not tell whether the event was still set.
bool setEventFindingItSet(HANDLE event) {
    ::SetEvent(event);
    return false;
}
#else
BOOL kernelCloseHandle(HANDLE handle) { return Plv3CloseKernelHandle(handle); }
bool setEventFindingItSet(HANDLE event) {
    BOOL wasSet = FALSE;
    Plv3SetEventReporting(event, &wasSet);
    return wasSet != FALSE;
}
#endif

namespace {

// The status block's rate word, written whole as the card's kernel side writes it while the
// driver may be reading it.
void storeRate(GuardedBlock& status, int32_t rate) {
    // Byte offset 28 is the eighth and last 32-bit word of the 32-byte block that the status
    // request allocates; a relaxed store is enough because only the word itself must not tear.
    __atomic_store_n(reinterpret_cast<int32_t*>(static_cast<uint8_t*>(status.data) + 28), rate, __ATOMIC_RELAXED);
}

bool rateSupported(int32_t rate) {
    static const int32_t rates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
    return std::find(std::begin(rates), std::end(rates), rate) != std::end(rates);
}

// Zero and negative rates fall back to 48000, so the period divisions below never divide by zero.
int32_t rateOrDefault(int32_t rate) { return rate > 0 ? rate : 48000; }

}  // namespace

bool Board::inside(const void* address, uint64_t bytes) const {
    auto a = reinterpret_cast<uintptr_t>(address);
    auto base = reinterpret_cast<uintptr_t>(sampleMemory.data);
    // Each comparison runs only once the one before it holds, so the unsigned subtractions cannot
    // wrap: with a size of 1024, an address 1000 bytes in passes for 24 bytes and fails for 32.
    return sampleMemory.data && a >= base && a - base <= sampleMemory.size && sampleMemory.size - (a - base) >= bytes;
}

bool Cards::anyRunning() const {
    for (int i = 0; i < count; ++i)
        if (at[i].running())
            return true;
    return false;
}

bool Cards::othersRunning(int card) const {
    for (int i = 0; i < count; ++i)
        if (i != card && at[i].running())
            return true;
    return false;
}

// ---- the card's life ----

void Card::reset(uint32_t frames, int32_t rate) {
    // Released first, because the assignment below would drop the event handle and the status
    // block without closing or freeing them.
    release();
    s_ = CardState{};
    s_.identity[0] = kIdentityFirst;
    s_.identity[1] = kIdentitySecond;
    s_.bufferFrames = frames;
    s_.rate = rate;
    framesPlayed_.store(0, std::memory_order_release);
}

void Card::release() {
    if (s_.event)
        kernelCloseHandle(s_.event);
    s_.event = nullptr;
    guardedFree(s_.status);
}

bool Card::setRate(int32_t rate) {
    // Only a change that alters the period is reported: 256 frames going from 48000 to 44100 Hz
    // does, and setting the same rate again does not.
    const uint64_t before = periodNs();
    s_.rate = rate;
    if (s_.status.data)
        storeRate(s_.status, rate);
    return periodNs() != before;
}

bool Card::setBufferFrames(uint32_t frames) {
    const uint64_t before = periodNs();
    s_.bufferFrames = frames;
    // Halves already placed keep their placedFrames, so a larger size does not lengthen them.
    return periodNs() != before;
}

void Card::forgetHalves() {
    // The run masks stay as they are; completeHalf skips null bindings, so running channels
    // produce nothing until halves are bound again.
    std::memset(s_.bindings, 0, sizeof s_.bindings);
    std::memset(s_.placedFrames, 0, sizeof s_.placedFrames);
}

void Card::leaveBus() {
    if (s_.event)
        kernelCloseHandle(s_.event);
    s_.event = nullptr;
    s_.runMask[0] = s_.runMask[1] = 0;
}

uint64_t Card::periodNs() const {
    // 256 frames at 48000 Hz gives 256,000,000,000 / 48000 = 5,333,333 ns, truncated.
    return uint64_t(s_.bufferFrames) * 1000000000ull / uint64_t(rateOrDefault(s_.rate));
}

int64_t Card::periodTicks(int64_t frequency) const {
    return int64_t(s_.bufferFrames) * frequency / rateOrDefault(s_.rate);
}

int32_t Card::generatorSample(int card, int channel, uint64_t frame) {
    // The top byte is 1 + card * 4 + channel and the low 24 bits are the frame, wrapping every
    // 2^24 frames: card 1, channel 2, frame 5 gives 0x07000005.
    return static_cast<int32_t>((uint32_t(card * kChannels + channel + 1) << 24) | uint32_t(frame & 0xFFFFFF));
}

// ---- the halves ----

void Card::completeHalf(int self, const Board& board) {
    if (!running())
        return;
    const int half = s_.half;
    const size_t frames = s_.bufferFrames;
    for (int ch = 0; ch < kChannels; ++ch) {
        auto* in = static_cast<int32_t*>(s_.bindings[1][ch][half]);
        if (!(s_.runMask[1] & (1u << ch)) || !in)
            continue;
        // A size that grew under the stream stops at the end of the half placed.
        const size_t recorded = std::min<size_t>(frames, s_.placedFrames[1][ch][half]);
        const auto* loop = static_cast<const int32_t*>(s_.bindings[0][ch][half]);
        // Loopback copies no further than the output half was placed for and records zeros for the
        // rest of the input half.
        const size_t looped = loop ? std::min<size_t>(recorded, s_.placedFrames[0][ch][half]) : 0;
        for (size_t f = 0; f < recorded; ++f) {
            switch (board.input) {
            case InputSource::Generator:
                // Counted from the frames played before this half, so the generator's frame
                // numbers run on unbroken across halves.
                in[f] = generatorSample(self, ch, s_.framesPlayed + f);
                break;
            case InputSource::Loopback:
                in[f] = f < looped ? loop[f] : 0;
                break;
            case InputSource::Silence:
                in[f] = 0;
                break;
            }
        }
    }
    for (int ch = 0; ch < kChannels; ++ch) {
        const auto* out = static_cast<const int32_t*>(s_.bindings[0][ch][half]);
        if (!(s_.runMask[0] & (1u << ch)) || !out)
            continue;
        // Past the end of the half placed the output plays silence.
        const size_t played = std::min<size_t>(frames, s_.placedFrames[0][ch][half]);
        std::vector<int32_t>& cap = s_.capture[ch];
        const size_t room = board.captureLimit > cap.size() ? board.captureLimit - cap.size() : 0;
        cap.insert(cap.end(), out, out + std::min(room, played));
        if (room > played)
            cap.insert(cap.end(), std::min(room - played, frames - played), 0);
    }
    s_.half ^= 1;
    s_.framesPlayed += frames;
    // The plain count advances first; the atomic copy is published with release for
    // framesPlayed(), which reads it without the lock.
    framesPlayed_.store(s_.framesPlayed, std::memory_order_release);
}

// ---- the requests ----

BOOL Card::execute(int self, ControlRequest& block, Board& board, RequestEffect& effect) {
    CardState& c = s_;
    switch (commandIndexOf(block)) {
    case 0:  // identify
        block.putWord(RequestOffset::identityFirst, c.identity[0]);
        block.putWord(RequestOffset::identitySecond, c.identity[1]);
        return TRUE;
    case 1: {  // notify event: the kernel side keeps a reference of its own
        // A zero handle skips the duplication and leaves own null, so the request clears the
        // registration once the old event is closed.
        auto handle = reinterpret_cast<HANDLE>(block.address(RequestOffset::eventHandle));
        HANDLE own = nullptr;
        if (handle && !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &own, 0, FALSE,
                                       DUPLICATE_SAME_ACCESS))
            return FALSE;
        // Closed only after the duplication succeeded, so a failing request keeps the old
        // registration.
        if (c.event)
            kernelCloseHandle(c.event);
        c.event = own;
        return TRUE;
    }
    case 2: {  // rate
        int32_t rate = static_cast<int32_t>(block.word(RequestOffset::rate));
        if (!rateSupported(rate))
            return FALSE;
        effect.periodChanged = setRate(rate);
        return TRUE;
    }
    case 3: {  // channel buffer
        uint32_t direction = block.word(RequestOffset::direction);
        uint32_t channel = block.word(RequestOffset::channel);
        uint32_t half = block.word(RequestOffset::half);
        auto* address = reinterpret_cast<void*>(block.address(RequestOffset::bufferAddress));
        // Direction and half must be 0 or 1, the channel below kChannels and the bind word exactly
        // 1; anything else is refused before any state changes.
        if (direction > 1 || channel >= kChannels || half > 1 || block.word(RequestOffset::bufferBind) != 1)
            return FALSE;
        // In 64 bits: a 32-bit size_t would wrap a buffer of 2^30 frames or more to a few
        // bytes, and the card would then run its whole buffer past the block.
        if (address && !board.inside(address, uint64_t(c.bufferFrames) * 4)) {
            ++board.outOfBounds;
            return FALSE;
        }
        c.bindings[direction][channel][half] = address;
        // A null address unbinds the half; a bound half remembers the size at this moment, which
        // is the limit completeHalf keeps to.
        c.placedFrames[direction][channel][half] = address ? c.bufferFrames : 0;
        return TRUE;
    }
    case 4: {  // sample memory
        uint32_t size = block.word(RequestOffset::memorySize);
        auto* receiver = reinterpret_cast<void**>(block.address(RequestOffset::memoryReceiver));
        // Size zero always succeeds and frees the shared block; the caller learns through
        // memoryUnmapped that every card's halves are gone.
        if (size == 0) {
            effect.memoryUnmapped = true;
            guardedFree(board.sampleMemory);
            return TRUE;
        }
        // Refused when memory is already mapped, when no receiver was given or when the allocation
        // fails, so a second mapping needs an unmap first.
        if (board.sampleMemory.data || !receiver || !guardedAllocate(size, board.sampleMemory))
            return FALSE;
        std::memset(board.sampleMemory.data, 0, size);
        *receiver = board.sampleMemory.data;
        return TRUE;
    }
    case 5: {  // run channels
        uint32_t outMask = block.word(RequestOffset::outputMask) & 0xF;
        uint32_t inMask = block.word(RequestOffset::inputMask) & 0xF;
        if (block.word(RequestOffset::runFlag)) {
            const bool wasRunning = running();
            // A card starting from idle begins at half 0; adding channels to a card that already
            // runs keeps its current half.
            if (!wasRunning)
                c.half = 0;
            c.runMask[0] |= outMask;
            c.runMask[1] |= inMask;
            effect.started = !wasRunning && running();
        } else {
            c.runMask[0] &= ~outMask;
            c.runMask[1] &= ~inMask;
        }
        return TRUE;
    }
    case 6:  // busy
        block.putWord(RequestOffset::busy, c.busy);
        return TRUE;
    case 7:  // output ready
        ++c.outputReadyCount;
        c.lastOutputReadyHalf = static_cast<int32_t>(block.word(RequestOffset::readyHalf));
        return TRUE;
    case 8: {  // status block
        if (block.word(RequestOffset::mapFlag)) {
            if (!c.status.data) {
                if (!guardedAllocate(sizeof(int32_t) * 8, c.status))
                    return FALSE;
                std::memset(c.status.data, 0, c.status.size);
                storeRate(c.status, c.rate);
                // The first word comes from the board's counter, raised for each fresh mapping;
                // the second is the card's interface index.
                c.statusMapping[0] = ++board.mappingCookie;
                c.statusMapping[1] = static_cast<uint32_t>(self);
            }
            block.putAddress(RequestOffset::statusAddress, reinterpret_cast<uintptr_t>(c.status.data));
            block.putWord(RequestOffset::mappingFirst, c.statusMapping[0]);
            block.putWord(RequestOffset::mappingSecond, c.statusMapping[1]);
            return TRUE;
        }
        // An unmap must carry back the exact address and both words the map answered; anything
        // else is counted and refused, and the block stays mapped.
        if (!c.status.data || block.address(RequestOffset::statusAddress) != uintptr_t(c.status.data) ||
            block.word(RequestOffset::mappingFirst) != c.statusMapping[0] ||
            block.word(RequestOffset::mappingSecond) != c.statusMapping[1]) {
            ++board.badUnmaps;
            return FALSE;
        }
        guardedFree(c.status);
        // The block is gone: answer no address, so nobody keeps reading it.
        block.putAddress(RequestOffset::statusAddress, 0);
        block.putWord(RequestOffset::mappingFirst, 0);
        block.putWord(RequestOffset::mappingSecond, 0);
        return TRUE;
    }
    case 9:  // buffer frames
        block.putWord(RequestOffset::bufferFrames, c.bufferFrames);
        return TRUE;
    default:
        // Reached for every command that commandIndex does not find, where it returns -1.
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

}  // namespace sim
