// The platform server of the Doorbench window (offscreen) under a fleet of simulated controllers:
// every controller on its own connection sends a heartbeat every second. The fleet runs as the
// program doorfleet-sim beside this one, so the memory measured is the server's (the window's
// process) alone but for the few sockets of the disturbances.
//
//   doorplatform_bench [--controllers N] [--seconds N] [--only alone|idle|stalled|flooder|trickle]
//                      [--idle N] [--trickle N] [--fresh N]
//
// Runs the healthy fleet four times: alone; beside an idle crowd (connections that never send);
// beside a controller that sends heartbeats and never reads its replies; beside a controller that
// replays one captured heartbeat as fast as it can. Then a smaller fleet of fresh controllers twice:
// alone, and after a peer without a key on another host has filled the server with connections
// that trickle an endless frame a byte at a time (doorfleet-sim --trickle from 127.0.0.2, a process
// of its own, keeping their number topped up while the fleet runs). Prints for each the replies
// (good, wrong, missing), the reply time's median and 99th percentile as the controllers measured
// them, the server's resident memory and threads before the fleet, three times while it is
// connected (after 5 s, half way, 1 s before the end) and after it left, the window thread's
// longest pause, and what became of the disturbance. Exits 1 when a reply of the healthy fleet was
// wrong or missing, or the trickle did not run.
#include "doorbench/form/form_builder.h"
#include "doorbench/link/tel_frame.h"
#include "platform/cli/command_line.h"
#include "platform/thread/open_files.h"
#include "doorbench/window/main_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

long StatusValue(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

void PrintMemory(const char* when) {
    std::printf("server %-22s rss %7ld kB  threads %5ld\n", when, StatusValue("VmRSS"), StatusValue("Threads"));
    std::fflush(stdout);
}

int Dial(std::uint16_t port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A heartbeat of a controller outside the fleet, under the built-in key.
doorbench::Bytes Heartbeat(std::uint8_t last) {
    doorbench::DeviceNumber device{0x19, 0x99};
    device[10] = last;
    return doorbench::BuildTelFrame(0x0006, "", 1, device, doorbench::kDefaultPlatformKey).bytes;
}

enum class Disturbance { Alone, Idle, Stalled, Flooder, Trickle };
constexpr const char* kDisturbanceNames[] = {"alone", "idle", "stalled", "flooder", "trickle"};

QString FleetProgram() { return QCoreApplication::applicationDirPath() + QStringLiteral("/doorfleet-sim"); }

// What runs beside the fleet until Stop: on threads of this process, or for the trickle in a
// doorfleet-sim of its own (its descriptors and memory are not the server's).
class Beside {
public:
    Beside(Disturbance kind, std::uint16_t port, long idle, long trickle) : kind_(kind) {
        switch (kind) {
        case Disturbance::Alone: break;
        case Disturbance::Trickle:
            trickle_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            // From another host: 127.0.0.2.
            trickle_.start(FleetProgram(),
                           {QStringLiteral("--port"), QString::number(port), QStringLiteral("--trickle"),
                            QString::number(trickle), QStringLiteral("--trickle-ms"), QStringLiteral("900"),
                            QStringLiteral("--source"), QStringLiteral("127.0.0.2")});
            if (!trickle_.waitForStarted(10000))
                std::fprintf(stderr, "doorplatform_bench: cannot start %s\n", qPrintable(FleetProgram()));
            break;
        case Disturbance::Idle:
            for (long i = 0; i < idle; ++i)
                if (const int fd = Dial(port); fd >= 0) idle_.push_back(fd);
            idle_count_ = idle_.size();
            break;
        case Disturbance::Stalled:
            // Sends a heartbeat every 5 ms and never reads.
            threads_.emplace_back([this, port] {
                const int fd = Dial(port, 4096);
                const doorbench::Bytes frame = Heartbeat(1);
                QElapsedTimer t;
                t.start();
                while (fd >= 0 && !stop_) {
                    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
                        ended_after_ms_ = t.elapsed();
                        break;
                    }
                    ::poll(nullptr, 0, 5);
                }
                if (fd >= 0) ::close(fd);
            });
            break;
        case Disturbance::Flooder:
            // Replays one heartbeat as fast as the server takes it; the replies are read and counted.
            const int fd = Dial(port);
            if (fd < 0) break;
            flooder_fd_ = fd;
            threads_.emplace_back([this, fd] {
                doorbench::Bytes burst;
                const doorbench::Bytes frame = Heartbeat(2);
                for (int i = 0; i < 100; ++i) burst.insert(burst.end(), frame.begin(), frame.end());
                while (!stop_) {
                    if (::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) < 0) break;
                    sent_ += 100;
                }
            });
            threads_.emplace_back([this, fd] {
                char buffer[4096];
                long bytes = 0;
                for (;;) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    bytes += n;
                    replies_ = bytes / 47;  // a heartbeat reply is 47 bytes
                }
            });
            break;
        }
    }
    ~Beside() { Stop(); }

    // False once a disturbance of its own process has ended.
    bool Running() const { return kind_ != Disturbance::Trickle || trickle_.state() != QProcess::NotRunning; }
    // The disturbance did not run as it should (after Stop).
    bool Failed() const { return failed_; }

    void Stop() {
        stop_ = true;
        if (trickle_.state() != QProcess::NotRunning) {
            trickle_.terminate();  // it prints what became of its connections and ends
            trickle_.waitForFinished(30000);
            trickle_report_ = trickle_.readAllStandardOutput().toStdString();
        } else if (kind_ == Disturbance::Trickle && trickle_report_.empty()) {
            trickle_report_ = "the trickle did not run (its reason above)\n";
            failed_ = true;
        }
        if (flooder_fd_ >= 0) ::shutdown(flooder_fd_, SHUT_RDWR);
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        if (flooder_fd_ >= 0) ::close(std::exchange(flooder_fd_, -1));
        for (int fd : idle_) ::close(fd);
        idle_.clear();
    }

    void Print(long seconds) const {
        switch (kind_) {
        case Disturbance::Alone: break;
        case Disturbance::Idle: std::printf("beside: %zu idle connections\n", idle_count_); break;
        case Disturbance::Stalled:
            if (ended_after_ms_ >= 0)
                std::printf("beside: a controller that never reads, ended by the server after %.1f s\n",
                            ended_after_ms_ / 1000.0);
            else std::printf("beside: a controller that never reads, not ended within the run (held up nobody)\n");
            break;
        case Disturbance::Flooder:
            std::printf("beside: a flooder replaying one heartbeat: %ld sent, %ld answered (%.0f a second)\n",
                        sent_.load(), replies_.load(), static_cast<double>(replies_) / static_cast<double>(seconds));
            break;
        case Disturbance::Trickle: std::printf("beside: %s", trickle_report_.c_str()); break;
        }
    }

private:
    Disturbance kind_;
    std::atomic<bool> stop_ = false;
    std::vector<int> idle_;
    std::size_t idle_count_ = 0;
    std::vector<std::thread> threads_;
    int flooder_fd_ = -1;
    std::atomic<long> sent_ = 0, replies_ = 0;
    std::atomic<qint64> ended_after_ms_ = -1;
    QProcess trickle_;
    std::string trickle_report_;
    bool failed_ = false;
};

// Runs the fleet against the window's platform server, its files in `paths`, with `kind` beside
// it; 0 when every reply was good.
int RunFleet(QApplication& app, const doorbench::DoorbenchPaths& paths, long controllers, long seconds,
             Disturbance kind, long idle, long trickle) {
    doorbench::TfrmMain window(paths);
    doorbench::SetControlText(window.Ui().Edit108, QStringLiteral("0"));
    window.Ui().Button72->click();
    const std::uint16_t port = window.Server().Port();
    if (port == 0) {
        std::fprintf(stderr, "doorplatform_bench: the server does not listen\n");
        return 1;
    }
    std::printf("\n== %s: controllers %ld, a heartbeat a second each for %ld s, server on 127.0.0.1:%u\n",
                kDisturbanceNames[static_cast<int>(kind)], controllers, seconds, port);
    PrintMemory("before the fleet");
    Beside beside(kind, port, idle, trickle);
    if (kind == Disturbance::Trickle) {
        // The fleet comes once the trickle holds every place it can: all of them, the cap, or as
        // many as it got before it stopped growing for 2 s (descriptors short) or ended.
        const std::size_t full =
            std::min<std::size_t>(static_cast<std::size_t>(trickle),
                                  static_cast<std::size_t>(window.Server().CurrentLimits().max_connections));
        QElapsedTimer filling, still;
        filling.start();
        still.start();
        for (std::size_t held = 0; held < full && still.elapsed() < 2000 && beside.Running();) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            if (const std::size_t now = window.Server().Connections(); now != held) {
                held = now;
                still.restart();
            }
        }
        std::printf("trickle: %zu connections held after %.1f s\n", window.Server().Connections(),
                    filling.elapsed() / 1000.0);
        PrintMemory("under the trickle");
    }
    // The window thread's longest pause between two ticks of a 10 ms timer.
    QElapsedTimer clock;
    clock.start();
    qint64 last_tick = 0, longest_pause = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longest_pause = std::max(longest_pause, clock.elapsed() - last_tick);
        last_tick = clock.elapsed();
    });
    probe.start(10);

    const QString fleet = FleetProgram();
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(fleet, {QStringLiteral("--port"), QString::number(port), QStringLiteral("--controllers"),
                          QString::number(controllers), QStringLiteral("--heartbeats"), QString::number(seconds),
                          QStringLiteral("--interval-ms"), QStringLiteral("1000")});
    if (!process.waitForStarted(10000)) {
        std::fprintf(stderr, "doorplatform_bench: cannot start %s\n", qPrintable(fleet));
        return 1;
    }
    // While every controller is connected: after 5 s, half way, and 1 s before the last heartbeats.
    std::vector<std::pair<long, std::string>> samples{
        {5, "after 5 s"}, {seconds / 2, "half way"}, {seconds - 1, "1 s before the end"}};
    for (const auto& [at, label] : samples)
        if (at > 0 && at < seconds)
            QTimer::singleShot(std::chrono::seconds(at), &app, [label] { PrintMemory(label.c_str()); });
    QObject::connect(&process, &QProcess::finished, &app, &QCoreApplication::quit);
    app.exec();
    probe.stop();
    beside.Stop();
    window.Server().Shutdown();
    QCoreApplication::processEvents();
    PrintMemory("after the fleet left");
    std::printf("%s", process.readAllStandardOutput().constData());
    beside.Print(seconds);
    std::printf("window thread: longest pause %lld ms\n", static_cast<long long>(longest_pause));
    const int result =
        process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 && !beside.Failed() ? 0 : 1;
    std::printf("%s\n", beside.Failed() ? "the disturbance did not run"
                        : result == 0   ? "every reply good"
                                        : "replies wrong or missing");
    std::fflush(stdout);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    platform::cli::CommandLine cli(
        "doorplatform_bench",
        "The platform server of the Doorbench window (offscreen) under a fleet of simulated controllers\n"
        "(doorfleet-sim beside this program), each on its own connection with a heartbeat a second,\n"
        "alone, beside an idle crowd, beside a controller that never reads and beside a flooder;\n"
        "then fresh controllers alone and after connections that trickle an endless frame have\n"
        "filled the server. Prints for each the replies, their median and 99th percentile time, the\n"
        "server's memory and threads before, during and after the run, and the window thread's\n"
        "longest pause. Exits 1 when a reply of the fleet was wrong or missing, or the trickle did\n"
        "not run.");
    long controllers = 1000, seconds = 20, idle = 1000, trickle = 12000, fresh = 50;
    std::string only;
    cli.Number("--controllers", "N", "controllers at once", 1, 20000, &controllers)
        .Number("--seconds", "N", "length of each run", 1, 86400, &seconds)
        .Number("--idle", "N", "connections of the idle crowd", 1, 20000, &idle)
        .Number("--trickle", "N", "trickling connections", 1, 100000, &trickle)
        .Number("--fresh", "N", "fresh controllers of the trickle run (and of the run alone before it)", 1, 20000,
                &fresh)
        .Custom("--only", "RUN", "one run only: alone, idle, stalled, flooder or trickle",
                [&only](const std::string& run) {
                    for (const char* name : kDisturbanceNames)
                        if (run == name) {
                            only = run;
                            return std::string();
                        }
                    return "no such run \"" + run + "\"";
                });
    if (auto exit = cli.Parse(argc, argv)) return *exit;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);

    char pattern[] = "/tmp/doorplatform_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::fprintf(stderr, "doorplatform_bench: cannot make a folder in /tmp: %s\n", std::strerror(errno));
        return 1;
    }
    const std::string root = pattern;
    doorbench::DoorbenchPaths paths;
    paths.windows_dir = root + "/windows";
    paths.work_dir = root + "/work";
    std::filesystem::create_directories(paths.work_dir);

    // The server holds a descriptor per connection: as many as the trickle, and some for the window.
    std::printf("descriptors: this process may open %zu\n", platform::RaiseOpenFilesLimit());

    int result = 0;
    for (int k = 0; k < 5; ++k) {
        const auto kind = static_cast<Disturbance>(k);
        if (!only.empty() && only != kDisturbanceNames[k]) continue;
        if (kind == Disturbance::Trickle) {
            // The fresh controllers alone first, for their usual reply times.
            result |= RunFleet(app, paths, fresh, seconds, Disturbance::Alone, idle, trickle);
            result |= RunFleet(app, paths, fresh, seconds, kind, idle, trickle);
        } else {
            result |= RunFleet(app, paths, controllers, seconds, kind, idle, trickle);
        }
    }
    std::filesystem::remove_all(root);
    return result;
}
