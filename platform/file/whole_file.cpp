/*
 * Writes small files by whole replacement and reads them back under a size limit. ReplaceFileWhole
 * first clears old leftovers through RemoveStaleTemporaries. It then writes the text to a mkostemp
 * temporary "<path>.tmp-XXXXXX" in the same folder, sets its mode, syncs it, renames it over the
 * path and syncs the folder. Reads open through the file_checks openers and share ReadOpened,
 * which leaves `out` empty whenever it returns an error.
 */
#include "platform/file/whole_file.h"

#include "platform/file/file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>

namespace platform {

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // A slash at index 0 means the file is in the root; substr(0, 0) would give an empty string
    // instead of "/".
    return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// The mark between a file's name and the six characters mkostemp fills in. It keeps the
// temporaries apart from a person's own copies beside the file ("state.backup" is six letters
// after a dot too, and must never be taken for a leftover).
constexpr std::string_view kTemporaryMark = ".tmp-";

// A name that mkostemp made from "<base>.tmp-XXXXXX".
bool IsTemporaryOf(const std::string& name, const std::string& base) {
    // For base "state", head is 10, and a match is exactly 16 characters long, such as
    // "state.tmp-Ab3x9Z".
    const std::size_t head = base.size() + kTemporaryMark.size();
    if (name.size() != head + 6 || name.compare(0, base.size(), base) != 0 ||
        name.compare(base.size(), kTemporaryMark.size(), kTemporaryMark) != 0)
        return false;
    // Only ASCII letters and digits are accepted in the six filled-in characters.
    for (std::size_t i = head; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

}  // namespace

int RemoveStaleTemporaries(const std::string& path) {
    const std::string folder = FolderOf(path);
    // The file's own name: what follows the last slash, or the whole path for a bare name.
    const std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or listed counts as nothing removed rather than as an error.
    if (dirFd < 0) return 0;
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        ::close(dirFd);
        return 0;
    }
    const std::time_t now = std::time(nullptr);
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsTemporaryOf(name, base)) continue;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW judges a link named like a temporary as the link itself, so the
        // S_ISREG test below skips it.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // With kStaleTemporarySeconds at 60, a temporary modified 59 seconds ago is kept and one
        // modified 60 seconds ago is removed.
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || now - st.st_mtime < kStaleTemporarySeconds) continue;
        if (::unlinkat(dirFd, name.c_str(), 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

int ReplaceFileWhole(const std::string& path, std::string_view text, mode_t mode) {
    // The count is ignored, so the cleanup never fails the replace.
    RemoveStaleTemporaries(path);
    std::string tempPath = path + std::string(kTemporaryMark) + "XXXXXX";
    // mkostemp creates the file exclusively, so two writers never share a temporary, and it sits
    // in the target's folder so the rename stays within that folder.
    const int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    for (std::size_t done = 0; done < text.size() && error == 0;) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // EINTR retries without advancing; any other error ends the loop, and short writes
        // continue from `done`.
        if (n < 0 && errno != EINTR) error = errno;
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    // fchmod sets the final permissions on the descriptor, replacing the mode mkostemp created the
    // file with.
    if (error == 0 && ::fchmod(fd, mode) != 0) error = errno;
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // The descriptor is closed on every path; its error counts only when nothing failed before.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(tempPath.c_str(), path.c_str()) != 0) error = errno;
    // Up to and including the rename, any failure unlinks the temporary and leaves `path`
    // untouched.
    if (error != 0) {
        ::unlink(tempPath.c_str());
        return error;
    }
    // Make the rename itself durable.
    const int dirFd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced is not reported, because the file is already in
    // place.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return 0;
}

namespace {

// Reads an opened file from where it stands to its end into `out`; `fd` stays open.
int ReadDescriptorWhole(int fd, std::size_t maxBytes, std::string& out) {
    out.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        int error = n < 0 ? errno : 0;
        // The limit is checked before appending: with maxBytes 100, a first read of 101 bytes
        // gives 0 + 101 > 100 and therefore EFBIG.
        if (n > 0 && out.size() + static_cast<std::size_t>(n) > maxBytes) error = EFBIG;
        if (error != 0) out.clear();
        // n == 0 is end of file and returns 0 with every byte appended.
        if (error != 0 || n == 0) return error;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Reads what `opened` (0 and `fd`, or the error of the open) holds, and closes it.
int ReadOpened(int opened, int fd, std::size_t maxBytes, std::string& out) {
    out.clear();
    // An open error is returned as it is, and fd is not closed then.
    if (opened != 0) return opened;
    const int error = ReadDescriptorWhole(fd, maxBytes, out);
    ::close(fd);
    return error;
}

}  // namespace

int ReadFileWhole(const std::string& path, std::size_t maxBytes, std::string& out) {
    int fd = -1;
    const int opened = OpenRegularFile(path, O_RDONLY, fd);
    return ReadOpened(opened, fd, maxBytes, out);
}

int ReadTrustedFileWhole(const std::string& path, std::size_t maxBytes, std::string& out, std::string& reason) {
    int fd = -1;
    const int opened = OpenTrustedFile(path, O_RDONLY, fd, reason);
    return ReadOpened(opened, fd, maxBytes, out);
}

bool MayReplaceFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if ((st.st_mode & S_IWUSR) == 0 || ::access(path.c_str(), W_OK) != 0) return false;
    } else if (errno != ENOENT) {
        return false;
    }
    // Creating the temporary and renaming it need both write and search permission on the folder.
    return ::access(FolderOf(path).c_str(), W_OK | X_OK) == 0;
}

}  // namespace platform
