// pelum: a stand-in for the platform's device-access server, for tests of the tray program.
//
// It listens on 127.0.0.1, logs every connection and what it receives, and ends when it receives
// the 14-byte stop message (00 00 00 0A and ten FF bytes). Its options: pelum --help.
//
// Once ready it prints "listening on PORT" on standard output. Another message than the stop
// message (or a short one) is logged, its connection closed, and the server keeps running.
// A log file that passes 1 MiB is renamed to FILE.1 and started again, so that connection churn
// cannot fill the disk. At the descriptor limit accepting rests 100 ms at a time, no busy loop.

#include "platform/cli/command_line.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const unsigned char kStop[14] = {0x00, 0x00, 0x00, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

FILE* g_log = stderr;
std::string g_logPath;  // empty: standard error, never rotated

// A log file larger than this is renamed to FILE.1 (replacing the one before) and started again.
constexpr long kMaxLogBytes = 1 << 20;
constexpr int kAcceptPauseMs = 100;

void Log(const std::string& line) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::fprintf(g_log, "%lld.%03ld %s\n", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000000, line.c_str());
    std::fflush(g_log);
    if (g_logPath.empty() || std::ftell(g_log) < kMaxLogBytes) return;
    const std::string old = g_logPath + ".1";
    if (std::rename(g_logPath.c_str(), old.c_str()) != 0) return;  // keeps writing where it is
    if (FILE* fresh = std::fopen(g_logPath.c_str(), "ae")) {
        std::fclose(g_log);
        g_log = fresh;
    }
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char b[4];
    for (const unsigned char c : bytes) {
        std::snprintf(b, sizeof b, out.empty() ? "%02x" : " %02x", c);
        out += b;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    platform::cli::CommandLine cli(
        "pelum",
        "A stand-in for the platform's device-access server, for tests of the tray program: it listens\n"
        "on 127.0.0.1, logs every connection and what it receives, prints \"listening on PORT\" and ends\n"
        "when it receives the 14-byte stop message (00 00 00 0A and ten FF bytes). Another message is\n"
        "logged and its connection closed. A port in use is refused.");
    long port = 9300, lateMs = -1;
    bool ignore = false, refuse = false;
    std::string logPath;
    if (const char* path = std::getenv("PELUM_LOG")) logPath = path;
    cli.EnvNumber("PELUM_PORT", "the port when --port is not given", 0, 65535, &port)
        .EnvNote("PELUM_LOG", "the log file when --log is not given")
        .Number("--port", "N", "port to listen on, 0 for a free one, $PELUM_PORT when not given", 0, 65535, &port)
        .Text("--log", "FILE", "append the log there (past 1 MiB it is renamed to FILE.1 and started again)", &logPath, "$PELUM_LOG, else standard error")
        .Flag("--ignore", "log the stop message, close that connection and keep running", &ignore)
        .Custom("--late", "MS",
                "on the stop message, keep the connection open MS milliseconds, then close and end (0..600000)",
                [&lateMs](const std::string& text) { return platform::cli::ParseNumber(text, 0, 600000, &lateMs); })
        .Flag("--refuse", "take the port but accept nothing: every connection is refused; ends on SIGTERM", &refuse);
    if (auto exit = cli.Parse(argc, argv)) return *exit;
    // The three ways to take the stop message exclude each other.
    if (int(ignore) + int(refuse) + int(lateMs >= 0) > 1)
        return cli.UsageError("--ignore, --late and --refuse exclude each other");
    if (!logPath.empty()) {
        g_logPath = logPath;
        g_log = std::fopen(logPath.c_str(), "ae");
        if (g_log == nullptr)
            return cli.Failure("cannot open the log " + logPath + ": " + platform::cli::SystemReason());
    }

    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (!refuse && listen(server, 64) != 0) ||
        getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const std::string why =
            "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + platform::cli::SystemReason();
        if (g_log != stderr) Log(why);
        return cli.Failure(why);
    }
    const int actualPort = ntohs(address.sin_port);
    Log((refuse ? "refusing on " : "listening on ") + std::to_string(actualPort));
    std::printf("listening on %d\n", actualPort);
    std::fflush(stdout);
    if (refuse) {
        for (;;) pause();
    }

    std::map<int, std::string> received;  // connection -> bytes so far
    bool paused = false;                   // out of descriptors: the listener rests a moment
    bool pauseLogged = false;              // once per spell at the limit
    for (;;) {
        std::vector<pollfd> fds{{paused ? -1 : server, POLLIN, 0}};
        for (const auto& [fd, bytes] : received) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), paused ? kAcceptPauseMs : -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        paused = false;
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                Log("connection " + std::to_string(fd));
                received[fd];
                pauseLogged = false;
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection waits in the backlog until a descriptor is free.
                if (!pauseLogged) Log(std::string("accepting paused: ") + std::strerror(errno));
                pauseLogged = true;
                paused = true;
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            const int fd = fds[i].fd;
            std::string& bytes = received[fd];
            char buffer[64];
            const ssize_t n = read(fd, buffer, sizeof kStop - bytes.size());
            if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
            if (n > 0 && bytes.size() < sizeof kStop) continue;
            if (bytes.size() == sizeof kStop && std::memcmp(bytes.data(), kStop, sizeof kStop) == 0) {
                if (ignore) {
                    Log("stop message ignored");
                } else {
                    Log("stop message");
                    if (lateMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
                    close(fd);
                    Log("stopped");
                    return 0;
                }
            } else {
                Log(bytes.empty() ? "closed without a message" : "unknown message: " + Hex(bytes));
            }
            close(fd);
            received.erase(fd);
        }
    }
}
