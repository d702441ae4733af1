// Round trip of one HSM command (a key derivation, B0 61) through the client, over loopback to
// the simulated HSM interface server in the same process, against a raw loopback TCP round trip
// of the same frame sizes (46 bytes out, 38 back) between two plain blocking sockets. Measures
// each three times (in turn, so that a passing load meets both) and prints the medians of the
// mean times and their ratio.
//
//   hsm_bench [--round-trips N]      (default 5000)
//
// Figures only mean something from an optimised build without sanitizers (make bench). The HSM
// figure includes sealing, opening, the simulator's cryptography and the client's trace lines
// (sent to /dev/null while it measures).
#include "platform/cli/command_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Mean microseconds of a raw request/reply over a loopback TCP connection.
double RawRoundTrip(int rounds) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("raw loopback server");
        std::exit(1);
    }
    std::thread server([&] {
        int s = ::accept(listener, nullptr, nullptr);
        std::uint8_t request[kRequestFrame], reply[kReplyFrame] = {0x02};
        while (ReadAll(s, request, sizeof request) && WriteAll(s, reply, sizeof reply)) {
        }
        ::close(s);
    });
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("raw loopback connect");
        std::exit(1);
    }
    std::uint8_t request[kRequestFrame] = {0x02}, reply[kReplyFrame];
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (!WriteAll(client, request, sizeof request) || !ReadAll(client, reply, sizeof reply)) std::exit(1);
    }
    const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
    ::close(client);
    server.join();
    ::close(listener);
    return micros;
}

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

// Mean microseconds of one HSM key derivation through the client.
double HsmRoundTrip(int rounds) {
    auto* quiet = new QuietTraces;
    sim::hsm::HsmSimServer server;
    cm_north_config config = cm_north_default_config();
    config.primaryPort = server.Start();
    g_northClient = cm_north_create(&config);
    if (g_northClient == nullptr ||
        !cm_north_wait_connected(g_northClient, 1, Clock::now() + std::chrono::seconds(10))) {
        Fail(quiet, "the client did not connect");
    }
    std::uint8_t diversifier[24] = {}, key[16];
    if (HsmGenerateM1Key(diversifier, 13, key) != 0) Fail(quiet, "the first round trip failed");  // warm up
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        diversifier[23] = static_cast<std::uint8_t>(i);
        if (HsmGenerateM1Key(diversifier, 13, key) != 0) Fail(quiet, "a round trip failed");
    }
    const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
    cm_north_destroy();
    server.Stop();
    delete quiet;
    return micros;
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
    std::array<double, kRuns> raw{}, hsm{};
    for (int run = 0; run < kRuns; ++run) {
        raw[run] = RawRoundTrip(rounds);
        hsm[run] = HsmRoundTrip(rounds);
    }
    const auto median = [](std::array<double, kRuns> values) {
        std::sort(values.begin(), values.end());
        return values[kRuns / 2];
    };
    std::printf("raw loopback TCP round trip: %10.1f us (median of %d runs of %d round trips; %.1f %.1f %.1f)\n",
                median(raw), kRuns, rounds, raw[0], raw[1], raw[2]);
    std::printf("HSM round trip (B0 61):      %10.1f us (median of %d runs of %d round trips; %.1f %.1f %.1f)\n",
                median(hsm), kRuns, rounds, hsm[0], hsm[1], hsm[2]);
    std::printf("ratio HSM / raw:             %10.2f\n", median(hsm) / median(raw));
    return 0;
}
