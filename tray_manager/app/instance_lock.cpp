/*
 * Chooses a per-user folder for the lock and takes an exclusive, non-blocking flock on a lock file
 * there; InstanceLock holds the descriptor, and closing it drops the lock.
 */
#include "tray_manager/app/instance_lock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orv {

bool InstanceFolder(std::string& folder, std::string& why) {
    why.clear();
    // $XDG_RUNTIME_DIR is used as it is, without the checks below.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        folder = runtime;
        return true;
    }
    folder = "/tmp/orv_scs-" + std::to_string(getuid());
    // An existing folder is accepted here and checked by lstat next; uid 1000 gives
    // /tmp/orv_scs-1000.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = std::string("无法建立：") + std::strerror(errno);
        return false;
    }
    // Anyone can make a folder of that name in /tmp first: use it only when it is ours alone.
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        why = "不是只有当前用户能使用的文件夹";
        return false;
    }
    return true;
}

InstanceLock::InstanceLock(const std::string& folder) : path_(folder + "/orv_scs.lock") {
    // O_NOFOLLOW refuses a lock path that is a symbolic link.
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        error_ = std::string("无法打开：") + std::strerror(errno);
        return;
    }
    int result;
    while ((result = flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (result == 0) {
        state_ = State::kTaken;
        return;
    }
    const int error = errno;
    close(fd_);
    fd_ = -1;
    // Only EWOULDBLOCK means another copy; any other error leaves kFailed with a message.
    if (error == EWOULDBLOCK) {
        state_ = State::kHeld;
        return;
    }
    error_ = std::string("无法加锁：") + std::strerror(error);
}

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

}  // namespace orv
