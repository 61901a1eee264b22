#pragma once
// Which uninstaller the launcher starts, and where it lies. Free of Windows
// headers so that the rules also build and run in the native tests; the
// launcher feeds them its real module path and the real IsWow64Process.

#include <cstddef>
#include <string>

#if defined(_WIN32) && !defined(_WIN64)
#define PLV3_SETUP_WINAPI __stdcall
#else
#define PLV3_SETUP_WINAPI
#endif

namespace setup {

// The shape of IsWow64Process: BOOL is int and HANDLE is void* on Windows.
using Wow64Query = int(PLV3_SETUP_WINAPI*)(void* process, int* isWow64);

struct UninstallTargets {
    std::wstring win32;  // directory + "win32\UnInstall_32.exe"
    std::wstring x64;    // directory + "x64\UnInstall_64.exe"
};

// The module path held in a buffer of `capacity` characters that the system
// filled. Reads no further than the buffer: an old Windows leaves a path that
// fills the buffer without its terminating zero, and then the last character
// gives way to the terminator, as a newer Windows cuts it.
std::wstring modulePathFromBuffer(const wchar_t* buffer, std::size_t capacity);

// Everything up to and including the last backslash; empty when there is none.
std::wstring launcherDirectory(const std::wstring& modulePath);

UninstallTargets uninstallTargets(const std::wstring& directory);

// True only when the query exists and reports a 32-bit process on a 64-bit
// system. The query's own result is ignored: a failing call leaves the flag
// FALSE, which means the 32-bit uninstaller.
bool runsUnderWow64(Wow64Query query, void* process);

const std::wstring& chosenTarget(const UninstallTargets& targets, bool wow64);

}  // namespace setup
