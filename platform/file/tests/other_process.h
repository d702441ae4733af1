// For tests of files that other users or processes reach: a step done by another user (the test
// runs as root), the folders of such a user's attack, and a lock that another process holds.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace platform::testing {

// Runs `act` in a child process as user and group `user`; true when it returned true there.
inline bool AsUser(uid_t user, const std::function<bool()>& act) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(::setgid(user) == 0 && ::setuid(user) == 0 && act() ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Folders in `root` (which other users may then pass through) for an attack by another user:
// `shared`, which anyone may write but which has the sticky bit, as /tmp, and `guarded`, which only
// its owner may write.
struct AttackFolders {
    std::filesystem::path shared;
    std::filesystem::path guarded;
};
inline AttackFolders MakeAttackFolders(const std::filesystem::path& root) {
    const AttackFolders folders{root / "shared", root / "guarded"};
    std::filesystem::create_directories(folders.shared);
    std::filesystem::create_directories(folders.guarded);
    ::chmod(root.c_str(), 0755);
    ::chmod(folders.shared.c_str(), 01777);
    ::chmod(folders.guarded.c_str(), 0755);
    return folders;
}

// A child process that holds an exclusive flock on the file at `path` (made when missing) from
// construction until destruction.
class HeldLock {
public:
    explicit HeldLock(const std::string& path) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
            ::flock(fd, LOCK_EX);
            (void)!::write(ready[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char x;
        if (pid_ > 0 && ::read(ready[0], &x, 1) != 1) {  // the child ended without the lock
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        ::close(ready[0]);
    }
    ~HeldLock() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    // The holder's process id; -1 when it could not be started.
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace platform::testing
