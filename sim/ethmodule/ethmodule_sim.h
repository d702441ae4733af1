// Simulated Ethernet serial-server modules on loopback.
//
// One UDP socket on 0.0.0.0:port serves every module: it receives the broadcast requests and the
// ones sent to a module's own address (127.0.0.2 for the first module, 127.0.0.3 for the second,
// ...), and each module answers from its own address to the sender of the request. A module
// answers discovery (11h) and the commands 10h (network parameters), 12h/13h (serial parameters),
// 14h (memory write), 15h (factory network parameters, no answer) and 16h (restart), checks the
// frame's XOR and its password block, and can be told to misbehave in every way a host must survive.
//
// Status numbers of a module: 0 accepted, 1 wrong password, 2 a parameter block that is not 45 bytes
// of version 1, 3 an unknown command.
#pragma once

#include <netinet/in.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;
using ModuleId = std::array<std::uint8_t, 12>;
using Ip4 = std::array<std::uint8_t, 4>;

// A module's network and serial parameters: the 45-byte block it reports and accepts.
struct NetParams {
    std::uint8_t ver = 1;
    ModuleId id{};
    std::uint16_t ip_port = 3000;
    Ip4 ip{192, 168, 1, 20};
    std::array<std::uint8_t, 6> mac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    Ip4 mask{255, 255, 255, 0};
    Ip4 gateway{192, 168, 1, 1};
    std::uint16_t host_port = 4001;
    Ip4 host_ip{192, 168, 1, 5};
    std::uint8_t udp_flag = 1;
    std::uint8_t timeout = 30;
    std::uint8_t baud = 3;    // 0 9600, 1 19200, 2 38400, 3 115200
    std::uint8_t parity = 0;  // 0 N, 1 O, 2 E, 3 M, 4 S
    std::uint16_t rfu = 0;

    Bytes ToBlock() const;
    static NetParams FromBlock(const Bytes& block);  // block of at least 45 bytes
};

// How a module answers.
enum class ReplyFault {
    None,
    NoReply,      // says nothing
    WrongHead,    // the reply's head is not B1 B2 B3 B4 B4 B3 B2 B1
    WrongLength,  // one byte more in the payload, so the length field is one more
    WrongId,      // another module's ID in the reply
    ZeroLength,   // an empty datagram
    Oversize,     // a 2302-byte datagram that starts like the reply
    BadCheck,     // the XOR byte is wrong
    SplitInTwo,   // the reply in two datagrams
    Twice,        // the reply twice, as two datagrams
    TwoInOne,     // the reply twice in one datagram
    JunkFirst,    // a datagram without any head before the reply
    Truncated,    // only the first 22 bytes of the reply: head, length, ID, but no status
};

struct Knobs {
    ReplyFault fault = ReplyFault::None;
    std::uint16_t status = 0;    // nonzero: every reply carries this status
    bool empty_payload = false;  // 13h answers without its payload
    int version = -1;            // >= 0: the ver byte its discovery reply reports
    int delay_ms = 0;            // waits this long before answering
};

struct ModuleConfig {
    NetParams net;  // factory parameters; 15h goes back to them
    std::string password = "7D2B9E04C6A1F853";
    Bytes comm_params{0x03, 0x08, 0x00, 0x01};  // what 13h reads and 12h writes
};

struct Datagram {
    Bytes bytes;
    std::string from;  // sender address
    std::uint16_t from_port = 0;
    std::string to;  // destination address of the datagram
};

class EthModuleSim {
public:
    // port 0: a free port of the system's choice.
    explicit EthModuleSim(std::uint16_t port = 0);
    ~EthModuleSim();
    EthModuleSim(const EthModuleSim&) = delete;
    EthModuleSim& operator=(const EthModuleSim&) = delete;

    // Adds a module at 127.0.0.(2 + its index); returns the index.
    size_t AddModule(const ModuleConfig& config);

    std::uint16_t Port() const { return port_; }
    std::string Address(size_t module) const;

    void SetKnobs(size_t module, const Knobs& knobs);
    NetParams Params(size_t module) const;
    Bytes CommParams(size_t module) const;
    Bytes LastNetBlock(size_t module) const;  // the last 10h payload as it came
    // Bytes written by 14h: `count` bytes of memory `kind` from `address` (0 where never written).
    Bytes Memory(size_t module, std::uint8_t kind, std::uint32_t address, size_t count) const;

    // Every datagram received, in order.
    std::vector<Datagram> Log() const;
    // Waits until the log holds at least `count` datagrams; false after `timeout_ms`.
    bool WaitForLog(size_t count, int timeout_ms) const;
    void ClearLog();

private:
    struct Module {
        ModuleConfig config;
        NetParams net;
        Bytes comm_params;
        Bytes last_block;
        Knobs knobs;
        in_addr address{};
        std::map<std::pair<std::uint8_t, std::uint32_t>, std::uint8_t> memory;
    };
    struct Outgoing {
        in_addr from{};
        std::vector<Bytes> datagrams;
        int delay_ms = 0;
    };

    void Run();
    std::vector<Outgoing> Handle(const Bytes& request, in_addr to);
    Bytes Answer(Module& module, std::uint8_t command, const Bytes& payload);
    std::vector<Bytes> Shape(const Module& module, const Bytes& reply_payload, std::uint16_t status) const;

    int socket_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable logged_;
    std::vector<Module> modules_;
    std::vector<Datagram> log_;
    std::thread thread_;
};

}  // namespace sim
