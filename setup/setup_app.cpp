#include "setup_app.h"

#include "uninstall_target.h"

#include <shellapi.h>

#include <new>

namespace {

// Looked up rather than imported: on a system whose kernel32 lacks
// IsWow64Process an import would stop the launcher from loading at all.
setup::Wow64Query lookUpWow64Query()
{
    HMODULE kernel32 = GetModuleHandleW(L"kernel32");
    if (kernel32 == nullptr)
        return nullptr;
    FARPROC query = GetProcAddress(kernel32, "IsWow64Process");
    return reinterpret_cast<setup::Wow64Query>(reinterpret_cast<void*>(query));
}

}  // namespace

// Order matters: the query is looked up before the application object exists.
setup::Wow64Query g_isWow64Process = lookUpWow64Query();
CSetupApp g_app;

BOOL CSetupApp::InitInstance()
{
    CWinAppEx::InitInstance();

    // The launcher reports nothing and always ends with exit code 0, even
    // when there is no memory for the paths.
    try {
        wchar_t modulePath[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, modulePath, MAX_PATH);

        const std::wstring directory =
            setup::launcherDirectory(setup::modulePathFromBuffer(modulePath, MAX_PATH));
        const setup::UninstallTargets targets = setup::uninstallTargets(directory);
        const bool wow64 = setup::runsUnderWow64(g_isWow64Process, GetCurrentProcess());

        // No working directory: the uninstaller keeps ours. Nothing from our
        // own command line is passed on.
        ShellExecuteW(nullptr, L"open", setup::chosenTarget(targets, wow64).c_str(), nullptr,
                      nullptr, SW_SHOWNORMAL);
    } catch (const std::bad_alloc&) {
    }
    return TRUE;
}
