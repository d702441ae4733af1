// The platform server of the Doorbench window (offscreen) under a fleet of simulated controllers:
// every controller on its own connection sends a heartbeat every second. The fleet runs as the
// program doorfleet-sim beside this one, so the memory measured is the server's (the window's
// process) alone.
//
//   doorplatform_bench [--controllers N] [--seconds N]     (defaults 1000 and 60)
//
// Prints the replies (good, wrong, missing), the reply time's median and 99th percentile as the
// controllers measured them, and the server's resident memory and threads before the fleet, three
// times while it is connected (after 5 s, half way, 1 s before the end) and after it left. Exits 1 when a reply was wrong or
// missing.
#include "doorbench/form/form_builder.h"
#include "platform/cli/command_line.h"
#include "doorbench/window/main_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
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

// Runs the fleet against the window's platform server, its files in `paths`; 0 when every
// reply was good.
int RunFleet(QApplication& app, const doorbench::DoorbenchPaths& paths, long controllers, long seconds) {
    doorbench::TfrmMain window(paths);
    doorbench::SetControlText(window.Ui().Edit108, QStringLiteral("0"));
    window.Ui().Button72->click();
    const std::uint16_t port = window.Server().Port();
    if (port == 0) {
        std::fprintf(stderr, "doorplatform_bench: the server does not listen\n");
        return 1;
    }
    std::printf("controllers %ld, a heartbeat a second each for %ld s, server on 127.0.0.1:%u\n", controllers, seconds,
                port);
    PrintMemory("before the fleet");

    const QString fleet = QCoreApplication::applicationDirPath() + QStringLiteral("/doorfleet-sim");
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
    window.Server().Shutdown();
    QCoreApplication::processEvents();
    PrintMemory("after the fleet left");
    std::printf("%s", process.readAllStandardOutput().constData());
    const int result = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 ? 0 : 1;
    std::printf("%s\n", result == 0 ? "every reply good" : "replies wrong or missing");
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    platform::cli::CommandLine cli(
        "doorplatform_bench",
        "The platform server of the Doorbench window (offscreen) under a fleet of simulated controllers\n"
        "(doorfleet-sim beside this program), each on its own connection with a heartbeat a second.\n"
        "Prints the replies, their median and 99th percentile time, and the server's memory and\n"
        "threads before, during and after the run. Exits 1 when a reply was wrong or missing.");
    long controllers = 1000, seconds = 60;
    cli.Number("--controllers", "N", "controllers at once", 1, 20000, &controllers)
        .Number("--seconds", "N", "length of the run", 1, 86400, &seconds);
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

    const int result = RunFleet(app, paths, controllers, seconds);
    std::filesystem::remove_all(root);
    return result;
}
