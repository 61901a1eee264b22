// How the host tool names the driver module: relative to the working folder, by name, for
// POSIX and Windows paths alike; just the file name where no relative path reaches it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>

#include "host/module_path.h"

namespace {

// Each expected result shows how components compare: "." and repeated slashes drop out, ".."
// removes the component before it, and case counts.
TEST(ModulePathTest, APathBelowOrBesideTheFolderIsNamedFromIt) {
    const PathStyle posix = PathStyle::Posix;
    EXPECT_EQ(relativePath("/work/tree/build/native/driver/libPlv3ASIO.so", "/work/tree", posix),
              "build/native/driver/libPlv3ASIO.so");
    EXPECT_EQ(relativePath("/work/tree/build/native/tools/../driver/libPlv3ASIO.so", "/work/tree", posix),
              "build/native/driver/libPlv3ASIO.so");
    // The folder's trailing slash changes nothing; one ".." climbs out of tools into its sibling
    // driver.
    EXPECT_EQ(relativePath("/work/tree/build/native/driver/libPlv3ASIO.so", "/work/tree/build/native/tools/", posix),
              "../driver/libPlv3ASIO.so");
    EXPECT_EQ(relativePath("/usr/lib/libPlv3ASIO.so", "/home/someone", posix), "../../usr/lib/libPlv3ASIO.so");
    // Both sides fold to /a/b/c, so the same folder is named "." rather than an empty string.
    EXPECT_EQ(relativePath("/a/./b//c", "/a/b/c", posix), ".");
    // A ".." at the root stays at the root.
    EXPECT_EQ(relativePath("/../a", "/", posix), "a");
    EXPECT_EQ(relativePath("/work/Tree/x", "/work/tree", posix), "../Tree/x");
}

TEST(ModulePathTest, WindowsPathsAreNamedWithinTheirDriveWithoutCase) {
    const PathStyle windows = PathStyle::Windows;
    // Drive letters and components match without case, yet the result keeps the module's spelling
    // and uses backslashes.
    EXPECT_EQ(relativePath("Z:\\work\\tree\\build\\win64\\tools\\..\\driver\\Plv3ASIO.dll",
                           "z:\\Work\\Tree\\build\\win64\\tools", windows),
              "..\\driver\\Plv3ASIO.dll");
    // Forward slashes are read as separators too, and the result still uses backslashes.
    EXPECT_EQ(relativePath("C:/Program Files/Vorlan/x64/Plv3ASIO.dll", "C:\\", windows),
              "Program Files\\Vorlan\\x64\\Plv3ASIO.dll");
    // An empty result means no relative path reaches the module: another drive, a share without a
    // drive, or a path that is not absolute.
    EXPECT_EQ(relativePath("D:\\Plv3ASIO.dll", "C:\\work", windows), "") << "another drive";
    EXPECT_EQ(relativePath("\\\\server\\share\\Plv3ASIO.dll", "C:\\work", windows), "") << "no drive";
    EXPECT_EQ(relativePath("Plv3ASIO.dll", "C:\\work", windows), "") << "not absolute";
    // fileName splits on either slash in Windows style.
    EXPECT_EQ(fileName("Z:\\work\\driver\\Plv3ASIO.dll", windows), "Plv3ASIO.dll");
    EXPECT_EQ(fileName("Z:/work/driver/Plv3ASIO.dll", windows), "Plv3ASIO.dll");
}

TEST(ModulePathTest, TheToolShowsTheModuleFromTheWorkingFolder) {
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    const std::string folder = here;
    // An absolute path inside the working folder is shown relative to it, after ".." folds away.
    EXPECT_EQ(modulePathAsShown(folder + "/build/x/../driver/libPlv3ASIO.so"), "build/driver/libPlv3ASIO.so");
    // A relative path is shown as given, with only "." removed.
    EXPECT_EQ(modulePathAsShown("driver/./libPlv3ASIO.so"), "driver/libPlv3ASIO.so");
    // As on Windows, a relative module path has no relative path from an absolute folder.
    EXPECT_EQ(relativePath("libPlv3ASIO.so", folder, PathStyle::Posix), "");
    EXPECT_EQ(fileName("libPlv3ASIO.so", PathStyle::Posix), "libPlv3ASIO.so");
}

}  // namespace
