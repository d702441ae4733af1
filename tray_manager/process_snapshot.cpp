/*
 * Fills a ProcessTable from a proc-style folder and searches it by name. ListProcessIds gathers
 * the numeric entries, each process then gives the last part of its exe link and its comm name,
 * and FindProcess matches either name case-insensitively. Processes whose program link cannot be
 * read are left out.
 */
#include "tray_manager/process_snapshot.h"

#include "tray_manager/find_text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace orv {
namespace {

constexpr std::size_t kMaxNameLength = 255;

// Process ids named by the numeric entries of the folder, ascending.
bool ListProcessIds(const std::string& procRoot, std::vector<pid_t>& pids) {
    DIR* dir = opendir(procRoot.c_str());
    if (dir == nullptr) return false;
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        // Only names starting with 1 to 9 can be ids; this skips ".", "..", "self" and the like.
        if (*name < '1' || *name > '9') continue;
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(name, &end, 10);
        // A trailing non-digit, an overflow or a value above INT_MAX drops the entry.
        if (*end != '\0' || errno != 0 || value <= 0 || value > INT_MAX) continue;
        pids.push_back(static_cast<pid_t>(value));
    }
    closedir(dir);
    // readdir gives no order, so sorting makes the table, and FindProcess's first match, run by
    // ascending id.
    std::sort(pids.begin(), pids.end());
    return true;
}

bool ReadProgramFileName(const std::string& processDir, std::string& name) {
    char target[PATH_MAX];
    // readlink adds no terminator; one byte is kept free for it.
    const ssize_t n = readlink((processDir + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    name.assign(slash != nullptr ? slash + 1 : target);
    if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
    return true;
}

std::string ReadShortName(const std::string& processDir) {
    const int fd = open((processDir + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[64];
    // comm holds the name followed by a newline, stripped below.
    const ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    if (n <= 0) return {};
    std::string name(buffer, static_cast<std::size_t>(n));
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

}  // namespace

bool SnapshotProcesses(ProcessTable& table, const std::string& procRoot) {
    table.entries.clear();
    std::vector<pid_t> pids;
    if (!ListProcessIds(procRoot, pids)) return false;
    for (const pid_t pid : pids) {
        // The table stops at kMaxEntries; higher ids are left out.
        if (table.entries.size() >= ProcessTable::kMaxEntries) break;
        const std::string dir = procRoot + "/" + std::to_string(pid);
        ProcessEntry entry;
        entry.pid = pid;
        if (!ReadProgramFileName(dir, entry.fileName)) continue;
        entry.shortName = ReadShortName(dir);
        table.entries.push_back(std::move(entry));
    }
    return true;
}

const ProcessEntry* FindProcess(const ProcessTable& table, const std::string& processName) {
    // The first entry in id order whose file name or short name contains processName wins: "abc"
    // matches "xABcd". The pointer stays valid until the table changes.
    for (const ProcessEntry& entry : table.entries) {
        if (FindTextNoCase(entry.fileName.c_str(), processName.c_str()) ||
            FindTextNoCase(entry.shortName.c_str(), processName.c_str()))
            return &entry;
    }
    return nullptr;
}

}  // namespace orv
