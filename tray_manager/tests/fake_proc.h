#pragma once
// A fake /proc tree for the process search: one folder per process with an "exe" link and a "comm"
// file, as the kernel shows them.

#include "tray_manager/testing/server_fixture.h"

#include <filesystem>
#include <string>
#include <unistd.h>

namespace orv::testing {

class FakeProc {
public:
    const std::string& root() const { return folder_.path(); }

    // A process whose program file is `exe` (a full path) and whose short name is `comm`
    // (default: the file's base name).
    void Add(int pid, const std::string& exe, std::string comm = {}) {
        const std::string dir = Dir(pid);
        std::filesystem::create_directory(dir);
        if (comm.empty()) comm = exe.substr(exe.rfind('/') + 1);
        std::filesystem::create_symlink(exe, dir + "/exe");
        WriteFile(dir + "/comm", comm + "\n");
    }
    // A process whose program file cannot be read (a kernel thread, a zombie, someone else's).
    void AddUnreadable(int pid, const std::string& comm) {
        std::filesystem::create_directory(Dir(pid));
        WriteFile(Dir(pid) + "/comm", comm + "\n");
    }
    void Remove(int pid) { std::filesystem::remove_all(Dir(pid)); }

private:
    std::string Dir(int pid) const { return root() + "/" + std::to_string(pid); }
    TempFolder folder_;
};

}  // namespace orv::testing
