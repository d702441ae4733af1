// The messages between the pcscd reader driver (ifd/) and the reader server (reader_server.h),
// over one connection to the server's Unix socket per reader.
//
// Every message is a 2-byte big-endian length and that many bytes. A request is
//   op(1) reader(1) arguments...
// and its answer is
//   status(1) results...
// The card in a reader is known by its serial (4 bytes, big-endian; 0 = no card), a new number at
// every insertion, so that the driver sees a swap even between two of pcscd's presence polls.
#pragma once

#include <cstdint>

namespace sim::wire {

enum Op : std::uint8_t {
    kPresence = 'P',   // -> serial
    kPowerUp = 'U',    // -> serial, ATR        (kNoCard when the reader is empty)
    kPowerDown = 'D',  // -> nothing
    kTransmit = 'T',   // serial(4) room(2) command... -> reply (kNoCard when that card is gone)
};

enum Status : std::uint8_t {
    kOk = 0,
    kNoCard = 1,
    kCommError = 2,
    kBadRequest = 3,
};

constexpr std::uint32_t kMaxMessage = 0xFFFF;

}  // namespace sim::wire

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace sim::wire {

inline bool WriteAll(int fd, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool ReadAll(int fd, std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::recv(fd, data, length, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool SendMessage(int fd, const std::vector<std::uint8_t>& message) {
    if (message.size() > kMaxMessage) return false;
    // Length and payload leave in one write, so that the peer finds a whole message at once.
    std::vector<std::uint8_t> frame;
    frame.reserve(2 + message.size());
    frame.push_back(static_cast<std::uint8_t>(message.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(message.size()));
    frame.insert(frame.end(), message.begin(), message.end());
    return WriteAll(fd, frame.data(), frame.size());
}

inline bool ReceiveMessage(int fd, std::vector<std::uint8_t>* message) {
    std::uint8_t head[2];
    if (!ReadAll(fd, head, 2)) return false;
    message->resize(static_cast<std::size_t>(head[0]) << 8 | head[1]);
    return ReadAll(fd, message->data(), message->size());
}

inline void PutU32(std::vector<std::uint8_t>* out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<std::uint8_t>(value >> shift));
}

inline std::uint32_t GetU32(const std::uint8_t* in) {
    return std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 | std::uint32_t{in[2]} << 8 | in[3];
}

}  // namespace sim::wire
