#include "sim/ethmodule/ethmodule_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

constexpr std::uint8_t kRequestHead[8] = {0xD1, 0xD2, 0xD3, 0xD4, 0xD4, 0xD3, 0xD2, 0xD1};
constexpr std::uint8_t kReplyHead[8] = {0xB1, 0xB2, 0xB3, 0xB4, 0xB4, 0xB3, 0xB2, 0xB1};
constexpr size_t kBlockSize = 45;
constexpr size_t kPasswordSize = 16;

constexpr std::uint16_t kStatusWrongPassword = 1;
constexpr std::uint16_t kStatusBadBlock = 2;
constexpr std::uint16_t kStatusUnknownCommand = 3;

void Put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

std::uint16_t Get16(const Bytes& in, size_t at) { return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]); }

std::uint8_t Xor(const Bytes& bytes, size_t count) {
    std::uint8_t check = 0;
    for (size_t i = 0; i < count; ++i) check ^= bytes[i];
    return check;
}

std::string Text(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

Bytes NetParams::ToBlock() const {
    Bytes block;
    block.reserve(kBlockSize);
    block.push_back(ver);
    block.insert(block.end(), id.begin(), id.end());
    Put16(block, ip_port);
    block.insert(block.end(), ip.begin(), ip.end());
    block.insert(block.end(), mac.begin(), mac.end());
    block.insert(block.end(), mask.begin(), mask.end());
    block.insert(block.end(), gateway.begin(), gateway.end());
    Put16(block, host_port);
    block.insert(block.end(), host_ip.begin(), host_ip.end());
    block.insert(block.end(), {udp_flag, timeout, baud, parity});
    Put16(block, rfu);
    return block;
}

NetParams NetParams::FromBlock(const Bytes& b) {
    NetParams p;
    p.ver = b.at(0);
    std::copy_n(b.begin() + 1, 12, p.id.begin());
    p.ip_port = Get16(b, 13);
    std::copy_n(b.begin() + 15, 4, p.ip.begin());
    std::copy_n(b.begin() + 19, 6, p.mac.begin());
    std::copy_n(b.begin() + 25, 4, p.mask.begin());
    std::copy_n(b.begin() + 29, 4, p.gateway.begin());
    p.host_port = Get16(b, 33);
    std::copy_n(b.begin() + 35, 4, p.host_ip.begin());
    p.udp_flag = b.at(39);
    p.timeout = b.at(40);
    p.baud = b.at(41);
    p.parity = b.at(42);
    p.rfu = Get16(b, 43);
    return p;
}

EthModuleSim::EthModuleSim(std::uint16_t port) {
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) Fail("socket");
    const int on = 1;
    if (setsockopt(socket_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) Fail("IP_PKTINFO");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        Fail("cannot bind UDP port " + std::to_string(port));
    socklen_t length = sizeof local;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) Fail("pipe");
    thread_ = std::thread([this] { Run(); });
}

EthModuleSim::~EthModuleSim() {
    const char stop = 1;
    (void)!write(stop_pipe_[1], &stop, 1);
    thread_.join();
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
    close(socket_);
}

size_t EthModuleSim::AddModule(const ModuleConfig& config) {
    std::lock_guard lock(mutex_);
    Module module;
    module.config = config;
    module.net = config.net;
    module.comm_params = config.comm_params;
    module.address.s_addr = htonl(0x7F000002u + static_cast<std::uint32_t>(modules_.size()));
    modules_.push_back(module);
    return modules_.size() - 1;
}

std::string EthModuleSim::Address(size_t module) const {
    std::lock_guard lock(mutex_);
    return Text(modules_.at(module).address);
}

void EthModuleSim::SetKnobs(size_t module, const Knobs& knobs) {
    std::lock_guard lock(mutex_);
    modules_.at(module).knobs = knobs;
}

NetParams EthModuleSim::Params(size_t module) const {
    std::lock_guard lock(mutex_);
    return modules_.at(module).net;
}

Bytes EthModuleSim::CommParams(size_t module) const {
    std::lock_guard lock(mutex_);
    return modules_.at(module).comm_params;
}

Bytes EthModuleSim::LastNetBlock(size_t module) const {
    std::lock_guard lock(mutex_);
    return modules_.at(module).last_block;
}

Bytes EthModuleSim::Memory(size_t module, std::uint8_t kind, std::uint32_t address, size_t count) const {
    std::lock_guard lock(mutex_);
    const auto& memory = modules_.at(module).memory;
    Bytes out;
    for (size_t i = 0; i < count; ++i) {
        const auto cell = memory.find({kind, address + static_cast<std::uint32_t>(i)});
        out.push_back(cell == memory.end() ? 0 : cell->second);
    }
    return out;
}

std::vector<Datagram> EthModuleSim::Log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

bool EthModuleSim::WaitForLog(size_t count, int timeout_ms) const {
    std::unique_lock lock(mutex_);
    return logged_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return log_.size() >= count; });
}

void EthModuleSim::ClearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

void EthModuleSim::Run() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        pollfd waits[2] = {{socket_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (waits[1].revents != 0) return;
        if ((waits[0].revents & POLLIN) == 0) continue;

        sockaddr_in from{};
        iovec part{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t received = recvmsg(socket_, &message, 0);
        if (received < 0) continue;
        in_addr to{};
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                to = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_addr;
            }
        }
        const Bytes request(buffer.begin(), buffer.begin() + received);
        std::vector<Outgoing> replies;
        {
            std::lock_guard lock(mutex_);
            log_.push_back({request, Text(from.sin_addr), ntohs(from.sin_port), Text(to)});
            replies = Handle(request, to);
        }
        logged_.notify_all();

        for (const auto& reply : replies) {
            if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
            for (const auto& datagram : reply.datagrams) {
                // Sent from the module's own address.
                iovec out{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
                alignas(cmsghdr) char out_control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
                msghdr answer{};
                answer.msg_name = &from;
                answer.msg_namelen = sizeof from;
                answer.msg_iov = &out;
                answer.msg_iovlen = 1;
                answer.msg_control = out_control;
                answer.msg_controllen = sizeof out_control;
                cmsghdr* c = CMSG_FIRSTHDR(&answer);
                c->cmsg_level = IPPROTO_IP;
                c->cmsg_type = IP_PKTINFO;
                c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
                in_pktinfo info{};
                info.ipi_spec_dst = reply.from;
                std::memcpy(CMSG_DATA(c), &info, sizeof info);
                sendmsg(socket_, &answer, 0);
            }
        }
    }
}

std::vector<EthModuleSim::Outgoing> EthModuleSim::Handle(const Bytes& request, in_addr to) {
    std::vector<Outgoing> replies;
    if (request.size() < 25 || !std::equal(kRequestHead, kRequestHead + 8, request.begin())) return replies;
    const std::uint8_t command = request[23];
    // The memory write's length field counts its data text, not the bytes it carries: its payload
    // length comes from its own count field.
    size_t payload_size = 0;
    if (command == 0x14) {
        if (request.size() < 31) return replies;
        payload_size = 7 + Get16(request, 29);
    } else {
        const std::uint16_t length = Get16(request, 8);
        if (length < 14) return replies;
        payload_size = length - 14u;
    }
    const size_t checked = 24 + payload_size;
    if (request.size() < checked + 1 || Xor(request, checked) != request[checked]) return replies;
    const bool discovery = command == 0x11;
    if (!discovery && request.size() < checked + 1 + kPasswordSize) return replies;
    const Bytes payload(request.begin() + 24, request.begin() + static_cast<long>(checked));

    ModuleId id;
    std::copy_n(request.begin() + 10, 12, id.begin());
    const bool all_modules = std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0xFF; });
    const bool to_one =
        std::any_of(modules_.begin(), modules_.end(), [&](const Module& m) { return m.address.s_addr == to.s_addr; });

    for (auto& module : modules_) {
        if (to_one && module.address.s_addr != to.s_addr) continue;
        if (!all_modules && id != module.net.id) continue;
        bool password_ok = true;
        if (!discovery) {
            std::string expected = module.config.password;
            expected.resize(kPasswordSize, '0');
            password_ok =
                std::equal(expected.begin(), expected.end(), request.begin() + static_cast<long>(checked) + 1);
        }
        if (command == 0x15) {
            if (password_ok) module.net = module.config.net;
            continue;  // never answered
        }
        const std::uint16_t status = module.knobs.status != 0 ? module.knobs.status
                                     : password_ok            ? 0
                                                              : kStatusWrongPassword;
        std::uint16_t answered_status = status;
        Bytes reply_payload;
        if (discovery) {
            reply_payload = module.net.ToBlock();
            if (module.knobs.version >= 0) reply_payload[0] = static_cast<std::uint8_t>(module.knobs.version);
        } else if (status == 0) {
            reply_payload = Answer(module, command, payload);
            const bool good_block = payload.size() == kBlockSize && payload[0] == 1;
            if (command == 0x10 && !good_block) answered_status = kStatusBadBlock;
            if (command < 0x10 || command > 0x16) answered_status = kStatusUnknownCommand;
        }
        if (module.knobs.fault == ReplyFault::NoReply) continue;
        replies.push_back({module.address, Shape(module, reply_payload, answered_status), module.knobs.delay_ms});
    }
    return replies;
}

Bytes EthModuleSim::Answer(Module& module, std::uint8_t command, const Bytes& payload) {
    switch (command) {
    case 0x10:
        module.last_block = payload;
        if (payload.size() == kBlockSize && payload[0] == 1) {
            const ModuleId own = module.net.id;  // the ID stays the module's own
            module.net = NetParams::FromBlock(payload);
            module.net.id = own;
        }
        return {};
    case 0x12: module.comm_params = payload; return {};
    case 0x13: return module.knobs.empty_payload ? Bytes{} : module.comm_params;
    case 0x14: {
        const std::uint8_t kind = payload[0];
        const std::uint32_t address =
            static_cast<std::uint32_t>(payload[1]) << 24 | payload[2] << 16 | payload[3] << 8 | payload[4];
        for (size_t i = 7; i < payload.size(); ++i)
            module.memory[{kind, address + static_cast<std::uint32_t>(i - 7)}] = payload[i];
        return {};
    }
    default: return {};
    }
}

std::vector<Bytes> EthModuleSim::Shape(const Module& module, const Bytes& reply_payload, std::uint16_t status) const {
    const ReplyFault fault = module.knobs.fault;
    Bytes payload = reply_payload;
    if (fault == ReplyFault::WrongLength) payload.push_back(0x00);

    Bytes frame(kReplyHead, kReplyHead + 8);
    if (fault == ReplyFault::WrongHead) frame[7] = 0xB0;
    Put16(frame, static_cast<std::uint16_t>(14 + payload.size()));
    ModuleId id = module.net.id;
    if (fault == ReplyFault::WrongId) id[11] ^= 0x01;
    frame.insert(frame.end(), id.begin(), id.end());
    Put16(frame, status);
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(Xor(frame, frame.size()));
    if (fault == ReplyFault::BadCheck) frame.back() ^= 0x5A;

    switch (fault) {
    case ReplyFault::ZeroLength: return {Bytes{}};
    case ReplyFault::Oversize: {
        Bytes big = frame;
        big.resize(2302, 0x00);
        return {big};
    }
    case ReplyFault::SplitInTwo: {
        const auto half = static_cast<long>(frame.size() / 2);
        return {Bytes(frame.begin(), frame.begin() + half), Bytes(frame.begin() + half, frame.end())};
    }
    case ReplyFault::Twice: return {frame, frame};
    case ReplyFault::Truncated: return {Bytes(frame.begin(), frame.begin() + 22)};
    case ReplyFault::TwoInOne: {
        Bytes both = frame;
        both.insert(both.end(), frame.begin(), frame.end());
        return {both};
    }
    case ReplyFault::JunkFirst: return {Bytes{0x01, 0x1B, 0x1B, 0x2B, 0x3B, 0x4B, 0x4B, 0x3B, 0x2B, 0x1F, 0xFF}, frame};
    default: return {frame};
    }
}

}  // namespace sim
