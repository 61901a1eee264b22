/*
 * Points a loaded module's imported device, handle and counter calls at the simulator's functions
 * by rewriting its import address table in place. The module's headers are checked, each import
 * descriptor's name table is walked beside its address table, and every by-name import found in
 * the replacement table has its slot overwritten. Imports not in the table are left as the loader
 * filled them.
 */
#include "interposer.h"

#include <cstring>

#include "simulator.h"

namespace sim {

namespace {

struct Replacement {
    const char* name;
    void* function;
};

const Replacement kReplacements[] = {
    {"SetupDiGetClassDevsA", reinterpret_cast<void*>(&SimSetupDiGetClassDevsA)},
    {"SetupDiEnumDeviceInterfaces", reinterpret_cast<void*>(&SimSetupDiEnumDeviceInterfaces)},
    {"SetupDiGetDeviceInterfaceDetailA", reinterpret_cast<void*>(&SimSetupDiGetDeviceInterfaceDetailA)},
    {"SetupDiDestroyDeviceInfoList", reinterpret_cast<void*>(&SimSetupDiDestroyDeviceInfoList)},
    {"CreateFileA", reinterpret_cast<void*>(&SimCreateFileA)},
    {"DeviceIoControl", reinterpret_cast<void*>(&SimDeviceIoControl)},
    {"CloseHandle", reinterpret_cast<void*>(&SimCloseHandle)},
    // The counter the driver keeps in step with the cards by: a test may hold it in hand.
    {"QueryPerformanceCounter", reinterpret_cast<void*>(&SimQueryPerformanceCounter)},
};

// Adding a replacement without raising kInterposedImports, or the reverse, stops the build.
static_assert(sizeof kReplacements / sizeof kReplacements[0] == kInterposedImports, "every import is counted");

// A linear search by exact, case-sensitive name; nullptr means the slot is left alone.
void* replacementFor(const char* name) {
    for (const Replacement& r : kReplacements)
        if (std::strcmp(r.name, name) == 0)
            return r.function;
    return nullptr;
}

// The slot's page is made writable only for the one pointer store, then its old protection is put
// back; a failed unprotect leaves the slot unchanged and answers false.
bool writeSlot(void** slot, void* value) {
    DWORD old;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old))
        return false;
    *slot = value;
    VirtualProtect(slot, sizeof *slot, old, &old);
    return true;
}

}  // namespace

// Answers -1 for a null module or a bad DOS or NT signature, 0 when there is no import directory,
// else one per slot rewritten, so a name imported through two descriptors counts twice.
int interposeDeviceCalls(HMODULE module) {
    auto* base = reinterpret_cast<BYTE*>(module);
    if (!base)
        return -1;
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE)
        return -1;
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE)
        return -1;
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0)
        return 0;
    int patched = 0;
    for (auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); desc->Name; ++desc) {
        // The name table stays as linked; the address table is what the loader filled.
        DWORD namesRva = desc->OriginalFirstThunk ? desc->OriginalFirstThunk : desc->FirstThunk;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + namesRva);
        auto* slots = reinterpret_cast<void**>(base + desc->FirstThunk);
        // Both tables end at a zero entry and are stepped together, so names[i] describes
        // slots[i].
        for (; names->u1.AddressOfData; ++names, ++slots) {
            // Imports by ordinal carry no name to match.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            void* replacement = replacementFor(reinterpret_cast<const char*>(byName->Name));
            if (replacement && writeSlot(slots, replacement))
                ++patched;
        }
    }
    return patched;
}

}  // namespace sim
