// Runs the built Setup.exe the way a user does and watches what it starts.
//
// Usage: setup_launcher_wine_test SETUP_EXE STUB_EXE
//
// In a scratch folder (under the current directory) it lays out
//   launcher\Setup.exe, launcher\win32\UnInstall_32.exe, launcher\x64\UnInstall_64.exe
//   bare\Setup.exe                        (no uninstaller next to it)
//   elsewhere\                            (the directory the launcher is started from)
// where both uninstallers are the stand-in that records each start. Then:
//  1. launcher\Setup.exe with arguments, from elsewhere\: exit code 0, and
//     the uninstaller of the system's bitness starts (and only it), without
//     the arguments and in elsewhere\, the launcher's current directory;
//  2. bare\Setup.exe: nothing to start, still exit code 0.
// Setup.exe does not wait for what it starts, so the record is polled for.
// Exit code 0 when every check held.

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr DWORD kLauncherTimeoutMs = 300000;  // a cold 32-bit start under emulation is slow
constexpr DWORD kRecordTimeoutMs = 60000;

// Incremented by check; wmain returns 1 if it is non-zero.
int g_failures = 0;

std::string utf8(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    // Because an explicit length is passed, n excludes any terminator; the first call only
    // measures and the second fills.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n,
                        nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& text)
{
    if (text.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    // Same two-pass measure-then-fill as utf8.
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

void check(bool ok, const std::string& what)
{
    std::printf("%s  %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok)
        ++g_failures;
}

void note(const std::string& what)
{
    std::printf("      %s\n", what.c_str());
    std::fflush(stdout);
}

double secondsSince(DWORD start)
{
    // Unsigned DWORD subtraction stays correct across a GetTickCount wraparound.
    return (GetTickCount() - start) / 1000.0;
}

std::string seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

// The build system hands us host paths; under Wine those are Unix paths,
// which Wine itself can translate.
std::wstring windowsPath(const std::wstring& arg)
{
    // Only a leading '/' marks a Unix path; anything else is already a Windows path.
    if (arg.empty() || arg[0] != L'/')
        return arg;
    using ToDosName = WCHAR*(CDECL*)(const char*);
    // Looked up at run time, since only Wine's kernel32 exports it; on Windows it is not found and
    // the path stays unchanged.
    const auto toDos = reinterpret_cast<ToDosName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_dos_file_name")));
    if (toDos == nullptr)
        return arg;
    WCHAR* dos = toDos(utf8(arg).c_str());
    if (dos == nullptr)
        return arg;
    std::wstring out(dos);
    HeapFree(GetProcessHeap(), 0, dos);
    return out;
}

std::wstring fullPath(const std::wstring& path)
{
    // 32768 wide characters is the longest Windows path. The result is cut to the returned length,
    // so a failed call yields an empty string.
    std::wstring out(32768, L'\0');
    const DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(out.size()), &out[0], nullptr);
    out.resize(n);
    return out;
}

std::wstring withoutTrailingBackslash(std::wstring path)
{
    // The size check keeps a drive root such as "C:\" intact.
    while (path.size() > 3 && path.back() == L'\\')
        path.pop_back();
    return path;
}

bool samePath(const std::wstring& a, const std::wstring& b)
{
    // Windows paths compare case-insensitively, and a trailing backslash on either side is
    // ignored.
    return lstrcmpiW(withoutTrailingBackslash(a).c_str(), withoutTrailingBackslash(b).c_str()) == 0;
}

bool exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Deletes depth-first, ignoring errors; a missing directory just makes every call fail quietly.
void removeTree(const std::wstring& dir)
{
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = dir + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeTree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    RemoveDirectoryW(dir.c_str());
}

struct Record {
    std::wstring module;
    std::wstring cwd;
    int argc = -1;
    std::vector<std::wstring> args;
    std::wstring cmdline;
};

// The complete records in a stand-in's file; a record still being written
// (no "end" yet) is not among them.
std::vector<Record> readRecords(const std::wstring& path)
{
    std::vector<Record> records;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return records;
    std::string content;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0)
        content.append(chunk, got);
    CloseHandle(file);

    Record current;
    std::size_t pos = 0;
    while (pos < content.size()) {
        const std::size_t eol = content.find('\n', pos);
        // A last line without a newline may be half-written and is left for the next poll.
        if (eol == std::string::npos)
            break;
        const std::string line = content.substr(pos, eol - pos);
        pos = eol + 1;
        const std::size_t eq = line.find('=');
        const std::string key = line.substr(0, eq);
        const std::wstring value = eq == std::string::npos ? std::wstring() : wide(line.substr(eq + 1));
        // Fields gathered before a missing "end" are dropped, so a record counts only once it is
        // complete.
        if (key == "end") {
            records.push_back(current);
            current = Record();
        } else if (key == "module") {
            current.module = value;
        } else if (key == "cwd") {
            current.cwd = value;
        } else if (key == "argc") {
            current.argc = std::stoi(utf8(value));
        } else if (key == "arg") {
            current.args.push_back(value);
        } else if (key == "cmdline") {
            current.cmdline = value;
        }
    }
    return records;
}

// Polls every 200 ms until at least one record appears or the timeout passes, then returns
// whatever was last read, possibly nothing.
std::vector<Record> waitForRecords(const std::wstring& path, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        std::vector<Record> records = readRecords(path);
        if (!records.empty() || GetTickCount() - start >= timeoutMs)
            return records;
        Sleep(200);
    }
}

// started is false if the process could not be created; ended is false if it had to be killed
// after the timeout.
struct LauncherRun {
    bool started = false;
    bool ended = false;
    DWORD exitCode = 0;
    double seconds = 0;
};

LauncherRun runLauncher(const std::wstring& exe, const std::wstring& arguments,
                        const std::wstring& currentDir)
{
    LauncherRun run;
    // The exe is quoted so a path with spaces stays one argument; the arguments are appended as
    // given.
    std::wstring commandLine = L"\"" + exe + L"\"";
    if (!arguments.empty())
        commandLine += L" " + arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    const DWORD start = GetTickCount();
    // The current directory given here is the one the uninstaller is expected to inherit.
    if (!CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                        currentDir.c_str(), &si, &pi)) {
        note("CreateProcessW failed, error " + std::to_string(GetLastError()));
        return run;
    }
    run.started = true;
    CloseHandle(pi.hThread);
    if (WaitForSingleObject(pi.hProcess, kLauncherTimeoutMs) == WAIT_OBJECT_0) {
        run.ended = true;
        GetExitCodeProcess(pi.hProcess, &run.exitCode);
    } else {
        // ended stays false, so the exit-code check fails whatever code the kill leaves.
        TerminateProcess(pi.hProcess, 99);
    }
    run.seconds = secondsSince(start);
    CloseHandle(pi.hProcess);
    return run;
}

bool makeDirectory(const std::wstring& dir)
{
    return CreateDirectoryW(dir.c_str(), nullptr) != 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    // Exit code 2 marks wrong usage, apart from 1 for failed checks.
    if (argc != 3) {
        std::fprintf(stderr, "usage: setup_launcher_wine_test SETUP_EXE STUB_EXE\n");
        return 2;
    }
    const std::wstring setupExe = fullPath(windowsPath(argv[1]));
    const std::wstring stubExe = fullPath(windowsPath(argv[2]));

    const std::wstring scratch = fullPath(L"setup_launcher_scratch");
    const std::wstring launcher = scratch + L"\\launcher";
    const std::wstring bare = scratch + L"\\bare";
    const std::wstring elsewhere = scratch + L"\\elsewhere";
    const std::wstring uninstall32 = launcher + L"\\win32\\UnInstall_32.exe";
    const std::wstring uninstall64 = launcher + L"\\x64\\UnInstall_64.exe";

    // Clears any earlier run, so an old .ran record cannot count as this run's.
    removeTree(scratch);
    // The && chain stops at the first step that fails.
    const bool laidOut =
        makeDirectory(scratch) && makeDirectory(launcher) && makeDirectory(launcher + L"\\win32") &&
        makeDirectory(launcher + L"\\x64") && makeDirectory(bare) && makeDirectory(elsewhere) &&
        CopyFileW(setupExe.c_str(), (launcher + L"\\Setup.exe").c_str(), FALSE) &&
        CopyFileW(setupExe.c_str(), (bare + L"\\Setup.exe").c_str(), FALSE) &&
        CopyFileW(stubExe.c_str(), uninstall32.c_str(), FALSE) &&
        CopyFileW(stubExe.c_str(), uninstall64.c_str(), FALSE);
    check(laidOut, "scratch folder laid out in " + utf8(scratch));
    if (!laidOut)
        return 1;

    // Judged apart from IsWow64Process, which is what the launcher asks: only
    // a 64-bit Windows has a WoW64 system directory.
    wchar_t wow64Dir[MAX_PATH];
    // GetSystemWow64DirectoryW returns 0 on 32-bit Windows.
    const bool system64 = GetSystemWow64DirectoryW(wow64Dir, MAX_PATH) != 0;
    const std::wstring expected = system64 ? uninstall64 : uninstall32;
    const std::wstring unexpected = system64 ? uninstall32 : uninstall64;
    note(std::string("system: ") + (system64 ? "64-bit, expecting x64\\UnInstall_64.exe"
                                             : "32-bit, expecting win32\\UnInstall_32.exe"));

    // 1. Uninstallers present; arguments that must go nowhere.
    const LauncherRun first = runLauncher(launcher + L"\\Setup.exe",
                                          L"/S --remove-all \"two words\"", elsewhere);
    check(first.started, "Setup.exe started");
    check(first.ended, "Setup.exe ended by itself (" + seconds(first.seconds) + ")");
    check(first.ended && first.exitCode == 0,
          "Setup.exe exit code 0 (" + std::to_string(first.exitCode) + ")");

    const DWORD waitStart = GetTickCount();
    const std::vector<Record> records = waitForRecords(expected + L".ran", kRecordTimeoutMs);
    check(records.size() == 1, "the expected uninstaller ran once (" + std::to_string(records.size()) +
                                   " record(s), " + seconds(secondsSince(waitStart)) + " after Setup.exe ended)");
    if (!records.empty()) {
        const Record& r = records.front();
        check(samePath(r.module, expected), "started " + utf8(r.module));
        check(samePath(r.cwd, elsewhere),
              "its current directory is the launcher's (" + utf8(r.cwd) + ")");
        // An argc of 1 is the program name alone.
        check(r.argc == 1 && r.args.empty(),
              "no arguments passed on (command line: " + utf8(r.cmdline) + ")");
    }
    // Checked only after the wait for the expected record, so a late start of the other
    // uninstaller has had the same time to show.
    check(!exists(unexpected + L".ran"), "the other uninstaller did not run");

    // 2. Nothing next to the launcher.
    const LauncherRun second = runLauncher(bare + L"\\Setup.exe", L"", elsewhere);
    // Only the exit code is checked; with no uninstaller there is no record to wait for.
    check(second.ended && second.exitCode == 0,
          "with no uninstaller present: exit code 0 (" + std::to_string(second.exitCode) + ", " +
              seconds(second.seconds) + ")");

    if (g_failures != 0) {
        std::printf("%d check(s) failed\n", g_failures);
        return 1;
    }
    return 0;
}
