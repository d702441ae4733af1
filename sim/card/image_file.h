// Card images are small text files that may hold keys: written readable by the owner only, and
// replaced whole, so that a failed save leaves the earlier image as it was.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sim {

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
