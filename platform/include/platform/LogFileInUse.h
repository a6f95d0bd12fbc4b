#pragma once
// Tells log files that a running process still writes apart from those left behind. The writer
// holds an exclusive flock(2) on the file it writes; whoever tidies the folder asks for a shared
// one first. The kernel keeps such a lock on the file itself and drops it when the writer
// closes it or ends, however it ends, so the test holds across pid namespaces and needs no
// knowledge of the writer's pid, which another namespace or an earlier boot may share.
// Both are plain system calls on the caller's thread; the mark is owned by one thread at a time.

#include "platform/UniqueFd.h"

#include <string>

// Marks `path` as written by this process for as long as it exists. A file that cannot be
// opened or locked (a lock-less file system) stays unmarked, and then counts as left behind.
class CLogFileInUseMark {
public:
    explicit CLogFileInUseMark(const std::string& path);

private:
    UniqueFd m_file;
};

// True when a running process has marked `path`, also when that is this process through
// another mark, and when `path` exists but cannot be opened to ask (it might be marked).
// False when nobody has marked it, when it is gone, and on a file system without locks.
bool IsLogFileInUse(const std::string& path);
