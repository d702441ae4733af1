// Checks for files read from places other users or other processes may reach: who may change a
// file that names code to run or decides money, whether a path is a plain file before it is read
// (a FIFO or a device would block the reader for ever), and locks that wait only so long.
#pragma once

#include <sys/stat.h>

#include <string>

namespace platform {

// The error that OpenRegularFile and ReadFileWhole give for a FIFO, a device or a socket; it is
// no errno value, so FileErrorText is the way to show it.
inline constexpr int kNotRegularFile = 0x10000;

// strerror of `error`, or "not a regular file" for kNotRegularFile.
std::string FileErrorText(int error);

// Opens `path` with `flags` (O_CLOEXEC added) without blocking on a FIFO or a device, and keeps it
// open only when it is a regular file; the descriptor is then in blocking mode again. 0 and `fd`
// set when done; otherwise the errno of the open (ENOENT, EACCES, ...), EISDIR for a folder, or
// kNotRegularFile.
int OpenRegularFile(const std::string& path, int flags, int& fd, int createMode = 0600);

// stat(2) of `path`, and fstat(2) of `fd`, asking for no timestamps. On a file system with
// fine-grained timestamps, reading a file's change time makes its next write stamp a new one,
// which the next fdatasync must then write to disk beside the data: a file that is synced after
// small writes (the purse register) is looked at only this way. Fill st_dev, st_ino, st_mode,
// st_nlink, st_uid, st_gid and st_size (the rest zero). 0 or the errno.
int StatWithoutTimes(const std::string& path, struct stat& st);
int FstatWithoutTimes(int fd, struct stat& st);

// A file that names code to run or decides money may be trusted only when nobody but this
// process's user (or root) can change what it says. CheckTrustedFile follows symbolic links and
// asks of the file it reaches: it is a regular file, it belongs to this process's effective user
// or to root, neither group nor others may write it, and its folder belongs to this user or root
// and may not be written by group or others (unless the folder has the sticky bit, as /tmp has,
// which keeps others from replacing a file they do not own).
// 0 when trusted; ENOENT when there is no such file; otherwise EPERM with `reason` set to a
// sentence that names the file (or folder) and says what is wrong and how to mend it.
int CheckTrustedFile(const std::string& path, std::string& reason);

// Takes a flock(2) lock on `fd` (exclusive or shared), waiting at most `limitMs` milliseconds
// (headers here stay free of <chrono>, which the GBK-compiled sources cannot include). 0 when taken;
// ETIMEDOUT when another holds it all that time; otherwise the errno of flock.
int LockWithin(int fd, bool exclusive, int limitMs);

// " (held by process N)" when the system tells which process holds a lock on the file of `fd`
// (from /proc/locks), else "". For messages after a LockWithin that timed out.
std::string LockHolderText(int fd);

}  // namespace platform
