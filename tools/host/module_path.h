// How the host tool names the driver module it loaded, in its printout and on the page: as
// seen from the current working folder, so that what it prints does not depend on where the
// tree was checked out; just the file name where no relative path reaches the module.
#pragma once

#include <string>

enum class PathStyle {
    Posix,    // '/' only, one root, names compared exactly
    Windows,  // '\' or '/', a drive letter as root, names compared without case; '\' written
#ifdef _WIN32
    Native = Windows,
#else
    Native = Posix,
#endif
};

// `path` as seen from `folder`, both absolute; "." and ".." are resolved by name. Empty when
// the two share no root (another drive, or a path that is not absolute).
std::string relativePath(const std::string& path, const std::string& folder, PathStyle style = PathStyle::Native);

// The last name of `path`.
std::string fileName(const std::string& path, PathStyle style = PathStyle::Native);

// The module at `path` (absolute, or relative to the working folder) as the tool shows it:
// relative to the working folder, else its file name.
std::string modulePathAsShown(const std::string& path);
