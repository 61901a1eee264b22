/*
 * Finds the cards through the device-interface class, opens and identifies each one into a fixed
 * table of eight handles, and sends them fixed-size control blocks. openOnce runs classifyOs and
 * then enumerate. classifyOs sets osClass, which slotFor uses to order the table, and enumerate
 * uses the selected slot as its fill cursor. Each request operation builds one ControlRequest,
 * sends it through a named slot or the selected one, and reads the answer back from the same
 * block. sendTo passes each result to noteAnswer, which counts streaming failures per slot and
 * records the first card in trouble, while send sets g_cardsRemoved on the errors of a gone
 * device.
 */
#include "card_set.h"

#include <cstdlib>

const GUID kCardInterfaceClass = {0x5B1E7C42, 0x93AD, 0x4F60, {0x8E, 0x27, 0xD4, 0x1C, 0x0A, 0x9B, 0x3F, 0x58}};

// The record sizes each Windows accepts from a process of this bitness; a wrong one makes
// the interface enumeration fail on a real system.
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == (sizeof(void*) == 8 ? 32 : 28), "interface record size");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == (sizeof(void*) == 8 ? 8 : 5), "detail record size");
static_assert(sizeof(OSVERSIONINFOEXA) == 156 && sizeof(OSVERSIONINFOA) == 148, "version record sizes");

namespace {

// Values osClass takes; 0 stands for any other system, server products included, and only
// kOsWin2000 and above changes the slot order in slotFor.
constexpr int32_t kOsWin98 = 100;
constexpr int32_t kOsWinMe = 101;
constexpr int32_t kOsWin2000 = 102;
constexpr int32_t kOsWinXp = 103;

// Server product types as the ProductOptions registry value spells them, compared without regard
// to case; used only when the extended version record could not be read.
bool isServerProductType(const char* text) {
    return lstrcmpiA(text, "WINNT") == 0 || lstrcmpiA(text, "LANMANNT") == 0 || lstrcmpiA(text, "SERVERNT") == 0;
}

}  // namespace

// ---- selection and the set ----

int32_t CardSet::slotFor(int32_t logicalCard) const {
    // Out of range, either way, means the first logical card: never a slot outside the table.
    if (logicalCard < 0 || logicalCard >= cardCount)
        logicalCard = 0;
    // From kOsWin2000 up the table is read backwards: with cardCount 3, logical card 0 is slot 2
    // and logical card 2 is slot 0. On other systems logical and slot numbers match.
    return osClass >= kOsWin2000 ? cardCount - 1 - logicalCard : logicalCard;
}

// A relaxed store: the selection orders nothing else, and operations that name their slot never
// read it.
void CardSet::select(int32_t logicalCard) { selected.store(slotFor(logicalCard), std::memory_order_relaxed); }

void CardSet::closeAll() {
    for (int32_t i = 0; i < cardCount; ++i) {
        // Going through select maps each logical card to its slot, so every slot below cardCount
        // is visited once, whichever order slotFor gives.
        select(i);
        HANDLE& slot = handles[selected.load(std::memory_order_relaxed)];
        if (slot) {
            CloseHandle(slot);
            slot = nullptr;
        }
    }
}

int32_t CardSet::enumerate(const GUID& interfaceClass, uint32_t firstWord, uint32_t secondWord) {
    // The selected slot is the fill cursor: each identified card takes the next slot, and identify
    // below reaches the new handle through the selection.
    selected.store(0, std::memory_order_relaxed);
    cardCount = 0;
    HDEVINFO devices = SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (devices == INVALID_HANDLE_VALUE)
        return cardCount;

    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
    for (DWORD index = 0;; ++index) {
        if (!SetupDiEnumDeviceInterfaces(devices, nullptr, &interfaceClass, index, &interfaceData))
            break;
        DWORD required = 0;
        // This first call only asks for the size; its result is not checked, and only required is
        // used.
        SetupDiGetDeviceInterfaceDetailA(devices, &interfaceData, nullptr, 0, &required, nullptr);
        // The allocation is never smaller than the fixed record, so cbSize and DevicePath lie
        // inside it even if required comes back 0.
        DWORD size = required > sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) ? required
                                                                           : DWORD(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
        auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::calloc(1, size));
        if (!detail)
            break;  // like a failed detail query: the cards found so far stay
        // cbSize is the fixed record size asserted above (8 or 5 bytes), not the allocated size,
        // which the call takes from size.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(devices, &interfaceData, detail, size, nullptr, nullptr)) {
            std::free(detail);
            break;
        }
        // Opened shared for reading and writing; a device that refuses to open is skipped and the
        // next interface is tried.
        HANDLE card = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        std::free(detail);
        if (card == INVALID_HANDLE_VALUE)
            continue;
        if (cardCount == kMaxCards) {
            // The table is full and the channel masks give four bits to eight cards only:
            // a further card is left alone.
            CloseHandle(card);
            continue;
        }
        // The handle goes into the cursor slot before identify, which sends through the selected
        // slot. Only a card that answers with both identity words advances the cursor and the
        // count; otherwise the slot is cleared and the next card reuses it.
        int32_t slot = selected.load(std::memory_order_relaxed);
        handles[slot] = card;
        if (identify(firstWord, secondWord) == 1) {
            selected.store(slot + 1, std::memory_order_relaxed);
            ++cardCount;
        } else {
            CloseHandle(card);
            handles[slot] = nullptr;
        }
    }
    SetupDiDestroyDeviceInfoList(devices);
    return cardCount;
}

// Cards already open: the table stays as it is and nothing is enumerated again.
int32_t CardSet::openOnce() {
    if (cardCount != 0)
        return cardCount;
    // osClass is set before any logical card is mapped to a slot.
    classifyOs();
    cardCount = enumerate(kCardInterfaceClass, kIdentityFirst, kIdentitySecond);
    return cardCount;
}

void CardSet::classifyOs() {
    osClass = 0;
    OSVERSIONINFOEXA info{};
    info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
    // The extended record is tried first. A system that refuses it is asked again with the basic
    // size, and then the product type comes from the registry instead of wProductType.
    bool extended = GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info)) != FALSE;
    if (!extended) {
        info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
        if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info)))
            return;
    }
    const DWORD major = info.dwMajorVersion, minor = info.dwMinorVersion;
    // On the 9x platform only major 4 with minor 10 or 90 is classified; any other version stays
    // 0.
    if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        if (major == 4 && minor == 10)
            osClass = kOsWin98;
        else if (major == 4 && minor == 90)
            osClass = kOsWinMe;
        return;
    }
    if (info.dwPlatformId != VER_PLATFORM_WIN32_NT || major <= 4)
        return;
    // 5.0 becomes kOsWin2000 on either path, until a server product type below clears it.
    if (major == 5 && minor == 0)
        osClass = kOsWin2000;
    // With the extended record, 5.1 on a workstation becomes kOsWinXp, and any server product
    // reads 0 whatever its version.
    if (extended) {
        if (info.wProductType == VER_NT_WORKSTATION && major == 5 && minor == 1)
            osClass = kOsWinXp;
        else if (info.wProductType == VER_NT_SERVER)
            osClass = 0;
        return;
    }
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS)
        return;
    char productType[81] = {};  // one byte past what is read keeps the text terminated
    DWORD size = 80;
    LONG result = RegQueryValueExA(key, "ProductType", nullptr, nullptr, reinterpret_cast<BYTE*>(productType), &size);
    RegCloseKey(key);
    if (result == ERROR_SUCCESS && isServerProductType(productType))
        osClass = 0;
}

// ---- requests ----

HANDLE CardSet::handleAt(int32_t slot) const {
    // A slot outside the table gives a null handle rather than a read past the array.
    if (slot == kSelectedSlot)
        slot = selected.load(std::memory_order_relaxed);
    return slot >= 0 && slot < kMaxCards ? handles[slot] : nullptr;
}

std::atomic<int32_t> g_cardsRemoved{0};
std::atomic<int32_t> g_cardTrouble{0};
std::atomic<uint32_t> g_cardTroubleCommand{0};
std::atomic<uint32_t> g_cardTroubleError{0};
std::atomic<int32_t> g_cardFailures[kMaxCards];

namespace {
// What a request through a handle to a device that is gone fails with: not connected, removed,
// no such device (433, not named in every toolchain's headers), or a handle that is gone.
bool deviceGone(DWORD error) {
    return error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_DEVICE_REMOVED || error == 433 ||
           error == ERROR_INVALID_HANDLE;
}
}  // namespace

// Input and output share request.bytes, so after the call the block holds the card's answer in
// place of the request. GetLastError is read at once, before another call can change it.
BOOL CardSet::send(HANDLE card, ControlRequest& request) {
    DWORD returned = 0;
    const BOOL sent = DeviceIoControl(card, kControlCode, request.bytes, sizeof request.bytes, request.bytes,
                                      sizeof request.bytes, &returned, nullptr);
    if (!sent && deviceGone(GetLastError()))
        g_cardsRemoved.store(1, std::memory_order_relaxed);
    return sent;
}

BOOL CardSet::sendTo(int32_t slot, ControlRequest& request) {
    if (slot == kSelectedSlot)
        slot = selected.load(std::memory_order_relaxed);
    const HANDLE card = slot >= 0 && slot < kMaxCards ? handles[slot] : nullptr;
    // The command is read before sending, because the card's answer overwrites the words of the
    // block.
    const Command command{request.word(RequestOffset::group), request.word(RequestOffset::command)};
    const BOOL sent = send(card, request);
    // A slot outside the table has no failure counter, so its result goes uncounted.
    if (slot >= 0 && slot < kMaxCards)
        noteAnswer(slot, command, sent ? 0 : GetLastError());
    return sent;
}

// The requests a streaming card is asked all along, and answers whatever else it refuses (a
// rate it cannot take is no trouble): output ready from the host's callbacks, and the buffer
// size the watch asks once a second. One that fails can be a moment's refusal (the kernel side
// busy); three in a row, with nothing that went through between them, are a card that no
// longer does its work: three host periods, or three seconds at the most.
void CardSet::noteAnswer(int32_t slot, Command command, DWORD error) {
    const bool streamingRequest = (command.group == CmdOutputReady.group && command.command == CmdOutputReady.command) ||
                                  (command.group == CmdQueryBufferFrames.group &&
                                   command.command == CmdQueryBufferFrames.command);
    if (!streamingRequest)
        return;
    // A success, or a gone device (reported through g_cardsRemoved instead), ends the run of
    // failures.
    if (error == 0 || deviceGone(error)) {
        g_cardFailures[slot].store(0, std::memory_order_relaxed);
        return;
    }
    // fetch_add returns the count before this failure: with kFailuresForTrouble at 3, the first
    // and second failures return here and the third marks the card.
    if (g_cardFailures[slot].fetch_add(1, std::memory_order_relaxed) + 1 < kFailuresForTrouble)
        return;
    int32_t none = 0;
    // Only the first card to reach the limit is recorded; a later one leaves that card's slot,
    // command and error in place.
    if (g_cardTrouble.compare_exchange_strong(none, slot + 1)) {
        // Group in the upper bits and command in the low eight: group 2 with command 5 gives
        // 0x205, which getErrorMessage prints back as 2.5.
        g_cardTroubleCommand.store(command.group << 8 | command.command, std::memory_order_relaxed);
        g_cardTroubleError.store(error, std::memory_order_relaxed);
    }
}

int32_t CardSet::identifyThrough(HANDLE card, uint32_t firstWord, uint32_t secondWord) {
    ControlRequest r = ControlRequest::make(CmdIdentify);
    // Both identity words go out as 255 and the card writes its own over them. The result is 1
    // only if both then match, and 0 on a mismatch or a failed send.
    r.putWord(RequestOffset::identityFirst, 255);
    r.putWord(RequestOffset::identitySecond, 255);
    if (!send(card, r))
        return 0;
    return r.word(RequestOffset::identityFirst) == firstWord && r.word(RequestOffset::identitySecond) == secondWord;
}

int32_t CardSet::identify(uint32_t firstWord, uint32_t secondWord, int32_t slot) {
    return identifyThrough(handleAt(slot), firstWord, secondWord);
}

BOOL CardSet::setNotifyEvent(HANDLE event, int32_t slot) {
    ControlRequest r = ControlRequest::make(CmdSetNotifyEvent);
    r.putAddress(RequestOffset::eventHandle, reinterpret_cast<uintptr_t>(event));
    return sendTo(slot, r);
}

BOOL CardSet::setRate(int32_t rateHz, int32_t slot) {
    ControlRequest r = ControlRequest::make(CmdSetRate);
    r.putWord(RequestOffset::rate, static_cast<uint32_t>(rateHz));
    return sendTo(slot, r);
}

BOOL CardSet::setChannelBuffer(int32_t direction, int32_t channel, int32_t half, void* address, int32_t slot) {
    ControlRequest r = ControlRequest::make(CmdSetChannelBuffer);
    r.putWord(RequestOffset::direction, static_cast<uint32_t>(direction));
    r.putWord(RequestOffset::channel, static_cast<uint32_t>(channel));
    r.putWord(RequestOffset::half, static_cast<uint32_t>(half));
    r.putAddress(RequestOffset::bufferAddress, reinterpret_cast<uintptr_t>(address));
    r.putWord(RequestOffset::bufferBind, 1);
    return sendTo(slot, r);
}

BOOL CardSet::mapSampleMemory(void** receiver, uint32_t sizeBytes, int32_t slot) {
    ControlRequest r = ControlRequest::make(CmdMapSampleMemory);
    r.putWord(RequestOffset::memorySize, sizeBytes);
    r.putAddress(RequestOffset::memoryReceiver, reinterpret_cast<uintptr_t>(receiver));
    return sendTo(slot, r);
}

BOOL CardSet::runChannels(uint32_t outputMask, uint32_t inputMask, int32_t run, int32_t slot) {
    ControlRequest r = ControlRequest::make(CmdRunChannels);
    r.putWord(RequestOffset::runFlag, static_cast<uint32_t>(run));
    r.putWord(RequestOffset::outputMask, outputMask);
    r.putWord(RequestOffset::inputMask, inputMask);
    return sendTo(slot, r);
}

uint32_t CardSet::queryBusy(int32_t slot) {
    ControlRequest r = ControlRequest::make(CmdQueryBusy);
    // The send's result is not checked: the busy word is read from the block whatever came back.
    sendTo(slot, r);
    return r.word(RequestOffset::busy);
}

BOOL CardSet::signalOutputReady(int32_t half, int32_t flag, int32_t slot) {
    ControlRequest r = ControlRequest::make(CmdOutputReady);
    r.putWord(RequestOffset::readyHalf, static_cast<uint32_t>(half));
    r.putWord(RequestOffset::readyFlag, static_cast<uint32_t>(flag));
    return sendTo(slot, r);
}

void CardSet::mapStatus(int32_t map, uint32_t mapping[2], SharedStatus** status, int32_t slot) {
    ControlRequest r = ControlRequest::make(CmdMapStatus);
    r.putWord(RequestOffset::mapFlag, static_cast<uint32_t>(map));
    // Both directions: the current status address and mapping words go to the card, and the values
    // it writes back replace them in the caller's variables.
    r.putAddress(RequestOffset::statusAddress, reinterpret_cast<uintptr_t>(*status));
    r.putWord(RequestOffset::mappingFirst, mapping[0]);
    r.putWord(RequestOffset::mappingSecond, mapping[1]);
    sendTo(slot, r);
    mapping[0] = r.word(RequestOffset::mappingFirst);
    mapping[1] = r.word(RequestOffset::mappingSecond);
    *status = reinterpret_cast<SharedStatus*>(r.address(RequestOffset::statusAddress));
}

uint32_t CardSet::queryBufferFrames(int32_t slot) {
    ControlRequest r = ControlRequest::make(CmdQueryBufferFrames);
    sendTo(slot, r);
    return r.word(RequestOffset::bufferFrames);
}
