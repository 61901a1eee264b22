// The device namespace, as the driver reaches the cards through it: the card class's device
// lists (SetupDi*), the handles opened on the cards' paths, the device calls on those handles
// with the faults a test asks for, the log and counts of every request, and the cards'
// leaving the bus. A call that reaches a card is carried out by the card (card.h); what it
// did beyond the card's registers goes back to the simulator as a RequestEffect.
//
// Everything here is kept under the simulator's lock.
#pragma once

#include <win32.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "card.h"

namespace sim {

enum class Fault : uint8_t {
    None,
    CallFails,   // the device call returns failure and leaves the block alone
    Unchanged,   // the device call succeeds but writes nothing back
    Removed,     // the device call fails as it does for a card that has left the bus
};

struct LogEntry {
    int card;                // interface index of the card the block reached
    ControlRequest request;  // as the driver sent it
    ControlRequest answer;   // as it went back
    BOOL result;
};

// A device call that a card carried out, for the simulator to follow up.
struct CallOutcome {
    int card = -1;
    bool carriedOut = false;  // the card carried the request out and answered it
    ControlRequest request;   // as the driver sent it
    RequestEffect effect;
};

class Devices {
public:
    // Every handle and list forgotten, no fault, the cards on the bus; the log emptied and
    // the counts at 0. The log's limit stays.
    void reset();

    // Faults, per card (interface index) and per command.
    void setFault(int card, Command command, Fault fault);
    void setFaultAll(Command command, Fault fault);
    void clearFaults();  // and the device lists' failure
    void setOpenFails(int card, bool fails) { openFails_[card] = fails; }
    void setDetailFails(int card, bool fails) { detailFails_[card] = fails; }
    void setClassDevsFails(bool fails) { classDevsFail_ = fails; }

    // The cards left the bus: every call through a handle still open fails as for a removed
    // device, no card is listed or opened. Once the last handle closes, the kernel side lets
    // go of what it mapped.
    void leaveBus() { gone_ = true; }

    // The device calls.
    HDEVINFO getClassDevs(const GUID* classGuid, DWORD flags);
    BOOL enumInterfaces(HDEVINFO set, const GUID* classGuid, DWORD index, PSP_DEVICE_INTERFACE_DATA data,
                        const Cards& cards) const;
    BOOL interfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                         DWORD detailSize, PDWORD requiredSize) const;
    BOOL destroyInfoList(HDEVINFO set);
    HANDLE createFile(LPCSTR path, DWORD access, Cards& cards);
    BOOL deviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                         LPDWORD returned, Cards& cards, CallOutcome& outcome);
    // TRUE for a card handle closed; -1 when the handle is not one of ours.
    int closeCardHandle(HANDLE handle, Cards& cards);

    // Observation.
    const std::vector<LogEntry>& log() const { return log_; }
    void clearLog() { log_.clear(); }
    void setLogLimit(size_t entries);  // kept across reset(); 0 keeps no log and frees it
    uint64_t commandCount(Command c) const;
    uint64_t totalRequests() const { return totalRequests_; }
    int openHandles() const { return static_cast<int>(handles_.size()); }
    int liveDeviceInfoSets() const { return liveSets_; }

private:
    int cardOf(HANDLE handle) const;

    std::vector<void*> handles_;  // live card handles (each points to an int card index)
    int liveSets_ = 0;
    bool classDevsFail_ = false;
    bool openFails_[kMaxSimCards] = {};
    bool detailFails_[kMaxSimCards] = {};
    Fault faults_[kMaxSimCards][kCommandCount] = {};
    bool gone_ = false;
    std::vector<LogEntry> log_;
    size_t logLimit_ = 1 << 16;
    uint64_t counts_[kCommandCount] = {};
    uint64_t totalRequests_ = 0;
};

}  // namespace sim
