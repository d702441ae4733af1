// Round trip of one HSM command (a key derivation, B0 61) through the client, over loopback to
// the simulated HSM interface server in the same process, against a raw loopback TCP round trip
// of the same frame sizes (46 bytes out, 38 back) between two plain blocking sockets with the
// socket options of the HSM path (TCP_NODELAY on the client's, a 16 KiB send buffer on the
// server's). Three runs; prints the medians of the mean times and their ratio.
//
// Like with like. Each run opens both connections and then takes turns between them, a block of
// round trips of one kind after a block of the other, so that a change of the machine's state
// during the run (another program's load) meets both alike. And it places the threads the same
// way for both: the client side (this thread, and the HSM client's worker) on one CPU, the two
// servers' threads on another. Left to itself the scheduler often runs the raw loop's two threads
// on one CPU, where a round trip costs a fraction of one between two CPUs, and it seldom does so
// for the HSM loop, whose threads each work longer before they wait: the ratio then measured the
// placement rather than the HSM path. A real HSM is never on the client's CPU, so the two sides
// are kept apart. With only one CPU allowed everything runs on it.
//
//   hsm_bench [--round-trips N]      (default 5000 of each kind in each run)
//
// Figures only mean something from an optimised build without sanitizers (make bench). The HSM
// figure includes sealing, opening, the simulator's cryptography and the client's trace lines
// (sent to /dev/null while it measures). The raw figure is the floor: it waits in a blocking
// recv on both sides, where the client waits in poll (its reply has a deadline) and so does the
// simulator (it serves many clients); on this machine that makes no difference beyond noise.
#include "platform/cli/command_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "card_engine/hsm/hsm_commands.h"
#include "card_engine/hsm/north_client.h"
#include "sim/hsm/hsm_sim_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRequestFrame = 46;  // a sealed 37-byte B0 61 request
constexpr size_t kReplyFrame = 38;    // a sealed 25-byte reply

bool ReadAll(int s, std::uint8_t* data, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(s, data + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool WriteAll(int s, const std::uint8_t* data, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        ssize_t r = ::send(s, data + sent, n - sent, MSG_NOSIGNAL);
        if (r <= 0) return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

// A raw request/reply loop over a loopback TCP connection to a server thread of its own.
class RawLoop {
public:
    RawLoop() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            std::perror("raw loopback server");
            std::exit(1);
        }
        server_ = std::thread([this] {
            int s = ::accept(listener_, nullptr, nullptr);
            const int sendBuffer = 16 * 1024;  // as the simulated server's connections
            ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
            std::uint8_t request[kRequestFrame], reply[kReplyFrame] = {0x02};
            while (ReadAll(s, request, sizeof request) && WriteAll(s, reply, sizeof reply)) {
            }
            ::close(s);
        });
        client_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;  // as the HSM client's connection
        ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("raw loopback connect");
            std::exit(1);
        }
    }
    ~RawLoop() {
        ::close(client_);
        server_.join();
        ::close(listener_);
    }

    void RoundTrips(int n) {
        std::uint8_t request[kRequestFrame] = {0x02}, reply[kReplyFrame];
        for (int i = 0; i < n; ++i) {
            if (!WriteAll(client_, request, sizeof request) || !ReadAll(client_, reply, sizeof reply)) std::exit(1);
        }
    }

private:
    int listener_ = -1;
    int client_ = -1;
    std::thread server_;
};

// Sends standard error (the client's trace lines) to /dev/null while it lives.
class QuietTraces {
public:
    QuietTraces() : saved_(::dup(2)) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(null);
    }
    ~QuietTraces() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_;
};

[[noreturn]] void Fail(QuietTraces* quiet, const char* what) {
    delete quiet;
    std::fprintf(stderr, "hsm_bench: %s\n", what);
    std::exit(1);
}

// Key derivations through the process-wide client from the simulated server, both its own. The
// simulator's thread is started by the constructor, the client's worker by Connect.
class HsmLoop {
public:
    HsmLoop() : quiet_(new QuietTraces) { port_ = server_.Start(); }

    void Connect() {
        cm_north_config config = cm_north_default_config();
        config.primaryPort = port_;
        g_northClient = cm_north_create(&config);
        if (g_northClient == nullptr ||
            !cm_north_wait_connected(g_northClient, 1, Clock::now() + std::chrono::seconds(10))) {
            Fail(quiet_, "the client did not connect");
        }
    }
    ~HsmLoop() {
        cm_north_destroy();
        server_.Stop();
        delete quiet_;
    }

    void RoundTrips(int n) {
        std::uint8_t key[16];
        for (int i = 0; i < n; ++i) {
            diversifier_[23] = static_cast<std::uint8_t>(++count_);
            if (HsmGenerateM1Key(diversifier_, 13, key) != 0) Fail(quiet_, "a round trip failed");
        }
    }

private:
    QuietTraces* quiet_;
    sim::hsm::HsmSimServer server_;
    std::uint16_t port_ = 0;
    std::uint8_t diversifier_[24] = {};
    int count_ = 0;
};

// Binds the calling thread to the CPUs of set; threads it starts afterwards inherit them.
void BindTo(const cpu_set_t& set) { pthread_setaffinity_np(pthread_self(), sizeof set, &set); }

cpu_set_t OneCpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return set;
}

// The client side's CPU and the servers' one: the CPU this thread runs on and the next one it may
// use (the same one when it may use no other).
struct Placement {
    int client;
    int server;
};

Placement ChoosePlacement(const cpu_set_t& allowed) {
    const int here = std::max(0, sched_getcpu());
    Placement placement{here, here};
    for (int step = 1; step < CPU_SETSIZE; ++step) {
        const int cpu = (here + step) % CPU_SETSIZE;
        if (CPU_ISSET(cpu, &allowed)) {
            placement.server = cpu;
            break;
        }
    }
    return placement;
}

struct RunTimes {
    double raw;  // mean microseconds of a raw round trip
    double hsm;  // and of an HSM one
    Placement placement;
};

// One run: both connections opened, then blocks of each kind in turn.
RunTimes Run(int rounds, const cpu_set_t& allowed) {
    constexpr int kBlock = 100;
    BindTo(allowed);
    const Placement placement = ChoosePlacement(allowed);
    BindTo(OneCpu(placement.server));
    RawLoop raw;
    HsmLoop hsm;
    BindTo(OneCpu(placement.client));
    hsm.Connect();
    raw.RoundTrips(kBlock);  // warm up
    hsm.RoundTrips(kBlock);
    Clock::duration rawTime{}, hsmTime{};
    for (int done = 0; done < rounds;) {
        const int n = std::min(kBlock, rounds - done);
        auto start = Clock::now();
        raw.RoundTrips(n);
        const auto middle = Clock::now();
        hsm.RoundTrips(n);
        rawTime += middle - start;
        hsmTime += Clock::now() - middle;
        done += n;
    }
    const auto micros = [&](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / rounds; };
    return {micros(rawTime), micros(hsmTime), placement};
}

}  // namespace

int main(int argc, char** argv) {
    platform::cli::CommandLine cli(
        "hsm_bench",
        "Round trip of one HSM command (a key derivation) through the client over loopback to the\n"
        "simulated HSM interface server, against a raw loopback TCP round trip of the same sizes.\n"
        "Figures only mean something from the optimised build (make bench).");
    long roundTrips = 5000;
    cli.Number("--round-trips", "N", "round trips of each kind", 1, 10000000, &roundTrips);
    if (auto exit = cli.Parse(argc, argv)) return *exit;
    const int rounds = static_cast<int>(roundTrips);
    constexpr int kRuns = 3;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        std::perror("hsm_bench: the CPUs this process may use");
        return 1;
    }
    std::array<double, kRuns> raw{}, hsm{};
    std::string placements;
    for (int run = 0; run < kRuns; ++run) {
        const RunTimes times = Run(rounds, allowed);
        raw[run] = times.raw;
        hsm[run] = times.hsm;
        placements += " " + std::to_string(times.placement.client) + "/" + std::to_string(times.placement.server);
    }
    BindTo(allowed);
    const auto median = [](std::array<double, kRuns> values) {
        std::sort(values.begin(), values.end());
        return values[kRuns / 2];
    };
    std::printf("raw loopback TCP round trip: %10.1f us (median of %d runs of %d round trips; %.1f %.1f %.1f)\n",
                median(raw), kRuns, rounds, raw[0], raw[1], raw[2]);
    std::printf("HSM round trip (B0 61):      %10.1f us (median of %d runs of %d round trips; %.1f %.1f %.1f)\n",
                median(hsm), kRuns, rounds, hsm[0], hsm[1], hsm[2]);
    std::printf("ratio HSM / raw:             %10.2f\n", median(hsm) / median(raw));
    std::printf("CPUs of the client side / the servers in the runs:%s\n", placements.c_str());
    return 0;
}
