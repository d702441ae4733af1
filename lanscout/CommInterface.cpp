#include "lanscout/CommInterface.h"

#include "lanscout/hex_text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lanscout {
namespace {

struct Slot {
    uint8_t in_use = 0;
    int handle = 0;
};

// Process-wide state: zero at load; unloading closes nothing.
Slot g_table[kSlotCount];
int32_t g_open_count = 0;
sockaddr_in g_local_addr{};
sockaddr_in g_dest_addr{};

thread_local int32_t t_last_error = 0;

// Windows Sockets numbers for the errno values a UDP socket can give; the numbers are what the
// library's callers have always been given.
int32_t ToSocketErrorNumber(int err) {
    switch (err) {
    case EACCES:
    case EPERM: return 10013;
    case EINVAL: return 10022;
    case EMFILE:
    case ENFILE: return 10024;
    case EAGAIN: return 10035;
    case EBADF:
    case ENOTSOCK: return 10038;
    case EMSGSIZE: return 10040;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ECONNRESET: return 10054;
    case ENOBUFS:
    case ENOMEM: return 10055;
    case ECONNREFUSED: return 10061;
    case EHOSTUNREACH: return 10065;
    default: return 10000 + err;
    }
}

int32_t SocketError(int err) {
    t_last_error = ToSocketErrorNumber(err);
    return t_last_error;
}

// The destination of a broadcast slot: a setting, so that tests can keep broadcasts on loopback.
in_addr_t BroadcastDestination() {
    const char* setting = std::getenv("LANSCOUT_BROADCAST_ADDR");
    in_addr address{};
    if (setting == nullptr || *setting == '\0') return htonl(INADDR_BROADCAST);
    if (inet_aton(setting, &address) != 0) return address.s_addr;
    std::fprintf(stderr, "LANSCOUT_BROADCAST_ADDR: \"%s\" is not a valid value; the default is kept\n", setting);
    return htonl(INADDR_BROADCAST);
}

}  // namespace

int32_t LastSocketError() { return t_last_error; }

bool PortIsOpen(int32_t slot) { return slot >= 0 && slot < kSlotCount && g_table[slot].in_use != 0; }

uint32_t TickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

void SleepMs(int ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

bool IsBroadcastIP(const std::string& ip) {
    const auto dot = ip.rfind('.');
    const std::string last = dot == std::string::npos ? ip : ip.substr(dot + 1);
    return last == "255";
}

// The host name usually resolves to a loopback address on Linux, so the address comes from the
// interfaces first: the last IPv4 address of an interface that is up and not loopback (a host with
// several interfaces yields its last one). The setting LANSCOUT_LOCAL_IP overrides the choice.
std::string GetLocalIP() {
    if (const char* setting = std::getenv("LANSCOUT_LOCAL_IP"); setting != nullptr && *setting != '\0') return setting;

    std::string result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
            if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) result = text;
        }
        freeifaddrs(list);
    }
    if (!result.empty()) return result;

    char host[64] = {};
    if (gethostname(host, sizeof host - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0) return {};
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) result = text;
    }
    freeaddrinfo(found);
    return result;
}

int32_t PortOpenUdp(const std::string& destination, uint16_t remote_port, uint16_t local_port, int32_t& slot) {
    slot = -1;
    const std::string local_ip = GetLocalIP();
    // (Windows Sockets needs no start on Linux; each open slot simply owns its socket.)

    if (g_open_count >= kMaxOpenSlots || g_open_count < 0) return kFail;
    int32_t free_slot = -1;
    for (int32_t i = 0; i < kSlotCount; ++i) {
        if (g_table[i].in_use == 0) {
            free_slot = i;
            break;
        }
    }
    if (free_slot < 0) return kFail;

    // A destination that is not an IPv4 address fails the open: taken as it stood, it would
    // silently become the broadcast address without broadcast permission.
    const bool broadcast = IsBroadcastIP(destination);
    in_addr local{};
    in_addr dest{};
    if (broadcast) {
        local.s_addr = htonl(INADDR_ANY);
        dest.s_addr = BroadcastDestination();
    } else {
        if (inet_aton(destination.c_str(), &dest) == 0) return kFail;
        // No usable host address: bind to every local address rather than fail.
        if (local_ip.empty() || inet_aton(local_ip.c_str(), &local) == 0) local.s_addr = htonl(INADDR_ANY);
    }

    const int handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (handle < 0) return SocketError(errno);
    g_table[free_slot].handle = handle;

    auto fail = [&](int err) {
        const int32_t code = SocketError(err);
        close(handle);
        g_table[free_slot].handle = 0;
        return code;
    };

    g_local_addr = sockaddr_in{};
    g_local_addr.sin_family = AF_INET;
    g_local_addr.sin_port = htons(local_port);
    g_local_addr.sin_addr = local;
    g_dest_addr = sockaddr_in{};
    g_dest_addr.sin_family = AF_INET;
    g_dest_addr.sin_port = htons(remote_port);
    g_dest_addr.sin_addr = dest;

    // No SO_REUSEADDR: a second slot on a host port that is in use must fail.
    if (bind(handle, reinterpret_cast<const sockaddr*>(&g_local_addr), sizeof g_local_addr) != 0) return fail(errno);

    const int flags = fcntl(handle, F_GETFL, 0);
    if (flags >= 0) fcntl(handle, F_SETFL, flags | O_NONBLOCK);

    if (broadcast) {
        const int32_t on = 1;
        if (setsockopt(handle, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return fail(errno);
    }

    ++g_open_count;
    g_table[free_slot].in_use = 1;
    slot = free_slot;
    return 0;
}

int32_t PortClose(int32_t slot) {
    if (!PortIsOpen(slot)) return kFail;
    g_table[slot].in_use = 0;
    --g_open_count;
    close(g_table[slot].handle);
    g_table[slot].handle = 0;
    return 0;
}

// Windows counts every byte queued on a datagram socket; Linux's FIONREAD gives the size of the next
// datagram only, and 0 for an empty one even when others wait behind it. Callers use the count only
// to know that something waits and as a cap for one read, so the size of the next datagram serves,
// and an empty datagram counts 1 so that it is read (and refused) instead of blocking the queue.
int32_t GetRecvCount(int32_t slot) {
    if (!PortIsOpen(slot)) return kCountFailed;
    pollfd waiting{g_table[slot].handle, POLLIN, 0};
    const int ready = poll(&waiting, 1, 0);
    if (ready < 0) {
        SocketError(errno);
        return kCountFailed;
    }
    if (ready == 0 || (waiting.revents & POLLIN) == 0) return 0;
    uint8_t probe = 0;
    const ssize_t size = recv(g_table[slot].handle, &probe, sizeof probe, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (size < 0) {
        if (errno == EAGAIN) return 0;
        SocketError(errno);
        return kCountFailed;
    }
    if (size == 0) return 1;
    return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}

int32_t PortSendData(int32_t slot, const uint8_t* bytes, int32_t count) {
    SleepMs(1);
    if (!PortIsOpen(slot)) return kFail;
    const ssize_t sent = sendto(g_table[slot].handle, bytes, count < 0 ? 0 : static_cast<size_t>(count), 0,
                                reinterpret_cast<const sockaddr*>(&g_dest_addr), sizeof g_dest_addr);
    if (sent < 0) return SocketError(errno);
    return 0;
}

int32_t PortRecvData(int32_t slot, uint8_t* buffer, int32_t size, int32_t& count) {
    if (!PortIsOpen(slot)) return kFail;
    // The sender's address goes straight into the shared destination, as the from-address did on
    // Windows. A datagram longer than the buffer is an error there; Linux truncates it silently and
    // says so only in MSG_TRUNC.
    iovec part{buffer, size < 0 ? 0 : static_cast<size_t>(size)};
    msghdr message{};
    message.msg_name = &g_dest_addr;
    message.msg_namelen = sizeof g_dest_addr;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t received = recvmsg(g_table[slot].handle, &message, MSG_DONTWAIT);
    if (received < 0) {
        if (errno == EAGAIN) {
            SocketError(errno);
            count = 0;
            return 0;
        }
        return SocketError(errno);
    }
    if ((message.msg_flags & MSG_TRUNC) != 0) return SocketError(EMSGSIZE);
    if (received == 0) return kFail;
    count = static_cast<int32_t>(received);
    return 0;
}

int32_t PortWaitReply(int32_t slot, int32_t timeout_ms, std::string& hex) {
    SleepMs(2);
    const uint32_t start = TickCount();
    hex.clear();
    int32_t waiting = 0;
    for (bool first = true;; first = false) {
        // The first check is made at the start itself, so only a negative time-out ends the wait
        // there: a time-out of 0 still looks once for a datagram that is already waiting, even when
        // the millisecond count moves on right after the start was taken.
        const uint32_t elapsed = first ? 0 : TickCount() - start;
        if (static_cast<int64_t>(elapsed) > static_cast<int64_t>(timeout_ms)) return kWaitTimedOut;
        SleepMs(1);
        waiting = GetRecvCount(slot);
        if (waiting != 0) break;
    }
    if (waiting < 0) return kWaitRecvFailed;

    static uint8_t buffer[kWaitBufferSize];
    int32_t count = 0;
    const int32_t want = waiting < kWaitBufferSize ? waiting : kWaitBufferSize;
    if (PortRecvData(slot, buffer, want, count) != 0) return kWaitRecvFailed;
    hex = ToHex(buffer, static_cast<size_t>(count));
    return 0;
}

}  // namespace lanscout
