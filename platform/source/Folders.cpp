/*
 * Path helpers that work on '/'-separated strings: the running program's folder read from
 * /proc/self/exe, a path's parent, a directory test, a relative folder made absolute under the
 * program's folder, and folder creation with parents. The folders returned by GetModuleFolder and
 * MakeAbsoluteFolder end in '/', except when they are empty.
 */
#include "platform/Folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

std::string GetModuleFolder()
{
    std::error_code error;
    const std::string program = std::filesystem::read_symlink("/proc/self/exe", error).string();
    const size_t slash = program.rfind('/');
    if (error || slash == std::string::npos) {
        // If the link is unreadable or has no slash, the result is an empty string.
        return {};
    }
    return program.substr(0, slash + 1);
}

std::string GetParentFolder(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    // Examples: "/var" gives "/", "/a/b" gives "/a", and "name" gives an empty string.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool IsDirectory(const std::string& path)
{
    struct stat status {};
    return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string MakeAbsoluteFolder(const std::string& path)
{
    std::string folder = path;
    if (path.empty() || path.front() != '/') {
        const std::string combined = (std::filesystem::path(GetModuleFolder()) / path).lexically_normal().string();
        // Example: with the program in "/opt/app/", "logs" becomes "/opt/app/logs", and the slash
        // below makes it "/opt/app/logs/".
        folder = combined == "." ? std::string() : combined;
    }
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

bool CreateFolders(const std::string& path, bool withParents)
{
    if (path.empty()) {
        return false;
    }
    if (path.back() == '/') {
        // The trailing slash is stripped first so that the parent of "/a/b/" is "/a" and not
        // "/a/b".
        return CreateFolders(path.substr(0, path.size() - 1), withParents);
    }
    if (withParents) {
        const std::string parent = GetParentFolder(path);
        if (!IsDirectory(parent) && !CreateFolders(parent, true)) {
            return false;
        }
    }
    if (::mkdir(path.c_str(), 0750) == 0) {
        return true;
    }
    // A folder that already exists counts as success, but an existing file of another kind does
    // not.
    return errno == EEXIST && IsDirectory(path);
}
