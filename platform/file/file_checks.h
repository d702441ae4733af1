// Checks for files read from places other users or other processes may reach: who may change a
// file that names code to run or decides money, whether a path is a plain file before it is read
// (a FIFO or a device would block the reader for ever), and locks that wait only so long.
//
// A file is opened once and what was opened is checked (fstat of the descriptor), never the path
// again: a path looked at and then opened anew may meanwhile name another file. The system never
// follows a symbolic link as the last part of the path (O_NOFOLLOW); such a link is followed here,
// by reading it, only when it and its folder belong to this process's user or root, since anyone
// who may write a folder with the sticky bit, such as /tmp, could otherwise plant a link there that
// leads this process to a file of their choosing. Folders on the way are followed as the system
// does.
#pragma once

#include <sys/stat.h>

#include <string>

namespace platform {

// The errors of the opens below that are no errno value; FileErrorText is the way to show them.
// A FIFO, a device or a socket:
inline constexpr int kNotRegularFile = 0x10000;
// A symbolic link that is not followed (it or its folder belongs to another user):
inline constexpr int kForeignLink = 0x10001;
// A file that OpenTrustedFile does not trust; its `reason` says why:
inline constexpr int kUntrusted = 0x10002;

// strerror of `error`, or the text of one of the errors above.
std::string FileErrorText(int error);

// Opens `path` with `flags` (O_CLOEXEC added) without blocking on a FIFO or a device, and keeps it
// open only when it is a regular file; the descriptor is then in blocking mode again. A last part
// that is a symbolic link is followed only as said above. With O_CREAT a missing file is created
// new (O_EXCL, with `createMode`), never through a link, and one that exists is opened; two
// processes creating the same file at once open the same one. 0 and `fd` set when done; otherwise
// the errno of the open (ENOENT, EACCES, ...), EISDIR for a folder, kNotRegularFile or
// kForeignLink.
int OpenRegularFile(const std::string& path, int flags, int& fd, int createMode = 0600);

// A file that names code to run or decides money may be trusted only when nobody but this
// process's user (or root) can change what it says. OpenTrustedFile opens it as OpenRegularFile
// does and trusts what it opened when it belongs to this user or root and neither group nor
// others may write it, and when its folder belongs to this user or root and may not be written
// by group or others (unless the folder has the sticky bit, as /tmp has, which keeps others from
// replacing a file they do not own); a symbolic link followed on the way is held to the same
// rules, the link itself and its folder. A folder is checked before anything is made in it.
// 0 and `fd` set when trusted; kUntrusted with `reason` set to a sentence that names the file,
// link or folder, says what is wrong and how to mend it; otherwise an error of OpenRegularFile
// (ENOENT when there is no such file).
int OpenTrustedFile(const std::string& path, int flags, int& fd, std::string& reason, int createMode = 0600);

// For tests: a function called with the path as given once a file is opened and before what was
// opened is checked, for example to put another file at the path meanwhile.
void SetOpenedHookForTest(void (*hook)(const char* path));

// stat(2) of `path`, and fstat(2) of `fd`, asking for no timestamps. On a file system with
// fine-grained timestamps, reading a file's change time makes its next write stamp a new one,
// which the next fdatasync must then write to disk beside the data: a file that is synced after
// small writes (the purse register) is looked at only this way. Fill st_dev, st_ino, st_mode,
// st_nlink, st_uid, st_gid and st_size (the rest zero). 0 or the errno.
int StatWithoutTimes(const std::string& path, struct stat& st);
int FstatWithoutTimes(int fd, struct stat& st);

// Takes a flock(2) lock on `fd` (exclusive or shared), waiting at most `limitMs` milliseconds
// (headers here stay free of <chrono>, which the GBK-compiled sources cannot include). 0 when taken;
// ETIMEDOUT when another holds it all that time; otherwise the errno of flock.
int LockWithin(int fd, bool exclusive, int limitMs);

// " (held by process N)" when the system tells which process holds a lock on the file of `fd`
// (from /proc/locks), else "". For messages after a LockWithin that timed out.
std::string LockHolderText(int fd);

}  // namespace platform
