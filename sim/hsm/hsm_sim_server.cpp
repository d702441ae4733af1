/*
 * Serves the simulated HSM on loopback from one background thread that alone owns the sockets and
 * the connection list. Start holds the port with a socket that never listens, opens a listener and
 * a wake pipe, then starts Run. Other threads change faults or request drops under lock_, wake the
 * loop through the pipe, and wait until it reports the change applied. Each pass of Run applies
 * changes, flushes due replies, and polls until the earliest due time. It then accepts and reads:
 * Receive cuts frames, and Answer queues timed outputs for Flush.
 */
#include "sim/hsm/hsm_sim_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sim/hsm/hsm_sim_commands.h"

namespace sim::hsm {

namespace {

using Clock = std::chrono::steady_clock;

// Out of descriptors or kernel memory: accepting again at once would fail again.
bool AtResourceLimit(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

}  // namespace

// Only stores the keys; no socket or thread exists until Start.
HsmSimServer::HsmSimServer(KeyStore keys, FrameKeys frameKeys) : keys_(std::move(keys)), frameKeys_(frameKeys) {}

HsmSimServer::~HsmSimServer() { Stop(); }

std::uint16_t HsmSimServer::Start(std::uint16_t port) {
    port_ = port;
    // Holding the port first turns port 0 into a real port, which the listener then binds as well;
    // errno is saved before ReleasePort can change it.
    if (!HoldPort() || !OpenListener()) {
        const int reason = errno;
        ReleasePort();
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(reason));
    }
    int pipeEnds[2];
    // Non-blocking ends: Wake never blocks on a full pipe, and Run's drain loop stops once the
    // pipe is empty.
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(listener_);
        listener_ = -1;
        ReleasePort();
        throw std::runtime_error("HSM simulator: no pipe");
    }
    wakeRead_ = pipeEnds[0];
    wakeWrite_ = pipeEnds[1];
    thread_ = std::thread(&HsmSimServer::Run, this);
    return port_;
}

void HsmSimServer::Stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Set under the lock that Run reads it under at the top of each pass; Wake then breaks Run
        // out of its poll.
        stop_ = true;
    }
    Wake();
    // connections_ belongs to the server thread, so it is touched only after the join.
    thread_.join();
    for (auto& connection : connections_) Close(connection);
    connections_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    ReleasePort();
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void HsmSimServer::SetFaults(const HsmSimFaults& faults) {
    std::unique_lock<std::mutex> guard(lock_);
    faults_ = faults;
    WaitApplied(guard);
}

void HsmSimServer::DropConnections(bool reset) {
    std::unique_lock<std::mutex> guard(lock_);
    dropRequested_ = true;
    dropByReset_ = reset;
    WaitApplied(guard);
}

// Run copies changeCount_ in the same locked snapshot as the faults, so appliedCount_ reaching
// this number means a pass has read this change. Two quick calls numbered 1 and 2 can both be
// released by one pass that read 2. The wait releases lock_, which Run needs, and stop_ frees
// waiters when the server stops.
void HsmSimServer::WaitApplied(std::unique_lock<std::mutex>& guard) {
    const unsigned change = ++changeCount_;
    if (!thread_.joinable()) return;  // not serving: taken in when it starts
    Wake();
    changed_.wait(guard, [&] { return appliedCount_ >= change || stop_; });
}

int HsmSimServer::ConnectionCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return connectionCount_;
}

size_t HsmSimServer::RequestCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requestCount_;
}

std::vector<Bytes> HsmSimServer::Requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return {requests_.begin(), requests_.end()};
}

// changed_ is notified after each accept and each opened request, so these waits wake as the
// counts grow.
bool HsmSimServer::WaitForConnections(int count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return connectionCount_ >= count; });
}

bool HsmSimServer::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return requestCount_ >= count; });
}

// A write that fails on a full pipe is ignored, because the bytes already in the pipe will wake
// poll.
void HsmSimServer::Wake() {
    if (wakeWrite_ < 0) return;
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wakeWrite_, &byte, 1);
}

namespace {

// A TCP socket that may be bound to the port of the server's other socket (the one that holds the
// port, which never listens) while it listens. A port where another program listens stays
// refused: the server owns its port, no SO_REUSEPORT sharing of connections with a second copy.
int PortSharingSocket() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return s;
}

bool Bind(int s, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

bool HsmSimServer::HoldPort() {
    int s = PortSharingSocket();
    if (s < 0) return false;
    sockaddr_in address{};
    socklen_t size = sizeof address;
    // getsockname reads back the port the kernel chose; errno is kept across close so that Start
    // reports the failing call.
    if (!Bind(s, port_) || ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        const int reason = errno;
        ::close(s);
        errno = reason;
        return false;
    }
    port_ = ntohs(address.sin_port);  // chosen once, at Start; reopening the listener keeps it
    portHolder_ = s;
    return true;
}

void HsmSimServer::ReleasePort() {
    if (portHolder_ >= 0) ::close(portHolder_);
    portHolder_ = -1;
}

bool HsmSimServer::OpenListener() {
    int s = PortSharingSocket();
    if (s < 0) return false;
    if (!Bind(s, port_) || ::listen(s, 16) != 0) {
        const int reason = errno;
        ::close(s);
        errno = reason;
        return false;
    }
    listener_ = s;
    return true;
}

void HsmSimServer::Run() {
    for (;;) {
        HsmSimFaults faults;
        bool drop;
        bool reset;
        unsigned change;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stop_) return;
            faults = faults_;
            drop = dropRequested_;
            reset = dropByReset_;
            // Cleared under the same lock it was read under, so a drop requested during this pass
            // carries over to the next one.
            dropRequested_ = false;
            change = changeCount_;
        }
        if (drop) {
            for (auto& connection : connections_) Close(connection, reset);
            connections_.clear();
        }
        if (faults.refuse && listener_ >= 0) {
            ::close(listener_);  // the port stays held by portHolder_
            listener_ = -1;
        }
        // When reopening fails, listener_ stays -1 and the 20 ms timeout below makes the next pass
        // try again.
        if (!faults.refuse && listener_ < 0) OpenListener();  // tried again below when it fails
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Marked applied only after drops and listener changes are done, which is what lets
            // SetFaults take effect before it returns.
            appliedCount_ = change;
        }
        changed_.notify_all();

        const auto now = Clock::now();
        for (auto& connection : connections_) Flush(connection, now);
        // Removes connections closed by Flush just now or by Receive in the last pass, before the
        // poll list is built, so poll slots line up with connections_.
        std::erase_if(connections_, [](const Connection& c) { return c.socket < 0; });

        int timeoutMs = listener_ < 0 && !faults.refuse ? 20 : -1;
        // Rounded up and never negative: a reply due in 3.2 ms gives 4 ms, so poll does not wake
        // just early and spin. The shortest wait wins.
        auto waitUntil = [&](Clock::time_point when) {
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
            int ms = static_cast<int>(std::max<long long>(0, wait));
            timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
        };
        const bool acceptPaused = now < acceptPausedUntil_;
        if (acceptPaused) waitUntil(acceptPausedUntil_);
        for (const auto& connection : connections_) {
            if (connection.outputs.empty()) continue;
            // Output the client does not take is waited for with POLLOUT, up to the stall limit.
            const auto due = connection.outputs.front().due;
            waitUntil(connection.waitingToSend ? due + kStallLimit : due);
        }

        // Slot 0 is the wake pipe and slot 1 the listener (-1, which poll ignores, while accepting
        // is paused or nothing listens). After them comes one slot per connection, in connections_
        // order.
        std::vector<pollfd> fds{{wakeRead_, POLLIN, 0}, {acceptPaused ? -1 : listener_, POLLIN, 0}};
        for (const auto& connection : connections_)
            fds.push_back(
                {connection.socket, static_cast<short>(POLLIN | (connection.waitingToSend ? POLLOUT : 0)), 0});
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) return;

        if (fds[0].revents & POLLIN) {
            char drain[64];
            // Drained to empty so that the still-readable pipe does not make the next poll return
            // at once.
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
        if (listener_ >= 0 && (fds[1].revents & POLLIN)) Accept();
        // A connection Accept just appended has no poll slot; the fds.size() bound keeps it out
        // until the next pass.
        for (size_t i = 0; i + 2 < fds.size() && i < connections_.size(); ++i) {
            if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) Receive(connections_[i]);
        }
    }
}

void HsmSimServer::Accept() {
    int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s < 0) {
        // A pending connection keeps the listener readable, so at a resource limit accept would
        // fail on every pass; pausing lets existing clients be served meanwhile.
        if (AtResourceLimit(errno)) acceptPausedUntil_ = Clock::now() + kAcceptPause;
        return;
    }
    // Replies are small: a fixed kernel buffer keeps what one client can leave unread bounded.
    const int sendBuffer = 16 * 1024;
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    connections_.push_back(Connection{s, {}, {}, 0, false});
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++connectionCount_;
    }
    changed_.notify_all();
}

void HsmSimServer::Receive(Connection& connection) {
    std::uint8_t chunk[512];
    ssize_t n = ::recv(connection.socket, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        Close(connection);
        return;
    }
    connection.input.insert(connection.input.end(), chunk, chunk + n);
    // Frames are cut by their LEN byte: LEN 0x16 means 24 bytes in all. A partial frame stays in
    // input until the next recv.
    while (connection.input.size() >= 2) {
        if (connection.input[0] != 0x02) {  // not a frame: nothing after it can be trusted
            Close(connection);
            return;
        }
        const size_t length = connection.input[1] + 2u;
        if (connection.input.size() < length) return;
        Bytes frame(connection.input.begin(), connection.input.begin() + length);
        connection.input.erase(connection.input.begin(), connection.input.begin() + length);
        auto payload = OpenFrame(frameKeys_, frame);
        // A frame that fails to open closes the connection, and anything after it is dropped.
        if (!payload) {
            Close(connection);
            return;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++requestCount_;
            requests_.push_back(*payload);
            if (requests_.size() > kKeptRequests) requests_.pop_front();
        }
        changed_.notify_all();
        Answer(connection, *payload);
        if (connection.queuedBytes > kMaxQueuedBytes) {  // asks and never takes the answers
            Close(connection, true);
            return;
        }
    }
}

void HsmSimServer::Answer(Connection& connection, const Bytes& payload) {
    // Faults are copied once per request, so a change applies from the next request on; with
    // noReply the request is still counted and kept.
    HsmSimFaults faults;
    {
        std::lock_guard<std::mutex> guard(lock_);
        faults = faults_;
    }
    if (faults.noReply) return;
    // The forced error names payload byte 1, the command code of the B0 xx commands, or 0 when the
    // payload is shorter than two bytes.
    Bytes reply = faults.errorCode >= 0
                      ? ErrorReply(payload.size() > 1 ? payload[1] : 0, static_cast<std::uint8_t>(faults.errorCode))
                      : HandleRequest(keys_, payload);
    if (faults.replyLength >= 0) reply.resize(static_cast<size_t>(faults.replyLength), 0x00);
    // Applied after the resize, and only inside the reply's final length.
    if (faults.patchOffset >= 0 && static_cast<size_t>(faults.patchOffset) < reply.size()) {
        reply[static_cast<size_t>(faults.patchOffset)] = faults.patchValue;
    }

    Bytes bytes;
    if (faults.emptyFirst) bytes = SealFrame(frameKeys_, {});
    if (faults.garbage) {
        bytes.insert(bytes.end(), 16, 0x55);
    } else {
        Bytes block = PlainBlock(reply);
        const size_t c = block.size();
        // Both length faults are sealed with SealBlock, so the MAC stays right. For a 10-byte
        // reply C is 16, which gives 7 (one below what OpenFrame takes) or 16.
        if (faults.lengthByteLow) block[0] = static_cast<std::uint8_t>(c - 9);
        if (faults.lengthByteFull) block[0] = static_cast<std::uint8_t>(c);
        Bytes frame = SealBlock(frameKeys_, block);
        if (faults.wrongMac) frame.back() ^= 0x01;
        // A LEN one higher makes the reader expect one byte more than the frame holds.
        if (faults.wrongLength) frame[1] = static_cast<std::uint8_t>(frame[1] + 1);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    if (faults.trailingReply) {
        Bytes other = reply;
        // Byte 0 is kept and every later byte is inverted, so the second reply differs wherever it
        // has more than one byte.
        for (size_t i = 1; i < other.size(); ++i) other[i] ^= 0xFF;
        Bytes frame = SealFrame(frameKeys_, other);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }

    auto start = Clock::now() + std::chrono::milliseconds(faults.delayMs);
    // Never earlier than the last queued output, which keeps each connection's outputs in due
    // order.
    if (!connection.outputs.empty()) start = std::max(start, connection.outputs.back().due);
    if (faults.closeMidReply) {
        // Only the first half of all the bytes goes out before the close, and pieces and gaps are
        // not used: 24 bytes give 12.
        connection.outputs.push_back({Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2), start, true});
        connection.queuedBytes += bytes.size() / 2;
        return;
    }
    connection.queuedBytes += bytes.size();
    // Each piece takes the remaining bytes divided by the pieces left, rounded down, so the last
    // piece ends exactly at the end: 24 bytes in 5 pieces give 4, 5, 5, 5, 5, each pieceGapMs
    // after the one before.
    const size_t pieces = static_cast<size_t>(std::clamp(faults.pieces, 1, static_cast<int>(bytes.size())));
    size_t at = 0;
    for (size_t i = 0; i < pieces; ++i) {
        size_t size = (bytes.size() - at) / (pieces - i);
        connection.outputs.push_back({Bytes(bytes.begin() + at, bytes.begin() + at + size),
                                      start + std::chrono::milliseconds(faults.pieceGapMs) * i, false});
        at += size;
    }
}

// Sends due outputs front to back and keeps partial progress in sent. A socket that takes nothing
// sets waitingToSend, so Run polls it for POLLOUT.
void HsmSimServer::Flush(Connection& connection, Clock::time_point now) {
    while (connection.socket >= 0 && !connection.outputs.empty() && connection.outputs.front().due <= now) {
        Output& output = connection.outputs.front();
        if (output.sent < output.bytes.size()) {
            const ssize_t n = ::send(connection.socket, output.bytes.data() + output.sent,
                                     output.bytes.size() - output.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                connection.waitingToSend = true;
                // The stall is counted from the output's due time: an output not taken 5 s after
                // it was due resets the connection.
                if (now - output.due >= kStallLimit) Close(connection, true);  // does not take its replies
                return;
            }
            if (n <= 0) {  // the client went
                Close(connection);
                return;
            }
            connection.waitingToSend = false;
            output.sent += static_cast<size_t>(n);
            connection.queuedBytes -= static_cast<size_t>(n);
            // After a partial send the rest is tried at once; a socket that then takes nothing
            // sets waitingToSend.
            if (output.sent < output.bytes.size()) continue;
        }
        const bool closeAfter = output.closeAfter;
        connection.outputs.erase(connection.outputs.begin());
        if (closeAfter) Close(connection);
    }
}

// Clearing the socket and the queued state makes a repeated Close do nothing and lets Run's
// erase_if remove the connection.
void HsmSimServer::Close(Connection& connection, bool reset) {
    if (reset && connection.socket >= 0) {
        // What the client did not take is dropped at once instead of waiting in the kernel behind
        // a window that never opens; the client learns it from the reset.
        const linger abort{1, 0};
        ::setsockopt(connection.socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (connection.socket >= 0) ::close(connection.socket);
    connection.socket = -1;
    connection.outputs.clear();
    connection.queuedBytes = 0;
    connection.waitingToSend = false;
}

}  // namespace sim::hsm
