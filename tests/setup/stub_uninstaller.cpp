// Stands in for the two uninstallers that Setup.exe starts. It records that
// it ran, where it was started from and with which arguments, by appending
// one record to "<its own path>.ran", then ends. One WriteFile per record,
// ending in "end", so a reader never takes half a record for a whole one.

#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n,
                        nullptr, nullptr);
    return out;
}

std::wstring modulePath()
{
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
}

std::wstring currentDirectory()
{
    std::wstring dir(32768, L'\0');
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), &dir[0]);
    dir.resize(n);
    return dir;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)
{
    const std::wstring self = modulePath();

    std::string record = "module=" + utf8(self) + "\n";
    record += "cwd=" + utf8(currentDirectory()) + "\n";
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    record += "argc=" + std::to_string(argc) + "\n";
    for (int i = 1; argv != nullptr && i < argc; ++i)
        record += "arg=" + utf8(argv[i]) + "\n";
    LocalFree(argv);
    record += "cmdline=" + utf8(GetCommandLineW()) + "\n";
    record += "end\n";

    const std::wstring recordPath = self + L".ran";
    HANDLE file = CreateFileW(recordPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 2;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == record.size() ? 0 : 3;
}
