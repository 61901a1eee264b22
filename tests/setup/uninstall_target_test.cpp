#include "uninstall_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMaxPath = 260;

// A buffer exactly as large as the one the launcher hands to
// GetModuleFileNameW, on the heap so that a read past its end is caught by
// the sanitizer builds.
std::vector<wchar_t> systemFilled(const std::wstring& text)
{
    std::vector<wchar_t> buffer(kMaxPath, L'\0');
    std::copy_n(text.begin(), std::min(text.size(), buffer.size()), buffer.begin());
    return buffer;
}

std::wstring pathFrom(const std::vector<wchar_t>& buffer)
{
    return setup::modulePathFromBuffer(buffer.data(), buffer.size());
}

struct PathCase {
    const wchar_t* modulePath;
    const wchar_t* directory;
};

class LauncherPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(LauncherPaths, BothTargetsLieUnderTheTextUpToTheLastBackslash)
{
    const PathCase& c = GetParam();
    const std::wstring dir = setup::launcherDirectory(pathFrom(systemFilled(c.modulePath)));
    EXPECT_EQ(dir, c.directory);

    const setup::UninstallTargets targets = setup::uninstallTargets(dir);
    EXPECT_EQ(targets.win32, std::wstring(c.directory) + L"win32\\UnInstall_32.exe");
    EXPECT_EQ(targets.x64, std::wstring(c.directory) + L"x64\\UnInstall_64.exe");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LauncherPaths,
    ::testing::Values(PathCase{L"C:\\Setup\\Setup.exe", L"C:\\Setup\\"},
                      PathCase{L"C:\\Setup.exe", L"C:\\"},
                      PathCase{L"\\\\server\\share\\Drivers\\Setup.exe", L"\\\\server\\share\\Drivers\\"},
                      PathCase{L"D:\\My Setup\\v1.0\\Setup.exe", L"D:\\My Setup\\v1.0\\"},
                      // Only a backslash separates: a forward slash after the
                      // last backslash stays part of the file name.
                      PathCase{L"C:\\a/b\\c/Setup.exe", L"C:\\a/b\\"},
                      PathCase{L"Setup.exe", L""},
                      PathCase{L"", L""}));

TEST(LauncherModulePath, EndsAtTheTerminatingZero)
{
    std::vector<wchar_t> buffer = systemFilled(L"C:\\Setup\\Setup.exe");
    // What a previous, longer path left behind must not count.
    const std::wstring stale = L"\\stale\\dir\\x";
    std::copy(stale.begin(), stale.end(), buffer.begin() + 20);

    EXPECT_EQ(pathFrom(buffer), L"C:\\Setup\\Setup.exe");
}

TEST(LauncherModulePath, PathThatFillsTheBufferIsCutTo259Characters)
{
    // 259 characters plus the zero fit exactly.
    const std::wstring fits = L"C:\\" + std::wstring(kMaxPath - 1 - 3 - 10, L'd') + L"\\Setup.exe";
    ASSERT_EQ(fits.size(), kMaxPath - 1);
    EXPECT_EQ(pathFrom(systemFilled(fits)), fits);

    // One character more: an older system fills all 260 characters and
    // writes no zero. The path is read as cut to 259, never past the buffer.
    const std::wstring tooLong = L"C:\\" + std::wstring(kMaxPath - 3 - 10, L'd') + L"\\Setup.exe";
    ASSERT_EQ(tooLong.size(), kMaxPath);
    const std::wstring cut = pathFrom(systemFilled(tooLong));
    EXPECT_EQ(cut, tooLong.substr(0, kMaxPath - 1));

    // The cut path still yields a directory and targets, as the launcher
    // carries on whatever the path.
    EXPECT_EQ(setup::launcherDirectory(cut), tooLong.substr(0, kMaxPath - 9));
}

TEST(LauncherModulePath, DirectoryLostToTheCutFallsBackToAnEarlierBackslash)
{
    // The file's own backslash lies beyond character 259: the directory is
    // the one before it.
    const std::wstring head = L"C:\\Setup\\";
    const std::wstring longName = std::wstring(kMaxPath, L'n');
    const std::wstring path = head + longName + L"\\Setup.exe";
    EXPECT_EQ(setup::launcherDirectory(pathFrom(systemFilled(path))), head);
}

TEST(LauncherModulePath, EmptyBufferGivesAnEmptyPath)
{
    EXPECT_EQ(setup::modulePathFromBuffer(nullptr, 0), L"");
}

// Stand-ins for IsWow64Process. Each records what it was given, so that the
// tests also see that the flag starts FALSE and the process handle is passed on.
struct QueryLog {
    static inline int calls = 0;
    static inline void* process = nullptr;
    static inline int flagOnEntry = -1;
    static void reset() { calls = 0; process = nullptr; flagOnEntry = -1; }
    static void record(void* p, int* flag)
    {
        ++calls;
        process = p;
        flagOnEntry = *flag;
    }
};

int PLV3_SETUP_WINAPI answersFalse(void* process, int* isWow64)
{
    QueryLog::record(process, isWow64);
    *isWow64 = 0;
    return 1;
}

int PLV3_SETUP_WINAPI answersTrue(void* process, int* isWow64)
{
    QueryLog::record(process, isWow64);
    *isWow64 = 1;
    return 1;
}

int PLV3_SETUP_WINAPI answersOtherNonZero(void* process, int* isWow64)
{
    QueryLog::record(process, isWow64);
    *isWow64 = 0x100;
    return 1;
}

int PLV3_SETUP_WINAPI failsWithoutAnswer(void* process, int* isWow64)
{
    QueryLog::record(process, isWow64);
    return 0;
}

struct ChoiceCase {
    const char* name;
    setup::Wow64Query query;
    bool wow64;
    const wchar_t* started;
};

class LauncherChoice : public ::testing::TestWithParam<ChoiceCase> {
protected:
    void SetUp() override { QueryLog::reset(); }
};

TEST_P(LauncherChoice, StartsTheUninstallerOfTheSystemsBitness)
{
    const ChoiceCase& c = GetParam();
    int processToken = 0;
    void* const currentProcess = &processToken;

    const bool wow64 = setup::runsUnderWow64(c.query, currentProcess);
    EXPECT_EQ(wow64, c.wow64);

    const setup::UninstallTargets targets =
        setup::uninstallTargets(setup::launcherDirectory(L"C:\\Setup\\Setup.exe"));
    EXPECT_EQ(setup::chosenTarget(targets, wow64), c.started);

    if (c.query == nullptr) {
        EXPECT_EQ(QueryLog::calls, 0);
    } else {
        EXPECT_EQ(QueryLog::calls, 1);
        EXPECT_EQ(QueryLog::process, currentProcess);
        EXPECT_EQ(QueryLog::flagOnEntry, 0) << "the flag must start FALSE";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Queries, LauncherChoice,
    ::testing::Values(
        ChoiceCase{"NoQueryOnThisSystem", nullptr, false, L"C:\\Setup\\win32\\UnInstall_32.exe"},
        ChoiceCase{"ThirtyTwoBitSystem", answersFalse, false, L"C:\\Setup\\win32\\UnInstall_32.exe"},
        ChoiceCase{"SixtyFourBitSystem", answersTrue, true, L"C:\\Setup\\x64\\UnInstall_64.exe"},
        ChoiceCase{"AnyNonZeroFlag", answersOtherNonZero, true, L"C:\\Setup\\x64\\UnInstall_64.exe"},
        ChoiceCase{"QueryFails", failsWithoutAnswer, false, L"C:\\Setup\\win32\\UnInstall_32.exe"}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

}  // namespace
