// A simulated door controller on loopback: the maintenance protocol over TCP, UDP and a serial line,
// and on the same links the platform protocol (a frame whose first byte is 01; door_access.h).
//
// Frames: A1 A2 A3 | length (2) = n + 7 | machine (2) | machine (2) | command (2) | 00 | data (n) |
// check. Over TCP the check is a 4-byte retail MAC (ISO/IEC 9797-1 algorithm 3, padding method 2)
// under the controller's maintenance key; over UDP and serial one XOR byte. A request whose check
// fails gets no answer. The answer has the same head with the controller's status in byte 11
// (kStatusOk when it did what was asked), its data, and the check of its transport.
//
// The controller keeps its state (clock, identity, description, machine number, maintenance key,
// records, door data, memory) for tests to read and write under Lock(); a command is served by the
// handler registered for its code, so more commands can be added with SetHandler. The MAC is
// computed with OpenSSL, never with the tool's own cipher code.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

enum class Transport { Tcp, Udp, Serial };

// Statuses the controller answers with.
inline constexpr std::uint8_t kStatusOk = 0x00;
inline constexpr std::uint8_t kStatusRefused = 0x01;  // data it cannot take
inline constexpr std::uint8_t kStatusUnknownCommand = 0x02;

// A civil date and time, without a time zone.
struct CivilTime {
    int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    bool operator==(const CivilTime&) const = default;
};

// The controller's clock: set to a civil time, it runs on from there (unless frozen).
class ControllerClock {
public:
    ControllerClock();  // starts at the host's local time
    CivilTime Now() const;
    void Set(const CivilTime& time);
    void Freeze(const CivilTime& time);  // stays at this time until set again
    // 20 YY MM DD hh mm ss weekday (0 Sunday), BCD but the weekday.
    std::array<std::uint8_t, 8> Bcd() const;

private:
    std::int64_t base_ = 0;  // civil seconds at `set_at_`
    std::chrono::steady_clock::time_point set_at_;
    bool frozen_ = false;
};

// The door data of one door as the controller keeps it: each record as its bytes in the wire
// layout. The commands that read and write door data take them apart with the simulator's own
// code, never with the tool's, so that a wrong layout cannot agree with itself.
struct DoorData {
    std::uint8_t door = 0;               // 0 to 3
    Bytes para;                          // the door's parameters
    std::vector<Bytes> cards;            // the door's card list, one entry each
    std::map<int, Bytes> week_plans;     // plan numbers 1 to 15
    std::map<int, Bytes> holiday_plans;  // plan numbers 1 to 15
    std::vector<Bytes> multi_card_groups;
    std::vector<Bytes> password_users;
    Bytes status;  // the door's status
};

// The communication key a controller has until the platform sends another.
std::array<std::uint8_t, 16> DefaultCommKey();

struct ControllerState {
    ControllerClock clock;
    std::optional<std::uint16_t> machine;            // answers only this machine number; any when empty
    std::array<std::uint8_t, 16> maintenance_key{};  // the MAC key of TCP frames
    std::uint32_t customer_code = 0;
    std::array<std::uint8_t, 11> serial{};  // identity, also the platform device number
    bool answers_device_zero = false;       // a platform frame with device number zero is taken as its own
    Bytes description;
    std::uint16_t model = 0x0406;
    bool model_locked = false;
    bool registered = false;
    std::vector<Bytes> records;  // access records not yet uploaded, in their wire layout
    std::array<DoorData, 4> doors;
    std::map<std::uint8_t, std::map<std::uint32_t, std::uint8_t>> memory;  // space -> address -> byte
    std::optional<std::uint8_t> last_initialisation;                       // the selection of the last initialisation
    int write_length_mismatches = 0;  // memory writes refused: length field not the bytes carried
    int upgrades_ended = 0;           // end-of-upgrade commands received
    // The image that the last end of upgrade found marked in space 1; none when it found none.
    std::optional<Bytes> installed_image;
    // Platform side (door_access.h): the communication key (MAC of platform frames), the
    // device-access server's address and port, the communication parameters as last written, the
    // last swipe (physical card and one byte), and the time the platform sent with its last setting.
    std::array<std::uint8_t, 16> comm_key = DefaultCommKey();
    std::array<std::uint8_t, 4> server_ip{};
    std::uint16_t server_port = 0;
    Bytes comm_params;
    Bytes last_swipe;
    Bytes platform_time;
};

// The maintenance key of a password: its characters padded with '0' to 16, as bytes.
std::array<std::uint8_t, 16> KeyOfPassword(const std::string& password);

struct Request {
    Transport transport = Transport::Tcp;
    std::uint16_t machine = 0;
    std::uint16_t command = 0;
    Bytes data;
};

struct Answer {
    std::uint8_t status = kStatusOk;
    Bytes data;
};

// Serves one command; runs on the simulator's thread with the state locked.
using Handler = std::function<Answer(ControllerState&, const Request&)>;

// Ways to misbehave, for the next `count` requests (-1: until changed).
enum class Fault {
    None,
    NoReply,            // says nothing
    CloseWithoutReply,  // TCP: closes the connection; elsewhere like NoReply
    Pieces,             // the answer in two writes, `gap_ms` apart
    Late,               // the answer after `delay_ms`
    WrongCheck,         // the answer's MAC or XOR byte is wrong
    WrongStatus,        // the answer carries `status` instead of the handler's
};

struct Knobs {
    Fault fault = Fault::None;
    int count = -1;
    int delay_ms = 0;
    int gap_ms = 200;
    std::uint8_t status = kStatusRefused;
    bool junk_first = false;  // a few bytes without a head go out before the answer
    int skip = 0;             // requests answered as usual before the fault starts
};

struct LoggedFrame {
    Transport transport;
    Bytes bytes;
    bool check_ok = false;
};

struct SimConfig {
    std::string password = "7D2B9E04C6A1F853";
    bool tcp = true;
    bool udp = true;
    std::uint16_t tcp_port = 0;  // 0: a free port of the system's choice
    std::uint16_t udp_port = 0;
    std::string serial_path;  // a serial device (one end of a pty pair); none when empty
};

class DoorControllerSim {
public:
    explicit DoorControllerSim(const SimConfig& config = {});
    ~DoorControllerSim();
    DoorControllerSim(const DoorControllerSim&) = delete;
    DoorControllerSim& operator=(const DoorControllerSim&) = delete;

    std::uint16_t TcpPort() const { return tcp_port_; }
    std::uint16_t UdpPort() const { return udp_port_; }

    // The state, locked for as long as the returned object lives.
    class Locked {
    public:
        Locked(std::mutex& m, ControllerState& s) : lock_(m), state_(s) {}
        ControllerState* operator->() { return &state_; }
        ControllerState& operator*() { return state_; }

    private:
        std::unique_lock<std::mutex> lock_;
        ControllerState& state_;
    };
    Locked Lock() { return Locked(mutex_, state_); }

    void SetHandler(std::uint16_t command, Handler handler);
    // A handler of a platform-protocol command (door_access.h): an answer with kStatusOk is the
    // reply command | 8000h with the answer's data; any other status is the refusal 8000h.
    void SetPlatformHandler(std::uint16_t command, Handler handler);
    void SetKnobs(const Knobs& knobs);

    // Every request frame received, in order, with whether its check passed.
    std::vector<LoggedFrame> Log() const;
    bool WaitForLog(std::size_t count, int timeout_ms) const;
    // Waits until `count` writes have gone out since the start (an answer in pieces is one write per
    // piece); false when they have not within the time.
    bool WaitForWrites(std::size_t count, int timeout_ms) const;

private:
    struct Stream {
        int fd = -1;
        Transport transport = Transport::Tcp;
        Bytes pending;
    };
    struct Outgoing {
        std::chrono::steady_clock::time_point due;
        Transport transport;
        int fd = -1;  // TCP connection or serial device
        Bytes bytes;
        std::array<std::uint8_t, 16> udp_peer{};  // sockaddr_in of the UDP sender
    };

    void Run();
    void OnStreamBytes(Stream& stream);
    void OnDatagram();
    // Serves one whole frame; queues what goes out. false: close the stream without a reply.
    bool Serve(Transport transport, const Bytes& frame, int fd, const std::array<std::uint8_t, 16>& udp_peer);
    // The same for a platform frame (door_access.cpp).
    bool ServePlatform(Transport transport, const Bytes& frame, int fd, const std::array<std::uint8_t, 16>& udp_peer);
    // The knobs that apply to the request being served (the mutex held): counts one request.
    Knobs TakeKnobs();
    // Queues an answer as the knobs say (late, in pieces, junk first).
    void QueueAnswer(Transport transport, int fd, const std::array<std::uint8_t, 16>& udp_peer, Bytes reply,
                     const Knobs& knobs);
    void SendDue();
    void CloseStream(int fd);

    SimConfig config_;
    int tcp_listen_ = -1;
    int udp_ = -1;
    int serial_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t tcp_port_ = 0;
    std::uint16_t udp_port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable logged_;
    ControllerState state_;
    std::map<std::uint16_t, Handler> handlers_;
    std::map<std::uint16_t, Handler> platform_handlers_;
    Knobs knobs_;
    std::vector<LoggedFrame> log_;
    std::size_t writes_sent_ = 0;

    std::vector<Stream> streams_;  // simulator thread only
    std::vector<Outgoing> outgoing_;
    std::thread thread_;
};

}  // namespace sim
