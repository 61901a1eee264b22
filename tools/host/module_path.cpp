/*
 * Turns the driver module's path into the form the tool prints. The module and the working folder
 * are first made absolute with the platform's calls. Both are then split into names below a root,
 * with "." and ".." resolved, and the relative path climbs from the folder up to the names they
 * share and down again to the module. When a step fails or the roots differ, relativePath answers
 * empty and modulePathAsShown falls back to the bare file name. Windows names compare without case
 * and are joined with '\'; POSIX names compare exactly.
 */
#include "module_path.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#ifdef _WIN32
#include <win32.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace {

// A Windows path takes either slash as a separator; a POSIX path takes only '/'.
bool isSeparator(char c, PathStyle style) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

// The names of an absolute path after its root, with "." and ".." resolved; false when the
// path is not absolute. A Windows root is a drive ("C:"); a POSIX root is "/".
bool split(const std::string& path, PathStyle style, std::string& root, std::vector<std::string>& names) {
    size_t at = 0;
    if (style == PathStyle::Windows) {
        // A Windows root needs a letter, a colon and then a separator, so a drive-relative "C:foo"
        // is refused as not absolute.
        if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' ||
            !isSeparator(path[2], style))
            return false;
        // The drive letter is upper-cased so that "c:\x" and "C:\x" give the same root when
        // relativePath compares roots exactly.
        root = std::string(1, char(std::toupper(static_cast<unsigned char>(path[0])))) + ":";
        // Scanning starts at the separator after the colon, which the loop below skips.
        at = 2;
    } else {
        if (path.empty() || path[0] != '/')
            return false;
        root = "/";
    }
    names.clear();
    while (at < path.size()) {
        // Runs of separators collapse: "a//b" gives the names a and b, with no empty name between
        // them.
        while (at < path.size() && isSeparator(path[at], style))
            ++at;
        size_t end = at;
        while (end < path.size() && !isSeparator(path[end], style))
            ++end;
        const std::string name = path.substr(at, end - at);
        // A ".." at the root is dropped, so "/../x" gives just the name x.
        if (name == "..") {
            if (!names.empty())
                names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        at = end;
    }
    return true;
}

bool sameName(const std::string& a, const std::string& b, PathStyle style) {
    // Names of different lengths differ in either style; on POSIX the plain comparison decides
    // everything.
    if (style == PathStyle::Posix || a.size() != b.size())
        return a == b;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::string relativePath(const std::string& path, const std::string& folder, PathStyle style) {
    std::string pathRoot, folderRoot;
    std::vector<std::string> to, from;
    if (!split(path, style, pathRoot, to) || !split(folder, style, folderRoot, from) || pathRoot != folderRoot)
        return "";
    // The number of leading names the two share: for /a/b/c seen from /a/d it is 1, which gives
    // one ".." for d and then b and c, so the result is "../b/c".
    size_t common = 0;
    while (common < to.size() && common < from.size() && sameName(to[common], from[common], style))
        ++common;
    std::string relative;
    auto append = [&](const std::string& name) {
        if (!relative.empty())
            relative += style == PathStyle::Windows ? '\\' : '/';
        relative += name;
    };
    for (size_t i = common; i < from.size(); ++i)
        append("..");
    for (size_t i = common; i < to.size(); ++i)
        append(to[i]);
    // A path equal to the folder leaves no names to write, and it shows as ".".
    return relative.empty() ? "." : relative;
}

std::string fileName(const std::string& path, PathStyle style) {
    size_t at = path.size();
    // Walks back from the end to the last separator; a path that ends in a separator gives an
    // empty name.
    while (at > 0 && !isSeparator(path[at - 1], style))
        --at;
    return path.substr(at);
}

std::string modulePathAsShown(const std::string& path) {
    std::string absolute, folder;
#ifdef _WIN32
    char full[MAX_PATH], here[MAX_PATH];
    // When the buffer is too small, each call returns the size it needs instead of a length, hence
    // the n < MAX_PATH and m < MAX_PATH checks.
    const DWORD n = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
    const DWORD m = GetCurrentDirectoryA(MAX_PATH, here);
    if (n > 0 && n < MAX_PATH && m > 0 && m < MAX_PATH) {
        absolute.assign(full, n);
        folder.assign(here, m);
    }
#else
    char here[PATH_MAX], resolved[PATH_MAX];
    if (getcwd(here, sizeof here)) {
        folder = here;
        // realpath fails on a missing file, and then the path is joined to the working folder
        // unresolved; split later resolves its "." and ".." by name.
        if (realpath(path.c_str(), resolved))
            absolute = resolved;
        else
            absolute = !path.empty() && path[0] == '/' ? path : folder + "/" + path;
    }
#endif
    // When no working folder was found both strings stay empty, and the file name is shown.
    const std::string relative = folder.empty() ? "" : relativePath(absolute, folder);
    return relative.empty() ? fileName(path) : relative;
}
