/*
 * Opens files without following a symbolic link blindly, with an optional trust check, and takes
 * flock locks within a time limit. OpenChecked opens the folder as a handle, checks it, opens the
 * last name with O_NOFOLLOW and, on ELOOP, reads the link and loops on its target only when the
 * link and its folder belong to the effective user or root. Results are 0 or an errno value, or
 * one of three codes of this module that FileErrorText names. LockWithin polls a non-blocking
 * flock with growing pauses, and LockHolderText finds a holder's pid in /proc/locks.
 */
#include "platform/file/file_checks.h"

#include "platform/file/whole_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform {

// The module's own codes get their own text; any other value is taken as an errno.
std::string FileErrorText(int error) {
    switch (error) {
    case kNotRegularFile: return "not a regular file (a FIFO, a device or a socket)";
    case kForeignLink: return "a symbolic link of another user, or in another user's folder, which is not followed";
    case kUntrusted: return "not trusted";
    default: return std::strerror(error);
    }
}

namespace {

// Asks statx only for type, mode, link count, owner, group, inode and size and copies them into a
// zeroed struct stat, so its time fields stay zero; returns 0 or errno.
int StatxWithoutTimes(int dirFd, const char* path, int flags, struct stat& st) {
    struct statx sx {};
    const unsigned mask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE;
    if (::statx(dirFd, path, flags, mask, &sx) != 0) return errno;
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_size = static_cast<off_t>(sx.stx_size);
    return 0;
}

}  // namespace

int StatWithoutTimes(const std::string& path, struct stat& st) {
    return StatxWithoutTimes(AT_FDCWD, path.c_str(), 0, st);
}

// An empty path with AT_EMPTY_PATH makes statx describe the descriptor itself.
int FstatWithoutTimes(int fd, struct stat& st) { return StatxWithoutTimes(fd, "", AT_EMPTY_PATH, st); }

namespace {

// Atomic so a test may set or clear it while other threads open files; null means no call.
std::atomic<void (*)(const char*)> g_openedHook{nullptr};

// Symbolic links followed one after another before the open gives up, as the system does.
constexpr int kMaxLinks = 40;

// The effective user decides, not the real one.
bool OwnedByUsOrRoot(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

std::string OwnerText(const struct stat& st) {
    return "belongs to user " + std::to_string(st.st_uid) + ", not to user " + std::to_string(::geteuid()) + " or root";
}

// Why a folder may not hold a trusted file named `shown` ("" when it may).
std::string FolderProblem(const struct stat& dir, const std::string& folder, const std::string& shown) {
    // The sticky bit exempts a folder writable by group or others, since there others may not
    // remove or rename files they do not own.
    const std::string head = "the folder " + folder + " of " + shown;
    if (!OwnedByUsOrRoot(dir)) return head + " " + OwnerText(dir);
    if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0)
        return head + " may be written by others than its owner, who could replace the file (chmod go-w " + folder +
               ")";
    return {};
}

// Why an opened regular file `shown`, at `file`, is not trusted ("" when it is).
std::string FileProblem(const struct stat& st, const std::string& file, const std::string& shown) {
    if (!OwnedByUsOrRoot(st)) return shown + " " + OwnerText(st);
    // Unlike the folder check, any group or other write bit fails here, with no exemption.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return shown + " may be written by others than its owner (chmod go-w " + file + ")";
    return {};
}

// Closes the folder handle on every return path of one loop pass.
struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
};

// Opens `name` in the folder `dirFd`, never following a symbolic link (ELOOP for one). With
// O_CREAT a missing file is made new (O_EXCL) and an existing one opened; one removed between the
// two tries is made again. The descriptor, or -1 with errno set.
int OpenInFolder(int dirFd, const std::string& name, int flags, int createMode) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for its other end, O_NOCTTY keeps a
    // terminal from becoming controlling, and O_NOFOLLOW turns a final symbolic link into ELOOP.
    const int plain = flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
    if ((flags & O_CREAT) == 0) return ::openat(dirFd, name.c_str(), plain);
    for (int attempt = 0;; ++attempt) {
        // O_EXCL fails with EEXIST on any existing name, so the second open, without O_CREAT,
        // takes the existing file; ENOENT there means it vanished, and the pair is retried, nine
        // times at most.
        const int made = ::openat(dirFd, name.c_str(), plain | O_EXCL, createMode);
        if (made >= 0 || errno != EEXIST) return made;
        const int existing = ::openat(dirFd, name.c_str(), plain & ~O_CREAT);
        if (existing >= 0 || errno != ENOENT || attempt == 8) return existing;
    }
}

// OpenRegularFile, and with `trusted` OpenTrustedFile.
int OpenChecked(const std::string& path, int flags, int createMode, bool trusted, int& fd, std::string& reason) {
    // Reset first, so a failure leaves fd at -1 and reason empty unless a trust check filled it.
    fd = -1;
    reason.clear();
    std::string current = path;  // where the links followed so far lead
    for (int links = 0;; ++links) {
        // After a link both names appear: a path p whose link leads to q is shown as "p (q)".
        const std::string shown = current == path ? path : path + " (" + current + ")";
        const std::string folder = FolderOf(current);
        const std::size_t slash = current.rfind('/');
        const std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
        // O_PATH yields a handle for openat and fstat without needing read permission on the
        // folder.
        const int dirFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) return errno;
        const Closer closeFolder{dirFd};
        struct stat dir {};
        if (const int error = FstatWithoutTimes(dirFd, dir)) return error;
        // The folder is checked before the file is touched, and again for each folder a link leads
        // into.
        if (trusted && !(reason = FolderProblem(dir, folder, shown)).empty()) return kUntrusted;

        const int opened = OpenInFolder(dirFd, name, flags, createMode);
        if (opened >= 0) {
            // The hook gets the path as the caller wrote it, before the type and trust checks.
            if (auto hook = g_openedHook.load()) hook(path.c_str());
            struct stat st {};
            int error = FstatWithoutTimes(opened, st);
            // A folder gives EISDIR and a FIFO, device or socket kNotRegularFile, so only a
            // regular file goes on.
            if (error == 0) error = S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? kNotRegularFile : 0;
            if (error == 0 && trusted && !(reason = FileProblem(st, current, shown)).empty()) error = kUntrusted;
            // O_NONBLOCK served only the open; clearing it makes later reads and writes block as
            // usual.
            if (error == 0 && ::fcntl(opened, F_SETFL, ::fcntl(opened, F_GETFL) & ~O_NONBLOCK) != 0) error = errno;
            if (error != 0) {
                ::close(opened);
                return error;
            }
            fd = opened;
            return 0;
        }
        // Only ELOOP from O_NOFOLLOW leads to following a link.
        if (errno != ELOOP) return errno;
        // The last part is a symbolic link: followed only where neither it nor its folder lets
        // another user choose where it leads.
        struct stat link {};
        if (::fstatat(dirFd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        // ELOOP without a link at the name is passed on unchanged.
        if (!S_ISLNK(link.st_mode)) return ELOOP;
        if (!OwnedByUsOrRoot(link) || !OwnedByUsOrRoot(dir)) {
            if (!trusted) return kForeignLink;
            reason = shown + " is a symbolic link that " + OwnerText(link);
            return kUntrusted;
        }
        // With links counting passes, at most kMaxLinks links are followed before ELOOP.
        if (links == kMaxLinks) return ELOOP;
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(dirFd, name.c_str(), target, sizeof target);
        if (n < 0) return errno;
        // A target filling the whole buffer may be cut short, so it is refused.
        if (n == static_cast<ssize_t>(sizeof target)) return ENAMETOOLONG;
        const std::string to(target, static_cast<std::size_t>(n));
        // An absolute target replaces the path; a relative one is taken from the link's folder.
        current = to.front() == '/' ? to : folder + "/" + to;
    }
}

}  // namespace

// Without trust checks the reason is dropped, and a foreign link gives kForeignLink.
int OpenRegularFile(const std::string& path, int flags, int& fd, int createMode) {
    std::string ignored;
    return OpenChecked(path, flags, createMode, false, fd, ignored);
}

int OpenTrustedFile(const std::string& path, int flags, int& fd, std::string& reason, int createMode) {
    return OpenChecked(path, flags, createMode, true, fd, reason);
}

void SetOpenedHookForTest(void (*hook)(const char* path)) { g_openedHook.store(hook); }

// A limit of 0 still makes one attempt. Waits double from 1 ms, capped at 50 ms, and never sleep
// past the deadline; an interrupted call is retried at once.
int LockWithin(int fd, bool exclusive, int limitMs) {
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, operation) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return ETIMEDOUT;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// Returns " (held by process N)", with a leading blank for appending to a message, or "" when
// fstat fails or no line matches.
std::string LockHolderText(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    // Lines like "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; "->" marks a waiter.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos) continue;
        std::istringstream words(line);
        std::string number, kind, advisory, access, device;
        long pid = 0;
        if (!(words >> number >> kind >> advisory >> access >> pid >> device)) continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        // Major and minor are read as hex and the inode as decimal; a line counts only when device
        // and inode both match the file.
        if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
        if (inode != st.st_ino || major != ::major(st.st_dev) || minor != ::minor(st.st_dev)) continue;
        // Only a positive pid is reported.
        if (pid > 0) return " (held by process " + std::to_string(pid) + ")";
    }
    return {};
}

}  // namespace platform
