// Card images are small text files that may hold keys: written readable by the owner only, and
// replaced whole, so that a failed save leaves the earlier image as it was.
#pragma once

#include "platform/file/file_checks.h"
#include "platform/file/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sim {

// Images are small; anything larger is no image of ours.
inline constexpr std::size_t kMaxImageFileBytes = 1 << 20;

// The text of an image file. Throws std::runtime_error naming `what`, the file and the reason when
// it cannot be read; a FIFO, a device or a socket is refused without waiting on it.
inline std::string ReadImageFile(const std::string& path, const std::string& what) {
    std::string text;
    if (const int error = platform::ReadFileWhole(path, kMaxImageFileBytes, text))
        throw std::runtime_error("cannot read " + what + " " + path + ": " +
                                 (error == EFBIG ? std::string("larger than 1 MiB") : platform::FileErrorText(error)));
    return text;
}

inline void WriteImageFile(const std::string& path, const std::string& text, const std::string& what) {
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + what + " " + path + ": " + std::strerror(errno));
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int reason = written ? 0 : (errno != 0 ? errno : ENOSPC);
    if (::close(fd) != 0 && reason == 0) reason = errno;
    if (reason == 0 && std::rename(tmp.c_str(), path.c_str()) != 0) reason = errno;
    if (reason != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + what + " " + path + ": " + std::strerror(reason));
    }
}

}  // namespace sim
