#include "doorbench/server/platform_server.h"

#include "doorbench/base/date_time.h"
#include "doorbench/crypto/tool_cipher.h"
#include "doorbench/records/door_records.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace doorbench {

namespace {

std::string Stamp(const platform::LocalTime& now) {
    return FormatDateTime(QStringLiteral("yyyy-mm-dd hh:nn:ss"), now).toStdString() + "----------";
}

std::string CompactTime(const platform::LocalTime& now) {
    return FormatDateTime(QStringLiteral("yyyymmddhhnnss"), now).toStdString();
}

// "%.2X" / "%.4X" of a 64-bit number: at least that many digits, more for larger values.
std::string Hex(std::int64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "%.*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

void JoinAll(std::vector<std::thread>& threads) {
    for (std::thread& t : threads)
        if (t.joinable()) t.join();
    threads.clear();
}

std::string ErrnoText(int error) { return std::to_string(error) + " " + std::strerror(error); }

ServerEvent Line(ServerMemo memo, std::string text) { return {ServerEvent::Line, memo, std::move(text), {}}; }
ServerEvent Problem(std::string text) { return {ServerEvent::Problem, ServerMemo::Memo5, std::move(text), {}}; }

// The memo that logs each answered request.
std::optional<ServerMemo> MemoOf(std::int32_t command) {
    switch (command) {
    case 0x0405: return ServerMemo::Memo11;
    case 0x4411: return ServerMemo::Memo6;
    case 0x0006: return ServerMemo::Memo12;
    case 0x0001: return ServerMemo::Memo15;
    case 0x0002: return ServerMemo::Memo3;
    default: return std::nullopt;
    }
}

// Sends all bytes; false (with errno kept) when the peer is gone or the send timed out.
bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// What a request's data are too short for: a malformed request, logged and not answered.
struct Malformed {
    std::string why;
};

// Builds the reply of one checked request into the fields (CreateAckStr); false when the request is
// not answered. Texts the request's memo gets go into `events`. A conversion error of a setting
// (ConvertError) is thrown; a request whose data are too short gives Malformed.
bool BuildReply(PlatformFields& f, std::int32_t command, std::span<const std::uint8_t> data, const ServerSettings& s,
                std::string& last_flow, const platform::LocalTime& now, std::vector<ServerEvent>& events) {
    switch (command) {
    case 0x0405: {
        if (data.empty()) throw Malformed{"记录上传没有记录数"};
        const std::size_t k = data[0];
        const std::size_t needed = k == 0 ? 1 : 1 + k * TSwipeRecord::kSize + 4;
        if (data.size() < needed)
            throw Malformed{"记录数" + std::to_string(k) + "超出帧长(需要" + std::to_string(needed) + "字节, 收到" +
                            std::to_string(data.size()) + "字节)"};
        for (std::size_t i = 0; i < k; ++i) {
            const auto bytes = data.subspan(1 + i * TSwipeRecord::kSize, TSwipeRecord::kSize);
            const TSwipeRecord r = TSwipeRecord::Decode(bytes);
            const std::string flow = BytesToHex(bytes.data() + 24, 4);
            ServerEvent row{ServerEvent::RecordRow, ServerMemo::Memo5, {}, {}};
            row.row = {std::to_string(r.event),
                       BytesToHex(r.issued.data(), r.issued.size()),
                       Hexstr4toInstr(BytesToHex(bytes.data() + 11, 4)),
                       BytesToHex(r.time.data(), r.time.size()),
                       std::to_string(r.door),
                       std::to_string(r.direction),
                       Hexstr4toInstr(flow)};
            events.push_back(std::move(row));
            last_flow = flow;
            const std::size_t after = 1 + (i + 1) * TSwipeRecord::kSize;
            events.push_back(
                {ServerEvent::RecordsLeft, ServerMemo::Memo5, Hexstr4toInstr(BytesToHex(data.data() + after, 4)), {}});
        }
        CreateAckStr(f, "8405", last_flow);
        return true;
    }
    case 0x4411: {
        if (data.size() < 22) throw Malformed{"在线验证数据不足22字节: " + std::to_string(data.size())};
        const std::string card = Hexstr4toInstr(BytesToHex(data.data() + 10, 4));
        const std::uint8_t door = data[21];
        if (card != s.card || door > 3 || !s.doors[door]) return false;
        CreateAckStr(f, "4407", Hex(door, 2) + Hex(s.action, 2) + Hex(StrToInt64(s.delay), 4));
        return true;
    }
    case 0x0006: CreateAckStr(f, "8006", CompactTime(now) + "a1" + std::string(32, '0')); return true;
    case 0x0001: CreateAckStr(f, "8001", s.activation_key + Hex(StrToInt64(s.result), 2)); return true;
    case 0x0002:
        if (!s.allow_activation) {
            CreateAckStr(f, "8000", "");
            return true;
        } else {
            const std::string key = Ecb_3Des_Asc(RemoveBlanks(s.new_key), RemoveBlanks(f.g_GdCommPwd));
            CreateAckStr(f, "8002",
                         CompactTime(now) + key + IP2HexStr(s.server_address) + Hex(StrToInt64(s.server_port), 4) +
                             s.application_id + s.boot_password);
            return true;
        }
    default: return false;
    }
}

}  // namespace

PlatformServer::PlatformServer(PlatformState& state, Sink sink) : state_(state), sink_(std::move(sink)) {}

PlatformServer::~PlatformServer() { Shutdown(); }

void PlatformServer::SetSettings(const ServerSettings& settings) {
    std::lock_guard lock(settings_mutex_);
    settings_ = settings;
}

bool PlatformServer::Listening() const {
    std::lock_guard lock(mutex_);
    return listen_fd_ >= 0;
}

std::uint16_t PlatformServer::Port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

std::size_t PlatformServer::Connections() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

PlatformServer::ListenResult PlatformServer::Listen(std::uint16_t port) {
    std::unique_lock lock(mutex_);
    if (shutting_down_) return {false, 0, "server shut down"};
    if (listen_fd_ >= 0 && port != 0 && port == port_) return {true, port_, {}};
    StopAcceptor(lock);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {false, 0, "socket: " + ErrnoText(errno)};
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = errno;
        ::close(fd);
        return {false, 0, "bind " + std::to_string(port) + ": " + ErrnoText(error)};
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        return {false, 0, "listen: " + ErrnoText(error)};
    }
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    listen_fd_ = fd;
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this, fd] { Accept(fd); });
    return {true, port_, {}};
}

void PlatformServer::StopListening() {
    std::unique_lock lock(mutex_);
    StopAcceptor(lock);
}

// With mutex_ held; released while the accepting thread is joined.
void PlatformServer::StopAcceptor(std::unique_lock<std::mutex>& lock) {
    if (listen_fd_ < 0) return;
    const int fd = std::exchange(listen_fd_, -1);
    port_ = 0;
    ::shutdown(fd, SHUT_RDWR);  // wakes the blocked accept
    std::thread acceptor = std::move(acceptor_);
    lock.unlock();
    acceptor.join();
    ::close(fd);
    lock.lock();
}

void PlatformServer::Shutdown() {
    std::unique_lock lock(mutex_);
    shutting_down_ = true;
    StopAcceptor(lock);
    for (auto& [id, c] : connections_) ::shutdown(c.fd, SHUT_RDWR);
    // Every connection thread ends once its socket is shut down; each moves itself to finished_.
    std::vector<std::thread> running;
    for (auto& [id, c] : connections_) running.push_back(std::move(c.thread));
    std::vector<std::thread> finished = std::move(finished_);
    lock.unlock();
    JoinAll(running);
    JoinAll(finished);
    lock.lock();
    connections_.clear();
    JoinAll(finished_);
}

void PlatformServer::Accept(int listen_fd) {
    for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                errno == ENOMEM) {
                if (errno != EINTR && errno != ECONNABORTED) {
                    Report({Problem("平台服务接受连接失败: " + ErrnoText(errno))});
                    ::poll(nullptr, 0, 100);
                }
                std::lock_guard lock(mutex_);
                if (listen_fd_ == listen_fd) continue;
            }
            return;  // the listening socket was shut down
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const int send_ms = send_timeout_ms_;
        timeval tv{send_ms / 1000, (send_ms % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::lock_guard lock(mutex_);
        if (shutting_down_) {
            ::close(fd);
            return;
        }
        const int id = next_id_++;
        Connection& c = connections_[id];
        c.fd = fd;
        c.thread = std::thread([this, id, fd] { Serve(id, fd); });
    }
}

void PlatformServer::Serve(int id, int fd) {
    TelFrameReader reader;
    ConnectionMemory memory;
    std::array<std::uint8_t, 1500> buffer{};
    bool open = true;
    while (open) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, reader.HasPartial() ? partial_wait_ms_.load() : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            const Bytes piece = reader.DropPartial();
            const auto now = Now();
            Report({Line(ServerMemo::Memo5, Stamp(now)), Line(ServerMemo::Memo5, "recv:" + BytesToHex(piece)),
                    Problem("平台帧不完整(" + std::to_string(piece.size()) + "字节), 已丢弃, 不应答")});
            continue;
        }
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        reader.Add(std::span(buffer.data(), static_cast<std::size_t>(n)));
        for (;;) {
            TelFrameReader::Piece piece = reader.Take();
            if (piece.kind == TelFrameReader::Piece::None) break;
            if (piece.kind == TelFrameReader::Piece::Garbage) {
                const auto now = Now();
                Report(
                    {Line(ServerMemo::Memo5, Stamp(now)), Line(ServerMemo::Memo5, "recv:" + BytesToHex(piece.bytes)),
                     Problem(std::string("平台帧错误: ") + TelCheckText(CheckTelFrame(piece.bytes, "")) + ", 不应答")});
                continue;
            }
            if (!HandleFrame(fd, piece.bytes, memory)) {
                open = false;
                break;
            }
        }
    }
    // The socket is closed under the lock, so that Shutdown never shuts down a number reused since.
    std::vector<std::thread> earlier;
    std::lock_guard lock(mutex_);
    ::close(fd);
    auto it = connections_.find(id);
    if (it == connections_.end()) return;  // Shutdown took this thread to join it
    earlier = std::move(finished_);
    finished_.clear();
    finished_.push_back(std::move(it->second.thread));
    connections_.erase(it);
    // Threads that ended before this one are joined here; the last one to end is joined by the next
    // (or by Shutdown).
    JoinAll(earlier);
}

bool PlatformServer::HandleFrame(int fd, const Bytes& frame, ConnectionMemory& memory) {
    std::lock_guard frame_lock(frame_mutex_);
    const auto now = Now();
    const std::string stamp = Stamp(now);
    const std::string received = "recv:" + BytesToHex(frame);
    std::vector<ServerEvent> events;
    const std::string key = state_.Locked([](const PlatformFields& f) { return f.g_GdCommPwd; });
    TelCheck check = TelCheck::BadMac;
    try {
        check = CheckTelFrame(frame, key);
    } catch (const std::exception& e) {  // a key that is no key
        Report({Line(ServerMemo::Memo5, stamp), Line(ServerMemo::Memo5, received),
                Problem(std::string("平台通信密钥错误: ") + e.what())});
        return true;
    }
    if (check != TelCheck::Ok) {
        Report({Line(ServerMemo::Memo5, stamp), Line(ServerMemo::Memo5, received),
                Problem(std::string("平台帧错误: ") + TelCheckText(check) + ", 不应答")});
        return true;
    }
    ServerSettings settings;
    {
        std::lock_guard lock(settings_mutex_);
        settings = settings_;
    }

    bool keep = true;
    bool answered = false;
    bool queue_acknowledged = false;
    Bytes reply;
    std::string reply_text;
    try {
        state_.Locked([&](PlatformFields& f) {
            const ReceivedRequest request = TakeReceivedFrame(f, frame);
            queue_acknowledged = request.queue_acknowledged;
            if (const auto memo = MemoOf(request.command)) {
                events.push_back(Line(*memo, stamp));
                events.push_back(Line(*memo, "recv:" + f.g_SverRecvStr));
            }
            answered =
                BuildReply(f, request.command, ReadTelFrame(frame).data, settings, memory.last_flow, now, events);
            if (answered) {
                reply.assign(f.g_SverSndbuf.begin(), f.g_SverSndbuf.begin() + f.g_SverSndLen);
                reply_text = f.g_SverSndStr;
            }
        });
    } catch (const Malformed& m) {
        events.push_back(Problem("平台请求错误: " + m.why + ", 不应答"));
    } catch (const std::exception& e) {
        // A setting that does not convert ends this connection, as the tool has always done.
        events.push_back(Problem(std::string("平台应答失败, 连接关闭: ") + e.what()));
        keep = false;
    }
    if (answered) {
        if (!reply.empty() && !SendAll(fd, reply.data(), reply.size()))
            events.push_back(Problem("平台应答发送失败: " + ErrnoText(errno)));
        events.push_back(Line(ServerMemo::Memo11, "send:" + reply_text));
    }
    events.push_back(Line(ServerMemo::Memo5, stamp));
    events.push_back(Line(ServerMemo::Memo5, received));
    if (queue_acknowledged) events.push_back({ServerEvent::QueueAcknowledged, ServerMemo::Memo5, {}, {}});
    Report(std::move(events));
    return keep;
}

void PlatformServer::Report(std::vector<ServerEvent>&& events) {
    if (sink_) sink_(std::move(events));
}

}  // namespace doorbench
