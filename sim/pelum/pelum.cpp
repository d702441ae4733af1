// pelum: a stand-in for the platform's device-access server, for tests of the tray program.
//
// It listens on 127.0.0.1, logs every connection and what it receives, and ends when it receives
// the 14-byte stop message (00 00 00 0A and ten FF bytes). Usage:
//
//   pelum [--port N] [--log FILE] [--ignore | --late MS | --refuse]
//
//   --port N    port to listen on (default $PELUM_PORT, else 9300; 0 picks a free one)
//   --log FILE  append the log there (default $PELUM_LOG, else standard error)
//   --ignore    log the stop message, close that connection and keep running
//   --late MS   on the stop message, keep the connection open MS milliseconds, then close and end
//   --refuse    take the port but accept nothing: every connection is refused; ends on SIGTERM
//
// Once ready it prints "listening on PORT" on standard output. Another message than the stop
// message (or a short one) is logged, its connection closed, and the server keeps running.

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

void Log(const std::string& line) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::fprintf(g_log, "%lld.%03ld %s\n", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000000, line.c_str());
    std::fflush(g_log);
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

int Usage() {
    std::fprintf(stderr, "usage: pelum [--port N] [--log FILE] [--ignore | --late MS | --refuse]\n");
    return 2;
}

bool ParseNumber(const char* text, long max, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && errno == 0 && value >= 0 && value <= max;
}

}  // namespace

int main(int argc, char** argv) {
    long port = 9300, lateMs = -1;
    bool ignore = false, refuse = false;
    const char* logPath = std::getenv("PELUM_LOG");
    if (const char* p = std::getenv("PELUM_PORT"); p != nullptr && !ParseNumber(p, 65535, port)) return Usage();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--port" && hasValue) {
            if (!ParseNumber(argv[++i], 65535, port)) return Usage();
        } else if (a == "--log" && hasValue) {
            logPath = argv[++i];
        } else if (a == "--late" && hasValue) {
            if (!ParseNumber(argv[++i], 600000, lateMs)) return Usage();
        } else if (a == "--ignore") {
            ignore = true;
        } else if (a == "--refuse") {
            refuse = true;
        } else {
            return Usage();
        }
    }
    // The three ways to take the stop message exclude each other.
    if (int(ignore) + int(refuse) + int(lateMs >= 0) > 1) return Usage();
    if (logPath != nullptr && *logPath != '\0') {
        g_log = std::fopen(logPath, "ae");
        if (g_log == nullptr) {
            std::perror(logPath);
            return 1;
        }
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
        (!refuse && listen(server, 64) != 0) || getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Log(std::string("cannot listen: ") + std::strerror(errno));
        return 1;
    }
    const int actualPort = ntohs(address.sin_port);
    Log((refuse ? "refusing on " : "listening on ") + std::to_string(actualPort));
    std::printf("listening on %d\n", actualPort);
    std::fflush(stdout);
    if (refuse) {
        for (;;) pause();
    }

    std::map<int, std::string> received;  // connection -> bytes so far
    for (;;) {
        std::vector<pollfd> fds{{server, POLLIN, 0}};
        for (const auto& [fd, bytes] : received) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                Log("connection " + std::to_string(fd));
                received[fd];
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
