// Test support: a client of the reader server's socket that speaks as the pcscd reader driver
// does (sim/readers/wire.h), one request at a time.
#pragma once

#include "sim/readers/reader_server.h"
#include "sim/readers/wire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

namespace sim::test_support {

// A connection to the server's socket; -1 with errno when refused.
inline int Dial(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// One request and its answer; nothing when the connection ended instead.
inline std::optional<Bytes> Ask(int fd, wire::Op op, std::uint8_t reader, const Bytes& arguments = {}) {
    Bytes request = {op, reader};
    request.insert(request.end(), arguments.begin(), arguments.end());
    Bytes answer;
    if (!wire::SendMessage(fd, request) || !wire::ReceiveMessage(fd, &answer) || answer.empty()) return std::nullopt;
    return answer;
}

// The serial the power-up gave, 0 when it failed.
inline std::uint32_t PowerUp(int fd, std::uint8_t reader) {
    const auto answer = Ask(fd, wire::kPowerUp, reader);
    return answer && (*answer)[0] == wire::kOk && answer->size() >= 5 ? wire::GetU32(&(*answer)[1]) : 0;
}

// Waits until the server holds `count` connection threads (an ended connection's thread is joined
// only after its cards were powered down).
inline bool ThreadsComeTo(const ReaderServer& server, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(5)))
        if (server.ConnectionThreads() == count) return true;
    return false;
}

}  // namespace sim::test_support
