#include "doorbench/server/platform_server.h"

#include "doorbench/base/date_time.h"
#include "doorbench/crypto/tool_cipher.h"
#include "doorbench/records/door_records.h"
#include "platform/thread/open_files.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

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

template <typename Thread>
void JoinAll(std::vector<Thread>& threads) {
    for (Thread& t : threads)
        if (t.joinable()) t.join();
    threads.clear();
}

using Clock = std::chrono::steady_clock;

int MsUntil(Clock::time_point when) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 24 * 3600 * 1000));
}

// A whole number in [low, high] from the environment; nothing when unset, `fallback` and a problem
// line when set to anything else.
int EnvironmentNumber(const char* name, int fallback, int low, int high, int scale,
                      std::vector<std::string>& problems) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(value, &end, 10);
    if (errno != 0 || *end != '\0' || n < low || n > high) {
        problems.push_back(std::string(name) + " 不是" + std::to_string(low) + "到" + std::to_string(high) +
                           "之间的整数, 使用默认值" + std::to_string(fallback / scale));
        return fallback;
    }
    return static_cast<int>(n) * scale;
}

std::string ErrnoText(int error) { return std::to_string(error) + " " + std::strerror(error); }

// Descriptors kept for the rest of the program (files, the window's own sockets) beside the
// connections.
constexpr std::size_t kDescriptorReserve = 128;

// The connections the open-files limit leaves room for.
std::size_t DescriptorRoom() {
    const std::size_t limit = platform::OpenFilesLimit();
    if (limit == SIZE_MAX) return SIZE_MAX;
    return limit > kDescriptorReserve ? limit - kDescriptorReserve : 0;
}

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

// What a request's data are too short for: a malformed request, logged and not answered.
struct Malformed {
    std::string why;
};

// Builds the reply of one checked request into the fields (CreateAckStr); false when the request is
// not answered. Texts the request's memo gets go into `events`. A conversion error of a setting
// (ConvertError) is thrown; a request whose data are too short gives Malformed.
bool BuildReply(PlatformFields& f, std::int32_t command, std::span<const std::uint8_t> data, const ServerSettings& s,
                std::string& last_flow, const std::string& compact_now, std::vector<ServerEvent>& events) {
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
    case 0x0006: CreateAckStr(f, "8006", compact_now + "a1" + std::string(32, '0')); return true;
    case 0x0001: CreateAckStr(f, "8001", s.activation_key + Hex(StrToInt64(s.result), 2)); return true;
    case 0x0002:
        if (!s.allow_activation) {
            CreateAckStr(f, "8000", "");
            return true;
        } else {
            const std::string key = Ecb_3Des_Asc(RemoveBlanks(s.new_key), RemoveBlanks(KeyOf(f, f.g_GdCommSnr)));
            CreateAckStr(f, "8002",
                         compact_now + key + IP2HexStr(s.server_address) + Hex(StrToInt64(s.server_port), 4) +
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
    // Room for the cap: the usual soft limit of 1024 descriptors is far below it.
    platform::RaiseOpenFilesLimit(static_cast<std::size_t>(limits_.max_connections.load()) + kDescriptorReserve);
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
    ended_.notify_all();  // an accept waiting for a place stops waiting
    StopAcceptor(lock);
    for (auto& [id, c] : connections_) ::shutdown(c.fd, SHUT_RDWR);
    // Every connection thread ends once its socket is shut down; each moves itself to finished_.
    std::vector<Worker> running;
    for (auto& [id, c] : connections_) running.push_back(std::move(c.thread));
    std::vector<Worker> finished = std::move(finished_);
    lock.unlock();
    JoinAll(running);
    JoinAll(finished);
    lock.lock();
    connections_.clear();
    pending_ = {};
    JoinAll(finished_);
}

// ---- Limits ----

void PlatformServer::SetLimits(const Limits& l) {
    limits_.partial_wait_ms = l.partial_wait_ms;
    limits_.send_ms = l.send_ms;
    limits_.idle_ms = l.idle_ms;
    limits_.max_connections = l.max_connections;
    limits_.bad_input_ms = l.bad_input_ms;
    limits_.frames_per_second = l.frames_per_second;
    limits_.send_buffer = l.send_buffer;
}

PlatformServer::Limits PlatformServer::CurrentLimits() const {
    return {limits_.partial_wait_ms, limits_.send_ms,           limits_.idle_ms,    limits_.max_connections,
            limits_.bad_input_ms,    limits_.frames_per_second, limits_.send_buffer};
}

PlatformServer::Limits PlatformServer::LimitsFromEnvironment(std::vector<std::string>& problems) {
    Limits l;
    l.idle_ms = EnvironmentNumber("DOORBENCH_SERVER_IDLE_S", l.idle_ms, 1, 86400, 1000, problems);
    l.max_connections =
        EnvironmentNumber("DOORBENCH_SERVER_MAX_CONNECTIONS", l.max_connections, 1, 100000, 1, problems);
    return l;
}

// ---- Connections ----

void PlatformServer::Accept(int listen_fd) {
    for (;;) {
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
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
        if (const int size = limits_.send_buffer; size > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        std::vector<ServerEvent> events;
        {
            std::unique_lock lock(mutex_);
            if (shutting_down_) {
                ::close(fd);
                return;
            }
            // The cap, or fewer where the open-files limit leaves room for fewer.
            const std::size_t setting = static_cast<std::size_t>(limits_.max_connections.load());
            const std::size_t cap = std::min(setting, DescriptorRoom());
            const std::string cap_text = std::to_string(cap) + (cap < setting ? "(受进程可打开的文件数限制)" : "");
            const bool at_cap = connections_.size() >= cap;
            if (at_cap && pending_.Empty()) {
                // Every place is held by a controller that has sent a good frame: the new connection
                // is closed at once, so that the controller learns it and tries again later.
                ::close(fd);
                if (refused_++ == 0) events.push_back(Problem("平台服务连接数已达上限" + cap_text + ", 新连接被关闭"));
            } else {
                if (at_cap) {
                    // A connection that has not sent a good frame holds no place against a newcomer:
                    // one is closed, and the newcomer takes its place once its thread has ended.
                    const int closing = pending_.Next();
                    pending_.Remove(closing);
                    ::shutdown(connections_.at(closing).fd, SHUT_RDWR);
                    ended_.wait(lock, [&] { return shutting_down_ || connections_.count(closing) == 0; });
                    if (shutting_down_) {
                        ::close(fd);
                        return;
                    }
                    if (evicted_++ == 0)
                        events.push_back(Problem("平台服务连接数已达上限" + cap_text +
                                                 ", 关闭最早的未发来正确帧的连接以接受新连接"));
                } else {
                    if (refused_ > 0)
                        events.push_back(Problem("平台服务连接数上限: " + std::to_string(refused_) + "个连接被关闭"));
                    if (evicted_ > 0)
                        events.push_back(Problem("平台服务连接数上限: " + std::to_string(evicted_) +
                                                 "个未发来正确帧的连接为新连接让出位置"));
                    refused_ = evicted_ = 0;
                }
                const int id = next_id_++;
                try {
                    Worker worker(kConnectionStack, [this, id, fd] { Serve(id, fd); });
                    Connection& c = connections_[id];
                    c.fd = fd;
                    c.thread = std::move(worker);
                    pending_.Add(id, ntohl(peer.sin_addr.s_addr));
                } catch (const std::system_error& e) {
                    ::close(fd);
                    events.push_back(Problem(std::string("平台服务无法为连接启动线程: ") + e.what()));
                }
            }
        }
        if (!events.empty()) Report(std::move(events));
    }
}

namespace {

// What one connection has received since its last good frame (or since it opened) that made no
// good frame: the first bad piece is logged in full, the rest only counted (and the count logged
// when the connection ends).
struct BadInput {
    long logged = 0;            // pieces logged in full (0 or 1)
    long counted = 0;           // pieces after that, counted only
    bool in_run = false;        // bytes have come since the last good frame
    Clock::time_point since{};  // the first of them

    // Bytes arrived at `when`; a run already begun keeps its start.
    void Begin(Clock::time_point when) {
        if (!in_run) {
            in_run = true;
            since = when;
        }
    }
    // The events of one bad piece; `lines` builds the full ones.
    template <typename Lines>
    void Add(std::vector<ServerEvent>& events, Lines&& lines) {
        Begin(Clock::now());
        if (logged == 0) {
            lines(events);
            ++logged;
        } else {
            ++counted;
        }
    }
    void Good() { in_run = false; }
    bool TooLong(int limit_ms) const { return in_run && Clock::now() - since >= std::chrono::milliseconds(limit_ms); }
};

// Frames let through at a steady rate with a burst of as many: a connection that sends faster waits.
struct FrameRate {
    double tokens = -1;
    Clock::time_point last{};

    // How long the next frame must wait (0: at once; the frame is then counted).
    int WaitMs(int per_second) {
        const auto now = Clock::now();
        if (tokens < 0) {
            tokens = per_second;
            last = now;
        }
        tokens = std::min<double>(per_second, tokens + std::chrono::duration<double>(now - last).count() * per_second);
        last = now;
        if (tokens >= 1) {
            tokens -= 1;
            return 0;
        }
        return std::max(1, static_cast<int>((1 - tokens) * 1000 / per_second));
    }
};

}  // namespace

void PlatformServer::Serve(int id, int fd) {
    TelFrameReader reader;
    ConnectionMemory memory;
    BadInput bad;
    FrameRate rate;
    std::array<std::uint8_t, 1500> buffer{};
    std::string end_reason;  // why the server ended the connection (empty: the peer did, the cap, or shutdown)
    // Only good frames keep a connection: the idle limit runs from the last of them (from the
    // opening until the first), and a frame must arrive whole within the partial-frame wait from its
    // first byte, so that bytes trickled in one at a time hold nothing open.
    auto last_good = Clock::now();
    Clock::time_point frame_began{};
    bool proven = false;
    const auto bad_line = [](const Bytes& bytes, std::string problem) {
        return [&bytes, problem = std::move(problem)](std::vector<ServerEvent>& events) {
            const auto now = Now();
            events.push_back(Line(ServerMemo::Memo5, Stamp(now)));
            events.push_back(Line(ServerMemo::Memo5, "recv:" + BytesToHex(bytes)));
            events.push_back(Problem(problem));
        };
    };
    const auto ms = [](int n) { return std::chrono::milliseconds(n); };
    bool open = true;
    while (open) {
        auto wake = last_good + ms(limits_.idle_ms);
        if (reader.HasPartial()) wake = std::min(wake, frame_began + ms(limits_.partial_wait_ms));
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, MsUntil(wake));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready > 0) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            const auto received = Clock::now();
            if (!reader.HasPartial()) frame_began = received;
            bad.Begin(received);
            reader.Add(std::span(buffer.data(), static_cast<std::size_t>(n)));
            bool taken = false;
            for (;;) {
                TelFrameReader::Piece piece = reader.Take();
                if (piece.kind == TelFrameReader::Piece::None) break;
                taken = true;
                std::vector<ServerEvent> events;
                if (piece.kind == TelFrameReader::Piece::Garbage) {
                    bad.Add(events,
                            bad_line(piece.bytes, std::string("平台帧错误: ") +
                                                      TelCheckText(CheckTelFrame(piece.bytes, "")) + ", 不应答"));
                } else {
                    // A connection that sends faster than the frame rate is not read from meanwhile;
                    // a peer that closes or a shutdown ends the wait.
                    for (int wait; (wait = rate.WaitMs(std::max(1, limits_.frames_per_second.load()))) > 0;) {
                        pollfd hup{fd, POLLRDHUP, 0};
                        if (::poll(&hup, 1, wait) > 0) break;
                    }
                    const Handled handled = HandleFrame(piece.bytes, memory, events);
                    if (handled.bad) {
                        bad.Add(events, bad_line(piece.bytes, *handled.bad));
                    } else if (handled.checked) {
                        bad.Good();
                        last_good = Clock::now();
                        if (!std::exchange(proven, true)) Proven(id);
                    }
                    // The frame's lines are handed to the window before its reply goes out: once a
                    // controller holds its reply, what the window shows of that frame is on its way,
                    // and a reply that is slow to leave does not hold back the log.
                    if (!events.empty()) Report(std::exchange(events, {}));
                    std::string why;
                    if (!handled.reply.empty() && !SendReply(fd, handled.reply, why)) {
                        events.push_back(Problem("平台应答发送失败, 连接关闭: " + why));
                        open = false;
                    }
                    if (!handled.keep) open = false;
                }
                if (!events.empty()) Report(std::move(events));
                if (!open) break;
            }
            // What is left began in this receive.
            if (taken && reader.HasPartial()) {
                frame_began = received;
                bad.Begin(received);
            }
            if (!open) break;
        }
        const auto now = Clock::now();
        if (reader.HasPartial() && now >= frame_began + ms(limits_.partial_wait_ms)) {
            const Bytes piece = reader.DropPartial();
            std::vector<ServerEvent> events;
            bad.Add(events, bad_line(piece, "平台帧不完整(" + std::to_string(piece.size()) + "字节), 已丢弃, 不应答"));
            if (!events.empty()) Report(std::move(events));
        }
        // A frame still arriving within its wait is not judged yet.
        if (!reader.HasPartial() && bad.TooLong(limits_.bad_input_ms)) {
            end_reason = "平台连接只发来错误数据" + std::to_string(limits_.bad_input_ms / 1000) + "秒, 已关闭";
            break;
        }
        if (now >= last_good + ms(limits_.idle_ms)) {
            end_reason = "平台连接空闲超过" + std::to_string(limits_.idle_ms / 1000) + "秒, 已关闭";
            break;
        }
    }
    std::vector<ServerEvent> events;
    if (bad.counted > 0)
        events.push_back(Problem("平台连接另有" + std::to_string(bad.counted) + "段错误数据未逐条记录"));
    if (!end_reason.empty()) events.push_back(Problem(end_reason));
    // The socket is closed under the lock, so that Shutdown never shuts down a number reused since.
    std::vector<Worker> earlier;
    {
        std::lock_guard lock(mutex_);
        ::close(fd);
        auto it = connections_.find(id);
        if (it != connections_.end()) {  // else Shutdown took this thread to join it
            pending_.Remove(id);
            earlier = std::move(finished_);
            finished_.clear();
            finished_.push_back(std::move(it->second.thread));
            connections_.erase(it);
        }
    }
    ended_.notify_all();
    if (!events.empty()) Report(std::move(events));
    // Threads that ended before this one are joined here; the last one to end is joined by the next
    // (or by Shutdown).
    JoinAll(earlier);
}

void PlatformServer::Proven(int id) {
    std::lock_guard lock(mutex_);
    pending_.Remove(id);
}

void PlatformServer::Pending::Index(std::uint32_t address, bool in) {
    const std::set<int>& ids = of_address_[address];
    if (ids.empty()) return;
    const std::tuple key{ids.size(), -*ids.begin(), address};
    if (in) order_.insert(key);
    else order_.erase(key);
}

void PlatformServer::Pending::Add(int id, std::uint32_t address) {
    Index(address, false);
    of_address_[address].insert(id);
    Index(address, true);
    address_of_[id] = address;
}

void PlatformServer::Pending::Remove(int id) {
    const auto it = address_of_.find(id);
    if (it == address_of_.end()) return;
    const std::uint32_t address = it->second;
    address_of_.erase(it);
    Index(address, false);
    of_address_[address].erase(id);
    Index(address, true);
    if (of_address_[address].empty()) of_address_.erase(address);
}

int PlatformServer::Pending::Next() const { return -std::get<1>(*order_.rbegin()); }

bool PlatformServer::SendReply(int fd, const Bytes& reply, std::string& why) const {
    const auto end = Clock::now() + std::chrono::milliseconds(limits_.send_ms.load());
    std::size_t sent = 0;
    while (sent < reply.size()) {
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            why = ErrnoText(errno);
            return false;
        }
        const int wait = MsUntil(end);
        pollfd p{fd, POLLOUT, 0};
        if (wait == 0 || ::poll(&p, 1, wait) == 0) {
            why = "对方" + std::to_string(limits_.send_ms / 1000.0).substr(0, 3) + "秒内未接收(已发" +
                  std::to_string(sent) + "/" + std::to_string(reply.size()) + "字节)";
            return false;
        }
    }
    return true;
}

PlatformServer::Handled PlatformServer::HandleFrame(const Bytes& frame, ConnectionMemory& memory,
                                                    std::vector<ServerEvent>& events) {
    // The frame's check, its log texts and the settings snapshot need nothing shared (the cipher
    // routines keep nothing between calls): they are done before the frame lock is taken.
    const auto now = Now();
    const std::string stamp = Stamp(now);
    const std::string compact_now = CompactTime(now);
    const std::string received = "recv:" + BytesToHex(frame);
    // The key the frame's device acknowledged, else the communication key.
    const std::string key =
        state_.Locked([&frame](const PlatformFields& f) { return KeyOf(f, ReadTelFrame(frame).device); });
    TelCheck check = TelCheck::BadMac;
    try {
        check = CheckTelFrame(frame, key);
    } catch (const std::exception& e) {  // a key that is no key
        events.insert(events.end(), {Line(ServerMemo::Memo5, stamp), Line(ServerMemo::Memo5, received),
                                     Problem(std::string("平台通信密钥错误: ") + e.what())});
        return {};
    }
    if (check != TelCheck::Ok) {
        Handled handled;
        handled.bad = std::string("平台帧错误: ") + TelCheckText(check) + ", 不应答";
        return handled;
    }
    ServerSettings settings;
    {
        std::lock_guard lock(settings_mutex_);
        settings = settings_;
    }

    std::lock_guard frame_lock(frame_mutex_);
    Handled handled;
    handled.checked = true;
    bool answered = false;
    bool queue_acknowledged = false;
    std::string reply_text;
    std::string queued_text;  // a queued frame sent after the reply
    try {
        state_.Locked([&](PlatformFields& f) {
            const ReceivedRequest request = TakeReceivedFrame(f, frame);
            queue_acknowledged = request.queue_acknowledged;
            if (const auto memo = MemoOf(request.command)) {
                events.push_back(Line(*memo, stamp));
                events.push_back(Line(*memo, "recv:" + f.g_SverRecvStr));
            }
            answered = BuildReply(f, request.command, ReadTelFrame(frame).data, settings, memory.last_flow, compact_now,
                                  events);
            if (answered) {
                handled.reply.assign(f.g_SverSndbuf.begin(), f.g_SverSndbuf.begin() + f.g_SverSndLen);
                reply_text = f.g_SverSndStr;
            }
            // Queue mode: the oldest queued frame follows the reply to its device's heartbeat, on
            // that device's own connection, until the device acknowledges it.
            if (answered && request.command == 0x0006 && !f.queued.empty() &&
                f.queued.front().device == f.g_GdCommSnr) {
                const PlatformFields::QueuedFrame& q = f.queued.front();
                handled.reply.insert(handled.reply.end(), q.bytes.begin(), q.bytes.end());
                f.g_GdZhudongCmd = q.command;
                queued_text = BytesToHex(q.bytes);
            }
        });
    } catch (const Malformed& m) {
        events.push_back(Problem("平台请求错误: " + m.why + ", 不应答"));
    } catch (const std::exception& e) {
        // A setting that does not convert ends this connection, as the tool has always done.
        events.push_back(Problem(std::string("平台应答失败, 连接关闭: ") + e.what()));
        handled.keep = false;
    }
    if (answered) events.push_back(Line(ServerMemo::Memo11, "send:" + reply_text));
    if (!queued_text.empty()) events.push_back(Line(ServerMemo::Memo11, "send:" + queued_text));
    events.push_back(Line(ServerMemo::Memo5, stamp));
    events.push_back(Line(ServerMemo::Memo5, received));
    if (queue_acknowledged) events.push_back({ServerEvent::QueueAcknowledged, ServerMemo::Memo5, {}, {}});
    return handled;
}

void PlatformServer::Report(std::vector<ServerEvent>&& events) {
    if (sink_) sink_(std::move(events));
}

}  // namespace doorbench
