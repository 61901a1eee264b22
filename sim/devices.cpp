/*
 * Carries out the device namespace the driver sees. A device list is a heap DeviceInfoSet stamped
 * with a magic value. Enumeration puts each card's interface index plus one in the interface
 * data's Reserved field, the detail call turns that into the path prefix followed by the card
 * number, and createFile parses the number back out and hands out a heap int naming the card.
 * deviceIoControl finds that card by handle and applies any fault set for its card and command.
 * Otherwise the card executes the block, and every request that passed the parameter checks is
 * counted and logged.
 */
#include "devices.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace sim {

namespace {

const GUID kCardClass = {0x5B1E7C42, 0x93AD, 0x4F60, {0x8E, 0x27, 0xD4, 0x1C, 0x0A, 0x9B, 0x3F, 0x58}};
const char kPathPrefix[] = "\\\\?\\pci#plv3sim#card";

// magic lets infoSet tell a live list of ours from any other handle; cardClass records whether the
// list was asked for with the card class, since lists of any other class enumerate nothing.
struct DeviceInfoSet {
    uint32_t magic;
    bool cardClass;
};
constexpr uint32_t kSetMagic = 0x53455431;

// Null and INVALID_HANDLE_VALUE are turned away before the magic is read.
DeviceInfoSet* infoSet(HDEVINFO set) {
    auto* s = static_cast<DeviceInfoSet*>(set);
    return s && set != INVALID_HANDLE_VALUE && s->magic == kSetMagic ? s : nullptr;
}

}  // namespace

// Each handle is a heap int, so it is deleted before the vector is cleared; logLimit_ is left as
// it is.
void Devices::reset() {
    for (void* h : handles_)
        delete static_cast<int*>(h);
    handles_.clear();
    liveSets_ = 0;
    classDevsFail_ = false;
    std::fill(std::begin(openFails_), std::end(openFails_), false);
    std::fill(std::begin(detailFails_), std::end(detailFails_), false);
    for (auto& card : faults_)
        std::fill(std::begin(card), std::end(card), Fault::None);
    gone_ = false;
    log_.clear();
    // Reserving the limit up front keeps deviceIoControl's appends, which stop at the limit, from
    // reallocating the log.
    log_.reserve(logLimit_);
    std::fill(std::begin(counts_), std::end(counts_), 0);
    totalRequests_ = 0;
}

// ---- faults ----

void Devices::setFault(int card, Command command, Fault fault) { faults_[card][commandIndex(command)] = fault; }

void Devices::setFaultAll(Command command, Fault fault) {
    for (auto& card : faults_)
        card[commandIndex(command)] = fault;
}

void Devices::clearFaults() {
    for (auto& card : faults_)
        std::fill(std::begin(card), std::end(card), Fault::None);
    classDevsFail_ = false;
}

// ---- observation ----

void Devices::setLogLimit(size_t entries) {
    logLimit_ = entries;
    // Entries past the new limit are dropped; with a limit of 0 the log is emptied and
    // shrink_to_fit may release its storage.
    if (log_.size() > entries)
        log_.erase(log_.begin() + static_cast<std::ptrdiff_t>(entries), log_.end());
    log_.shrink_to_fit();
}

uint64_t Devices::commandCount(Command c) const { return counts_[commandIndex(c)]; }

// ---- the device lists ----

HDEVINFO Devices::getClassDevs(const GUID* classGuid, DWORD flags) {
    // Only the injected failure, a null GUID or flags without DIGCF_DEVICEINTERFACE fail; any
    // other class GUID still gets a live set, one that lists nothing. liveSets_ counts the sets
    // not yet destroyed.
    if (classDevsFail_ || !classGuid || !(flags & DIGCF_DEVICEINTERFACE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    ++liveSets_;
    return new DeviceInfoSet{kSetMagic, std::memcmp(classGuid, &kCardClass, sizeof(GUID)) == 0};
}

BOOL Devices::enumInterfaces(HDEVINFO set, const GUID* classGuid, DWORD index, PSP_DEVICE_INTERFACE_DATA data,
                             const Cards& cards) const {
    const DeviceInfoSet* s = infoSet(set);
    if (!s || !classGuid) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The handle and data checks come first, so only a well-formed call learns the list has ended:
    // with cards.count 2, indexes 0 and 1 succeed and index 2 answers ERROR_NO_MORE_ITEMS, as it
    // does for every index once the cards left the bus.
    if (!s->cardClass || gone_ || index >= DWORD(cards.count)) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->InterfaceClassGuid = kCardClass;
    data->Flags = 1;  // active
    // Index plus one, so a Reserved of 0 marks data that never came from enumeration, which
    // interfaceDetail rejects along with anything above kMaxSimCards.
    data->Reserved = index + 1;
    return TRUE;
}

BOOL Devices::interfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                              DWORD detailSize, PDWORD requiredSize) const {
    if (!infoSet(set) || !data || data->Reserved == 0 || data->Reserved > DWORD(kMaxSimCards)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int card = static_cast<int>(data->Reserved - 1);
    char path[64];
    std::snprintf(path, sizeof path, "%s%d", kPathPrefix, card);
    // The path's offset in the detail struct plus the path and its terminator: card 3's path is 21
    // characters, so 22 bytes past DevicePath's offset.
    const DWORD needed = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + std::strlen(path) + 1);
    // Written before any buffer check, so a first call with no detail buffer learns the size to
    // allocate for the second.
    if (requiredSize)
        *requiredSize = needed;
    if (!detail) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(0x6F8);  // ERROR_INVALID_USER_BUFFER
        return FALSE;
    }
    // The injected detail failure is reached only after cbSize and the buffer size pass.
    if (detailSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (detailFails_[card]) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path, std::strlen(path) + 1);
    return TRUE;
}

BOOL Devices::destroyInfoList(HDEVINFO set) {
    DeviceInfoSet* s = infoSet(set);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    s->magic = 0;
    delete s;
    // Counts a set back down only when infoSet accepted it.
    --liveSets_;
    return TRUE;
}

// ---- the handles ----

HANDLE Devices::createFile(LPCSTR path, DWORD access, Cards& cards) {
    // The prefix's length without its terminator.
    const size_t prefix = sizeof kPathPrefix - 1;
    if (!path || std::strncmp(path, kPathPrefix, prefix) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    char* end = nullptr;
    long card = std::strtol(path + prefix, &end, 10);
    // No digits, anything after the number, a negative number or one not below cards.count all
    // answer file not found, as does any path once the cards left the bus; strtol also takes
    // leading zeros, so a trailing "01" opens card 1.
    if (end == path + prefix || *end != '\0' || card < 0 || card >= cards.count || gone_) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The path is checked before the access: a valid path opened with only one of read and write
    // is denied, not missing.
    if (openFails_[card] || (access & (GENERIC_READ | GENERIC_WRITE)) != (GENERIC_READ | GENERIC_WRITE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // The int's address is the handle, and handles_ is the only record of which addresses are
    // ours.
    auto* handle = new int(static_cast<int>(card));
    handles_.push_back(handle);
    ++cards.at[card].state().openHandles;
    return handle;
}

int Devices::cardOf(HANDLE handle) const {
    auto it = std::find(handles_.begin(), handles_.end(), handle);
    return it == handles_.end() ? -1 : *static_cast<int*>(*it);
}

// -1 for a handle that is not one of ours, so the caller can pass it on.
int Devices::closeCardHandle(HANDLE handle, Cards& cards) {
    auto it = std::find(handles_.begin(), handles_.end(), handle);
    if (it == handles_.end())
        return -1;
    int card = *static_cast<int*>(*it);
    --cards.at[card].state().openHandles;
    delete static_cast<int*>(*it);
    handles_.erase(it);
    // Cards that left the bus can no longer be asked to unmap: the kernel side lets go of what
    // it mapped once the last handle to them is closed.
    if (gone_ && handles_.empty()) {
        for (Card& c : cards.at)
            guardedFree(c.state().status);
        guardedFree(cards.board.sampleMemory);
    }
    return TRUE;
}

// ---- the device calls ----

BOOL Devices::deviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                              LPDWORD returned, Cards& cards, CallOutcome& outcome) {
    const int card = cardOf(device);
    if (card < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (code != kControlCode || !in || !out || inSize != sizeof(ControlRequest) ||
        outSize != sizeof(ControlRequest)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ControlRequest block;
    std::memcpy(&block, in, sizeof block);
    // The block as sent, kept before execute rewrites the block, for the log and the outcome.
    const ControlRequest request = block;
    // A block that names no known command gets no fault and no per-command count, but it is still
    // logged and counted in totalRequests_.
    const int index = commandIndexOf(block);
    BOOL result;
    const Fault fault = index >= 0 ? faults_[card][index] : Fault::None;
    // Leaving the bus outranks every per-command fault.
    if (gone_ || fault == Fault::Removed) {
        // What a handle to a device that left the bus answers.
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        result = FALSE;
    } else if (fault == Fault::CallFails) {
        SetLastError(0x1F);  // ERROR_GEN_FAILURE
        result = FALSE;
    } else if (fault == Fault::Unchanged) {
        result = TRUE;
    } else {
        result = cards.at[card].execute(card, block, cards.board, outcome.effect);
        // The sample memory the driver unmapped held every card's halves.
        if (outcome.effect.memoryUnmapped)
            for (Card& c : cards.at)
                c.forgetHalves();
    }
    // A failure or an Unchanged fault leaves out untouched and carriedOut false, so nothing is
    // followed up for it.
    if (result && fault == Fault::None) {
        std::memcpy(out, &block, sizeof block);
        if (returned)
            *returned = sizeof block;
        outcome.carriedOut = true;
    }
    outcome.card = card;
    outcome.request = request;
    ++totalRequests_;
    if (index >= 0)
        ++counts_[index];
    // Requests past the limit go unlogged but are still counted.
    if (log_.size() < logLimit_)
        log_.push_back(LogEntry{card, request, block, result});
    return result;
}

}  // namespace sim
