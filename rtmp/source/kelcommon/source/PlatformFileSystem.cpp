// Paths and directories of the Platform statics. The separator on this platform is "/".

#include "rtmp/Logger.h"
#include "rtmp/Platform.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr char kSeparator = '/';
}

// The separator is returned as a one-character string, for callers that join paths by
// concatenation.
std::string Platform::DirectorySeparator()
{
    return std::string(1, kSeparator);
}

// Only backslashes are changed, so "a\b/c" becomes "a/b/c". Nothing is collapsed, trimmed or made
// absolute.
std::string Platform::FileSystem::NormalizeDirectorySeparator(const std::string& path)
{
    std::string normalized = path;
    for (char& c : normalized) {
        if (c == '\\') {
            c = kSeparator;
        }
    }
    return normalized;
}

// Cuts at the last "/": "a/b/c" gives "a/b" and "/x" gives "". A path with no "/" comes back
// unchanged, which CreateDir uses to stop recursing. Backslashes are not searched for.
std::string Platform::FileSystem::StripFileNameFromPath(const std::string& path)
{
    const size_t last = path.rfind(kSeparator);
    if (last == std::string::npos) {
        return path;
    }
    return path.substr(0, last);
}

// A missing path gives false without a report. An existing path that is not a directory also gives
// false, but reports an assertion first.
bool Platform::FileSystem::CheckDirExists(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        SDK_ASSERT_FAILED();
        return false;
    }
    return true;
}

bool Platform::FileSystem::CheckFileExists(const std::string& path)
{
    // Existence here means the file can be opened for reading, so a file that exists but cannot be
    // opened counts as absent. The "e" asks glibc for close-on-exec.
    FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        return false;
    }
    std::fclose(file);
    return true;
}

// Creates missing parents first and the deepest directory last. For "a/b/c" with only "a" present,
// the recursion makes "a/b", then this call makes "a/b/c". mkdir results are not checked, so a
// failure shows only as the directory still being missing.
void Platform::FileSystem::CreateDir(const std::string& path)
{
    struct stat info {};
    if (path.empty() || (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
        return;
    }
    const std::string parent = StripFileNameFromPath(path);
    // A path without a separator, or "/x", has no parent left to create: make it here.
    if (parent == path || parent.empty() || CheckDirExists(parent)) {
        mkdir(path.c_str(), 0755);
        return;
    }
    CreateDir(parent);
    if (CheckDirExists(parent)) {
        mkdir(path.c_str(), 0755);
    }
}

std::vector<std::string> Platform::GetSubDirs(std::string path)
{
    std::vector<std::string> names;
    // Trailing separators of either kind are dropped before opening. A path made only of
    // separators, such as "/", trims to empty and yields no names.
    while (!path.empty() && (path.back() == kSeparator || path.back() == '\\')) {
        path.pop_back();
    }
    if (path.empty()) {
        return names;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // Some file systems leave d_type as DT_UNKNOWN, so those entries are checked with stat on
        // the joined path. Symbolic links report DT_LNK, so they are never listed. Names come in
        // readdir order, unsorted.
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            isDir = stat((path + kSeparator + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        if (isDir) {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

std::string Platform::GetCurrentWorkingDirectory()
{
    // glibc's getcwd allocates a buffer of the needed size when given a null buffer and size 0.
    // That buffer must be released with free. Failure gives an empty string.
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
        return std::string();
    }
    std::string result = cwd;
    std::free(cwd);
    return result;
}
