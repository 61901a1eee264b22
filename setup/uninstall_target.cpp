/*
 * Turns the launcher's module path into its directory, builds the two uninstaller paths beneath it
 * and picks one by whether the process runs under WOW64; each step depends on its arguments alone.
 */
#include "uninstall_target.h"

namespace setup {

std::wstring modulePathFromBuffer(const wchar_t* buffer, std::size_t capacity)
{
    if (capacity == 0)
        return std::wstring();
    std::size_t length = 0;
    // Stops one short of capacity: a full buffer of 260 characters with no terminator yields its
    // first 259.
    while (length < capacity - 1 && buffer[length] != L'\0')
        ++length;
    return std::wstring(buffer, length);
}

std::wstring launcherDirectory(const std::wstring& modulePath)
{
    const std::size_t slash = modulePath.rfind(L'\\');
    if (slash == std::wstring::npos)
        return std::wstring();
    return modulePath.substr(0, slash + 1);
}

UninstallTargets uninstallTargets(const std::wstring& directory)
{
    return UninstallTargets{directory + L"win32\\UnInstall_32.exe",
                            directory + L"x64\\UnInstall_64.exe"};
}

bool runsUnderWow64(Wow64Query query, void* process)
{
    if (query == nullptr)
        return false;
    int isWow64 = 0;
    query(process, &isWow64);
    return isWow64 != 0;
}

const std::wstring& chosenTarget(const UninstallTargets& targets, bool wow64)
{
    return wow64 ? targets.x64 : targets.win32;
}

}  // namespace setup
