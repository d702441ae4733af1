#include "tray_manager/testing/x_session.h"

#include "tray_manager/testing/server_fixture.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orv::testing {
namespace {

using namespace std::chrono_literals;

// Forks and runs `argv`; `outFd`, when not -1, becomes the child's descriptor `childFd`. The child
// only calls what is safe after a fork in a process with threads.
pid_t Start(const std::vector<std::string>& argv, int outFd = -1, int childFd = 1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const bool quiet = std::getenv("ORV_SCS_TEST_VERBOSE") == nullptr;
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    if (outFd >= 0) dup2(outFd, childFd);
    if (childFd != 1 || outFd < 0) dup2(null, 1);
    if (quiet) dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
}

void Stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

bool TrayOwned() {
    // xdotool has no selection query; the tray host's window carries its name.
    return !XdoTool({"search", "--class", "trayer"}).empty();
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    const pid_t pid = Start(argv, pipeFds[1], 1);
    close(pipeFds[1]);
    CommandResult result;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::vector<std::string> XdoTool(const std::vector<std::string>& args) {
    // A display that stopped answering must not hold the test for ever.
    std::vector<std::string> argv{"timeout", "20", "xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::istringstream lines(RunCommand(argv).out);
    std::vector<std::string> ids;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) ids.push_back(line);
    return ids;
}

std::vector<std::string> VisibleWindows(pid_t pid, const std::string& name) {
    std::vector<std::string> args{"search", "--onlyvisible", "--pid", std::to_string(pid)};
    if (!name.empty()) args.insert(args.end(), {"--name", "^" + name + "$"});
    return XdoTool(args);
}

namespace {

// A line's value from `xwininfo -tree`: "Parent window id: 0x..." and the like.
std::string TreeValue(const std::vector<std::string>& target, const std::string& label) {
    std::vector<std::string> argv{"timeout", "20", "xwininfo", "-tree"};
    argv.insert(argv.end(), target.begin(), target.end());
    const std::string tree = RunCommand(argv).out;
    const std::size_t at = tree.find(label);
    if (at == std::string::npos) return {};
    const std::size_t start = at + label.size();
    return tree.substr(start, tree.find(' ', start) - start);
}

}  // namespace

bool Embedded(const std::string& window) {
    const std::string parent = TreeValue({"-id", window}, "Parent window id: ");
    return !parent.empty() && parent != "0x0" && parent != TreeValue({"-root"}, "Root window id: ");
}

std::string TrayIcon(pid_t pid) {
    for (const std::string& w : VisibleWindows(pid))
        if (Embedded(w)) return w;
    return {};
}

bool ChooseFromTrayMenu(pid_t pid, int position) {
    // The tray host may embed the icon a while after the program has shown its dialog.
    std::string icon;
    if (!WaitUntil([&] { return !(icon = TrayIcon(pid)).empty(); }, std::chrono::seconds(20))) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The menu is a window that was not shown before the click (windows such as a balloon may
        // go meanwhile).
        const std::vector<std::string> before = VisibleWindows(pid);
        const auto menuShown = [&] {
            for (const std::string& w : VisibleWindows(pid))
                if (std::find(before.begin(), before.end(), w) == before.end()) return true;
            return false;
        };
        XdoTool({"mousemove", "--window", icon, "8", "8"});
        XdoTool({"click", "3"});
        if (!WaitUntil(menuShown, 5s)) continue;
        std::vector<std::string> keys{"key"};
        for (int i = 0; i <= position; ++i) keys.push_back("Down");
        keys.push_back("Return");
        XdoTool(keys);
        return true;
    }
    return false;
}

namespace {

// Mounts a fresh tmpfs on `folder` for this mount namespace.
void MountPrivate(const char* folder) {
    if (mount("tmpfs", folder, "tmpfs", 0, "mode=1777") != 0)
        throw std::runtime_error(std::string("cannot mount a private ") + folder + ": " + std::strerror(errno));
}

// Gives this mount namespace a /tmp of its own without the X servers' files (names starting with
// ".X": the display lock files and the socket folder), while every other entry of the machine's
// /tmp is bound back in place: a checkout, a build folder or a TMPDIR under /tmp stays reachable.
void MountPrivateTmp() {
    const int old = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (old < 0) throw std::runtime_error(std::string("cannot open /tmp: ") + std::strerror(errno));
    try {
        MountPrivate("/tmp");
    } catch (...) {
        close(old);
        throw;
    }
    DIR* dir = fdopendir(fcntl(old, F_DUPFD_CLOEXEC, 0));
    for (dirent* entry; dir != nullptr && (entry = readdir(dir)) != nullptr;) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name.rfind(".X", 0) == 0) continue;
        struct stat st {};
        if (fstatat(old, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string target = "/tmp/" + name;
        if (S_ISDIR(st.st_mode)) {
            if (mkdir(target.c_str(), 0700) != 0) continue;
        } else if (S_ISREG(st.st_mode)) {
            const int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0) continue;
            close(fd);
        } else {
            continue;
        }
        const std::string source = "/proc/self/fd/" + std::to_string(old) + "/" + name;
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            throw std::runtime_error("cannot keep /tmp/" + name + " reachable: " + std::strerror(errno));
    }
    if (dir != nullptr) closedir(dir);
    close(old);
}

}  // namespace

XSession::XSession() {
    // X servers find a free display number through lock files in /tmp and check them with process
    // ids, which mean nothing across PID namespaces: this mount namespace gets X files of its own.
    // The same goes for the folder where it writes the keyboard map it compiles, named by the display.
    MountPrivateTmp();
    MountPrivate("/var/lib/xkb");
    int pipeFds[2];
    if (pipe(pipeFds) != 0) throw std::runtime_error("pipe");
    server_ = Start({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, pipeFds[1], 3);
    close(pipeFds[1]);
    std::string number;
    char c;
    pollfd ready{pipeFds[0], POLLIN, 0};
    while (poll(&ready, 1, 20000) == 1 && read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
    close(pipeFds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    if (!WaitUntil([] { return RunCommand({"timeout", "10", "xdotool", "getdisplaygeometry"}).status == 0; }, 20s))
        throw std::runtime_error("Xvfb does not take connections");
    // No desktop session bus: the tray icon then goes the X tray's way.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

XSession::~XSession() {
    StopTray();
    Stop(server_);
}

void XSession::StartTray() {
    // On a busy machine the tray host now and then fails to come up: it gets another try.
    for (int attempt = 0; attempt < 3; ++attempt) {
        tray_ = Start({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
                       "--SetDockType", "true", "--transparent", "false", "--tint", "0xD0D0D0"});
        if (WaitUntil(TrayOwned, 10s)) return;
        StopTray();
    }
    throw std::runtime_error("the tray host did not come up");
}

void XSession::StopTray() { Stop(tray_); }

}  // namespace orv::testing
