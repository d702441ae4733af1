/*
 * Runs a simulated door controller on one background thread that polls a stop pipe, loopback TCP
 * and UDP sockets and an optional serial line. OnStreamBytes and OnDatagram cut frames from the
 * input. Serve (maintenance frames) or ServePlatform checks, logs and dispatches each frame to
 * handlers over ControllerState under mutex_. Answers go through QueueAnswer into outgoing_, which
 * SendDue sends once due. streams_ and outgoing_ are used only by that thread, while the state,
 * handlers, knobs and log are shared with callers through mutex_ and the logged_ condition
 * variable. The clock keeps a base time plus elapsed steady time, so it advances without updates.
 */
#include "sim/doorctl/doorctl_sim.h"

#include "sim/crypto/des.h"
#include "sim/doorctl/door_access.h"
#include "sim/doorctl/maintenance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
// Opens every maintenance frame, request and reply alike.
constexpr std::uint8_t kHead[] = {0xA1, 0xA2, 0xA3};

// Reports the current errno, so a caller that closes a descriptor first must restore errno, as
// BoundLoopbackSocket does.
[[noreturn]] void Fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// TCP frames end in a 4-byte MAC; UDP and serial frames end in a 1-byte XOR.
std::size_t CheckSize(Transport t) { return t == Transport::Tcp ? 4 : 1; }

// XOR of all bytes: {0x01, 0x03} gives 0x02.
std::uint8_t Xor(const std::uint8_t* data, std::size_t size) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < size; ++i) x ^= data[i];
    return x;
}

std::array<std::uint8_t, 4> Mac(const std::array<std::uint8_t, 16>& key, const std::uint8_t* data, std::size_t size) {
    const crypto::Block mac = crypto::RetailMac(key, crypto::PadIso(std::span(data, size)));
    return {mac[0], mac[1], mac[2], mac[3]};
}

// Appends the check of the transport to a frame without one.
void AppendCheck(Bytes& frame, Transport transport, const std::array<std::uint8_t, 16>& key) {
    if (transport == Transport::Tcp) {
        const auto mac = Mac(key, frame.data(), frame.size());
        frame.insert(frame.end(), mac.begin(), mac.end());
    } else {
        frame.push_back(Xor(frame.data(), frame.size()));
    }
}

// The frame must hold at least the check. OnDatagram guarantees this with its 13-byte minimum and
// OnStreamBytes with its length of at least 7. The MAC comparison takes constant time.
bool CheckPasses(const Bytes& frame, Transport transport, const std::array<std::uint8_t, 16>& key) {
    const std::size_t body = frame.size() - CheckSize(transport);
    if (transport != Transport::Tcp) return Xor(frame.data(), body) == frame[body];
    const auto mac = Mac(key, frame.data(), body);
    return crypto::EqualConstantTime(mac, std::span(frame).subspan(body));
}

// 0x59 reads as 59 and 59 writes as 0x59. Bcd does not validate, which is why IsBcd is separate.
int Bcd(std::uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }
std::uint8_t ToBcd(int v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }
bool IsBcd(std::uint8_t b) { return (b >> 4) < 10 && (b & 0x0F) < 10; }

// Days since the system clock's epoch times 86400, plus the time of day: day 1 at 01:00:00 gives
// 90000.
std::int64_t CivilSeconds(const CivilTime& t) {
    using namespace std::chrono;
    const sys_days days{year{t.year} / month{static_cast<unsigned>(t.month)} / day{static_cast<unsigned>(t.day)}};
    return days.time_since_epoch().count() * 86400LL + t.hour * 3600 + t.minute * 60 + t.second;
}

CivilTime FromCivilSeconds(std::int64_t s, int* weekday = nullptr) {
    using namespace std::chrono;
    // Floor division for negative seconds: -1 gives day -1 and rest 86399, that is 23:59:59 of the
    // day before. Plain division would give day 0 with a negative rest.
    const auto days = static_cast<int>((s >= 0 ? s : s - 86399) / 86400);
    const std::int64_t rest = s - static_cast<std::int64_t>(days) * 86400;
    const sys_days d{std::chrono::days{days}};
    const year_month_day ymd{d};
    // c_encoding numbers Sunday 0 through Saturday 6.
    if (weekday) *weekday = static_cast<int>(std::chrono::weekday{d}.c_encoding());
    return {static_cast<int>(ymd.year()),
            static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day())),
            static_cast<int>(rest / 3600),
            static_cast<int>(rest / 60 % 60),
            static_cast<int>(rest % 60)};
}

// Read (00) and set (01, 20 YY MM DD hh mm ss weekday) of the clock.
Answer ClockCommand(ControllerState& state, const Request& request) {
    const Bytes& d = request.data;
    if (d.size() == 1 && d[0] == 0x00) {
        // Eight bytes: century, year, month, day, hour, minute and second in BCD, then the weekday
        // as a plain number.
        const auto bcd = state.clock.Bcd();
        return {kStatusOk, Bytes(bcd.begin(), bcd.end())};
    }
    // Opcode 01 and seven BCD bytes; the century and year combine as Bcd(d[1]) × 100 + Bcd(d[2]).
    // The ninth byte, the weekday, is not checked or used, because Bcd() computes its own.
    if (d.size() == 9 && d[0] == 0x01 && std::all_of(d.begin() + 1, d.end() - 1, IsBcd)) {
        const CivilTime t{Bcd(d[1]) * 100 + Bcd(d[2]), Bcd(d[3]), Bcd(d[4]), Bcd(d[5]), Bcd(d[6]), Bcd(d[7])};
        const bool valid =
            t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour < 24 && t.minute < 60 && t.second < 60;
        if (valid) {
            state.clock.Set(t);
            return {};
        }
    }
    return {kStatusRefused, {}};
}

// Every polled descriptor is non-blocking, so a read or accept after a spurious wake returns at
// once instead of stalling Run.
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Port 0 lets the system choose a port; the real one comes back through bound_port from
// getsockname.
int BoundLoopbackSocket(int type, std::uint16_t port, std::uint16_t& bound_port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    // TCP may take a port whose old connections linger; a port where another program listens or
    // receives stays refused (for UDP, SO_REUSEADDR would share it, so it is not set).
    const int one = 1;
    if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // close may change errno, so bind's reason is saved for Fail to report.
        const int reason = errno;
        close(fd);
        errno = reason;
        Fail(std::string("cannot bind ") + (type == SOCK_STREAM ? "TCP" : "UDP") +
             " port 127.0.0.1:" + std::to_string(port));
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    bound_port = ntohs(a.sin_port);
    SetNonBlocking(fd);
    return fd;
}

}  // namespace

// ---- Clock ----

ControllerClock::ControllerClock() {
    // Starts at the host's local time.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    Set({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec});
}

CivilTime ControllerClock::Now() const {
    // While frozen the clock stays at the base; otherwise it adds the whole seconds since Set,
    // truncated.
    const auto elapsed = frozen_ ? 0 : std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - set_at_).count();
    return FromCivilSeconds(base_ + elapsed);
}

void ControllerClock::Set(const CivilTime& time) {
    // Set restarts the elapsed count and unfreezes, which is why Freeze sets frozen_ only after
    // calling it.
    base_ = CivilSeconds(time);
    set_at_ = Clock::now();
    frozen_ = false;
}

void ControllerClock::Freeze(const CivilTime& time) {
    Set(time);
    frozen_ = true;
}

// Hour 9 becomes 0x09 and minute 45 becomes 0x45; the weekday comes from the same computation as
// the date.
std::array<std::uint8_t, 8> ControllerClock::Bcd() const {
    int weekday = 0;
    const auto elapsed = frozen_ ? 0 : std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - set_at_).count();
    const CivilTime t = FromCivilSeconds(base_ + elapsed, &weekday);
    return {ToBcd(t.year / 100), ToBcd(t.year % 100), ToBcd(t.month),  ToBcd(t.day),
            ToBcd(t.hour),       ToBcd(t.minute),     ToBcd(t.second), static_cast<std::uint8_t>(weekday)};
}

// The first 16 password characters, then ASCII '0' fill: "abc" gives 'a', 'b', 'c' and thirteen
// '0' characters. Longer passwords are cut.
std::array<std::uint8_t, 16> KeyOfPassword(const std::string& password) {
    std::array<std::uint8_t, 16> key;
    key.fill('0');
    for (std::size_t i = 0; i < password.size() && i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(password[i]);
    return key;
}

// ---- Simulator ----

DoorControllerSim::DoorControllerSim(const SimConfig& config) : config_(config) {
    state_.maintenance_key = KeyOfPassword(config.password);
    for (std::uint8_t door = 0; door < 4; ++door) state_.doors[door].door = door;
    // Order matters: the clock and door-read handlers are assigned after MaintenanceHandlers and
    // replace any entry with the same code.
    handlers_ = MaintenanceHandlers();
    handlers_[0x0101] = ClockCommand;
    for (auto& [code, handler] : DoorReadHandlers()) handlers_[code] = std::move(handler);
    platform_handlers_ = PlatformHandlers();
    // The destructor writes one byte here to stop Run.
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) Fail("pipe");
    if (config.tcp) {
        tcp_listen_ = BoundLoopbackSocket(SOCK_STREAM, config.tcp_port, tcp_port_);
        if (listen(tcp_listen_, 16) != 0) Fail("listen");
    }
    if (config.udp) udp_ = BoundLoopbackSocket(SOCK_DGRAM, config.udp_port, udp_port_);
    if (!config.serial_path.empty()) {
        serial_ = open(config.serial_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (serial_ < 0) Fail("cannot open the serial line " + config.serial_path);
        termios tio{};
        if (tcgetattr(serial_, &tio) == 0) {
            cfmakeraw(&tio);  // binary frames: no flow-control characters, no translation
            tio.c_cflag |= CLOCAL | CREAD;
            tcsetattr(serial_, TCSANOW, &tio);
        }
        // The serial line is a stream like a TCP connection, but OnStreamBytes never closes it on
        // end of input or error.
        streams_.push_back({serial_, Transport::Serial, {}});
    }
    // The thread starts last, so every descriptor and stream exists before the first poll.
    thread_ = std::thread([this] { Run(); });
}

DoorControllerSim::~DoorControllerSim() {
    const char stop = 1;
    [[maybe_unused]] const auto n = write(stop_pipe_[1], &stop, 1);
    thread_.join();
    // Descriptors are closed only after join, once the run thread no longer uses them.
    for (const Stream& s : streams_) close(s.fd);
    for (int fd : {tcp_listen_, udp_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0) close(fd);
}

void DoorControllerSim::SetHandler(std::uint16_t command, Handler handler) {
    std::lock_guard lock(mutex_);
    // Under mutex_, so handlers can change while running; Serve and ServePlatform look them up
    // under the same lock.
    handlers_[command] = std::move(handler);
}

void DoorControllerSim::SetPlatformHandler(std::uint16_t command, Handler handler) {
    std::lock_guard lock(mutex_);
    platform_handlers_[command] = std::move(handler);
}

void DoorControllerSim::SetKnobs(const Knobs& knobs) {
    std::lock_guard lock(mutex_);
    knobs_ = knobs;
}

std::vector<LoggedFrame> DoorControllerSim::Log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Returns false on timeout. Frames that failed their checks count too.
bool DoorControllerSim::WaitForLog(std::size_t count, int timeout_ms) const {
    std::unique_lock lock(mutex_);
    return logged_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return log_.size() >= count; });
}

bool DoorControllerSim::WaitForWrites(std::size_t count, int timeout_ms) const {
    std::unique_lock lock(mutex_);
    return logged_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return writes_sent_ >= count; });
}

void DoorControllerSim::Run() {
    for (;;) {
        // Rebuilt each pass because streams_ changes. The stop pipe is always index 0.
        std::vector<pollfd> fds{{stop_pipe_[0], POLLIN, 0}};
        if (tcp_listen_ >= 0) fds.push_back({tcp_listen_, POLLIN, 0});
        if (udp_ >= 0) fds.push_back({udp_, POLLIN, 0});
        for (const Stream& s : streams_) fds.push_back({s.fd, POLLIN, 0});
        // With nothing queued, poll waits indefinitely. Otherwise it waits until the earliest due
        // time plus 1 ms, so it never wakes just short of it: 2.4 ms left gives 2 + 1 = 3.
        int timeout = -1;
        if (!outgoing_.empty()) {
            const auto next =
                std::min_element(outgoing_.begin(), outgoing_.end(), [](const Outgoing& a, const Outgoing& b) {
                    return a.due < b.due;
                })->due;
            timeout = static_cast<int>(std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1));
        }
        // After EINTR no revents are set, and the pass falls through to SendDue.
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
        // Any event on the stop pipe ends the loop at once; queued answers are not sent.
        if (fds[0].revents != 0) return;
        for (const pollfd& p : fds) {
            if (p.revents == 0 || p.fd == stop_pipe_[0]) continue;
            if (p.fd == tcp_listen_) {
                const int c = accept4(tcp_listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                // A new connection is polled from the next pass.
                if (c >= 0) streams_.push_back({c, Transport::Tcp, {}});
            } else if (p.fd == udp_) {
                OnDatagram();
            } else {
                // Looked up by descriptor, because a stream served earlier in this pass may
                // already have been closed and erased.
                const auto it =
                    std::find_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.fd == p.fd; });
                if (it != streams_.end()) OnStreamBytes(*it);
            }
        }
        SendDue();
    }
}

void DoorControllerSim::OnDatagram() {
    std::uint8_t buffer[4096];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // One datagram per call; a larger one is cut to 4096 bytes.
    const ssize_t n = recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    std::array<std::uint8_t, 16> peer{};
    // The sender's address is kept as raw bytes and copied back by SendDue.
    std::memcpy(peer.data(), &from, sizeof from);
    const Bytes frame(buffer, buffer + n);
    // Platform frames go straight to ServePlatform, which checks their length itself.
    if (frame[0] == kPlatformStart) {
        ServePlatform(Transport::Udp, frame, -1, peer);
        return;
    }
    // At least 12 header bytes plus the XOR byte, starting with kHead.
    if (frame.size() < 12 + CheckSize(Transport::Udp) || !std::equal(kHead, kHead + 3, frame.begin())) return;
    // 5 header bytes + length + 1 XOR byte: length 7 with no data gives 13. A mismatch is logged
    // as failed and not answered.
    const std::size_t size = 5 + (static_cast<std::size_t>(frame[3]) << 8 | frame[4]) + 1;
    if (size != frame.size()) {
        std::lock_guard lock(mutex_);
        log_.push_back({Transport::Udp, frame, false});
        logged_.notify_all();
        return;
    }
    Serve(Transport::Udp, frame, -1, peer);
}

void DoorControllerSim::OnStreamBytes(Stream& stream) {
    std::uint8_t buffer[2048];
    const ssize_t n = read(stream.fd, buffer, sizeof buffer);
    // End of input or a hard error closes only TCP; EAGAIN and EINTR leave the stream as it is.
    if (n <= 0) {
        if (stream.transport == Transport::Tcp && (n == 0 || (errno != EAGAIN && errno != EINTR)))
            CloseStream(stream.fd);
        return;
    }
    // Bytes are kept across reads, so a frame split over several reads is put back together.
    Bytes& in = stream.pending;
    in.insert(in.end(), buffer, buffer + n);
    const int fd = stream.fd;
    const Transport transport = stream.transport;
    const std::size_t check = CheckSize(transport);
    for (;;) {
        // Bytes before a head are not a frame; a platform frame begins with its start byte.
        auto head =
            std::find_if(in.begin(), in.end(), [&](std::uint8_t b) { return b == kPlatformStart || b == kHead[0]; });
        while (head != in.end() && *head == kHead[0] &&
               !std::equal(head, head + std::min<std::ptrdiff_t>(3, in.end() - head), kHead))
            head =
                std::find_if(head + 1, in.end(), [&](std::uint8_t b) { return b == kPlatformStart || b == kHead[0]; });
        // Discards bytes before the frame, such as a junk_first prefix.
        in.erase(in.begin(), head);
        if (!in.empty() && in[0] == kPlatformStart) {
            if (in.size() < 4) return;
            const std::size_t size = PlatformFrameLength(in);
            // An impossible length drops only the start byte and rescans, so a stray start byte in
            // noise cannot stall the stream.
            if (size < kPlatformOverhead || size > kMaxPlatformFrame) {
                in.erase(in.begin());
                continue;
            }
            if (in.size() < size) return;
            const Bytes frame(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
            // False (CloseWithoutReply on TCP) closes the connection; the Stream reference is
            // stale after that, hence the return.
            if (!ServePlatform(transport, frame, fd, {})) {
                CloseStream(fd);
                return;
            }
            continue;
        }
        if (in.size() < 5) return;
        // The length counts bytes 5 to 11 plus the data, so anything under 7 cannot be a frame and
        // the head is dropped.
        const std::size_t length = static_cast<std::size_t>(in[3]) << 8 | in[4];
        if (length < 7) {
            in.erase(in.begin());
            continue;
        }
        // A TCP frame with length 9 takes 5 + 9 + 4 = 18 bytes.
        const std::size_t size = 5 + length + check;
        if (in.size() < size) return;
        const Bytes frame(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
        if (!Serve(transport, frame, fd, {})) {
            CloseStream(fd);
            return;
        }
    }
}

bool DoorControllerSim::Serve(Transport transport, const Bytes& frame, int fd,
                              const std::array<std::uint8_t, 16>& udp_peer) {
    std::unique_lock lock(mutex_);
    const auto key = state_.maintenance_key;  // the answer goes under the key the request came with
    // A failed check is logged but not answered; true keeps the stream open.
    const bool ok = CheckPasses(frame, transport, key);
    log_.push_back({transport, frame, ok});
    logged_.notify_all();
    if (!ok) return true;

    Request request;
    request.transport = transport;
    request.machine = static_cast<std::uint16_t>(frame[5] << 8 | frame[6]);
    request.command = static_cast<std::uint16_t>(frame[9] << 8 | frame[10]);
    request.data.assign(frame.begin() + 12, frame.end() - static_cast<std::ptrdiff_t>(CheckSize(transport)));
    // When a machine number is configured, requests for another machine are logged as passing but
    // get no answer and take no knobs.
    if (state_.machine && *state_.machine != request.machine) return true;

    const Knobs knobs = TakeKnobs();
    if (knobs.fault == Fault::NoReply) return true;
    if (knobs.fault == Fault::CloseWithoutReply) return transport != Transport::Tcp;

    const auto handler = handlers_.find(request.command);
    Answer answer = handler != handlers_.end() ? handler->second(state_, request) : Answer{kStatusUnknownCommand, {}};
    lock.unlock();

    if (knobs.fault == Fault::WrongStatus) answer.status = knobs.status;
    // The six echoed bytes plus status make 7, so 8 data bytes give a length of 15.
    const auto length = static_cast<std::uint16_t>(answer.data.size() + 7);
    // Echoes request bytes 5 to 10, up to and including the command, so the reply pairs with its
    // request; the status follows at byte 11.
    Bytes reply{kHead[0],
                kHead[1],
                kHead[2],
                static_cast<std::uint8_t>(length >> 8),
                static_cast<std::uint8_t>(length),
                frame[5],
                frame[6],
                frame[7],
                frame[8],
                frame[9],
                frame[10],
                answer.status};
    reply.insert(reply.end(), answer.data.begin(), answer.data.end());
    AppendCheck(reply, transport, key);
    if (knobs.fault == Fault::WrongCheck) reply.back() ^= 0x5A;
    QueueAnswer(transport, fd, udp_peer, std::move(reply), knobs);
    return true;
}

Knobs DoorControllerSim::TakeKnobs() {
    Knobs knobs;
    // Skipped requests get default knobs. After that each request gets the set knobs, and these
    // reset to defaults when count runs out; a count of 0 never runs out. With skip 1 and count 2,
    // request 1 is normal, requests 2 and 3 get the fault, and request 4 is normal again.
    if (knobs_.skip > 0) {
        --knobs_.skip;
    } else {
        knobs = knobs_;
        if (knobs_.count > 0 && --knobs_.count == 0) knobs_ = {};
    }
    return knobs;
}

void DoorControllerSim::QueueAnswer(Transport transport, int fd, const std::array<std::uint8_t, 16>& udp_peer,
                                    Bytes reply, const Knobs& knobs) {
    auto now = Clock::now();
    // Late moves the due time of every piece, the junk prefix included.
    if (knobs.fault == Fault::Late) now += std::chrono::milliseconds(knobs.delay_ms);
    auto queue = [&](Bytes bytes, Clock::time_point due) {
        outgoing_.push_back({due, transport, fd, std::move(bytes), udp_peer});
    };
    // Queued before the reply with the same due time; the stable sort in SendDue keeps it first.
    if (knobs.junk_first) queue({0x55, 0xA1, 0x11, 0x13}, now);
    if (knobs.fault == Fault::Pieces) {
        // A 13-byte reply splits into 6 bytes now and 7 bytes gap_ms later.
        const auto half = static_cast<std::ptrdiff_t>(reply.size() / 2);
        queue(Bytes(reply.begin(), reply.begin() + half), now);
        queue(Bytes(reply.begin() + half, reply.end()), now + std::chrono::milliseconds(knobs.gap_ms));
    } else {
        queue(std::move(reply), now);
    }
}

void DoorControllerSim::SendDue() {
    const auto now = Clock::now();
    // In order of their due time, so that the pieces of one answer keep their order.
    std::stable_sort(outgoing_.begin(), outgoing_.end(),
                     [](const Outgoing& a, const Outgoing& b) { return a.due < b.due; });
    // After sorting, sending stops at the first answer not yet due.
    while (!outgoing_.empty() && outgoing_.front().due <= now) {
        const Outgoing o = std::move(outgoing_.front());
        outgoing_.erase(outgoing_.begin());
        if (o.transport == Transport::Udp) {
            sockaddr_in to{};
            std::memcpy(&to, o.udp_peer.data(), sizeof to);
            sendto(udp_, o.bytes.data(), o.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } else if (o.transport == Transport::Tcp) {
            send(o.fd, o.bytes.data(), o.bytes.size(), MSG_NOSIGNAL);
        } else {
            [[maybe_unused]] const auto n = write(o.fd, o.bytes.data(), o.bytes.size());
        }
        // Each piece counts as one write, so a split reply with a junk prefix counts three toward
        // WaitForWrites.
        std::lock_guard lock(mutex_);
        ++writes_sent_;
        logged_.notify_all();
    }
}

void DoorControllerSim::CloseStream(int fd) {
    // Answers still waiting for this connection go nowhere (its number may be reused).
    std::erase_if(outgoing_, [fd](const Outgoing& o) { return o.transport == Transport::Tcp && o.fd == fd; });
    // Callers must not touch the Stream after this, since it is erased from streams_.
    std::erase_if(streams_, [fd](const Stream& s) { return s.fd == fd; });
    close(fd);
}

}  // namespace sim
