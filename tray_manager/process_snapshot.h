#pragma once
// The list of running processes that the status refresh searches, read from /proc.

#include <string>
#include <sys/types.h>
#include <vector>

namespace orv {

struct ProcessEntry {
    pid_t pid = 0;
    std::string fileName;   // base name of the program file (/proc/PID/exe), at most 255 characters
    std::string shortName;  // the kernel's short name (/proc/PID/comm): the name it was started by,
                            // so "mysqld" for a server started through the mysqld link to mariadbd
};

// At most kMaxEntries processes are held; further ones are not recorded.
struct ProcessTable {
    static constexpr std::size_t kMaxEntries = 1024;
    std::vector<ProcessEntry> entries;
};

// Refills `table` from the process folders under `procRoot` in ascending process-id order. A process
// whose program file cannot be read (kernel threads, zombies, other users' processes without the
// right) is left out, as is process id 0. Returns false, with the table empty, when the folder
// cannot be listed.
bool SnapshotProcesses(ProcessTable& table, const std::string& procRoot = "/proc");

// The first entry whose file name or short name contains `processName` (case-insensitive), or null.
const ProcessEntry* FindProcess(const ProcessTable& table, const std::string& processName);

}  // namespace orv
