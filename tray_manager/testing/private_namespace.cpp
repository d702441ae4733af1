/*
 * Runs the test program again under unshare(1) in new PID, mount and network namespaces, and an
 * environment marker tells the second run from the first. Inside, it raises the loopback
 * interface. When it is process 1 it forks, stays behind to collect processes, and lets the child
 * return into main.
 */
#include "tray_manager/testing/private_namespace.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace orv::testing {
namespace {

// Only its presence is checked, and the re-run inherits it through the environment.
constexpr const char* kMarker = "ORV_SCS_IN_NAMESPACE";

// Reads the current flags and writes them back with IFF_UP added, keeping the others; any failure
// ends the program with 2.
void BringLoopbackUp() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &request) != 0) {
        std::perror("loopback");
        std::exit(2);
    }
    request.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &request) != 0) {
        std::perror("loopback up");
        std::exit(2);
    }
    close(s);
}

// Process 1 of the namespace: collects every process that ends in it and ends with the test child.
[[noreturn]] void CollectUntilDone(pid_t testChild) {
    for (;;) {
        int status = 0;
        // waitpid(-1) collects any child, including orphans handed to process 1. The exit code
        // mirrors the test child: its exit status, or 128 plus the signal, such as 134 for signal
        // 6. _Exit skips atexit handlers and static destructors.
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) std::_Exit(2);
        if (pid == testChild) std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
}

}  // namespace

void EnterPrivateNamespaces(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return;
    if (std::getenv(kMarker) == nullptr) {
        char self[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) std::exit(2);
        // readlink writes no terminator, so one is placed at n.
        self[n] = '\0';
        setenv(kMarker, "1", 1);
        // --fork makes the program process 1 of the new PID namespace, and --mount-proc gives it a
        // /proc that lists only that namespace. --kill-child ends the program if unshare dies.
        std::vector<char*> args{const_cast<char*>("unshare"),
                                const_cast<char*>("--pid"),
                                const_cast<char*>("--fork"),
                                const_cast<char*>("--mount-proc"),
                                const_cast<char*>("--net"),
                                const_cast<char*>("--kill-child"),
                                self};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        // execvp returns only on failure.
        execvp("unshare", args.data());
        std::fprintf(stderr, "cannot run unshare for private namespaces: %s\n", std::strerror(errno));
        std::exit(2);
    }
    BringLoopbackUp();
    // Only process 1 forks; any other run returns directly.
    if (getpid() != 1) return;
    const pid_t child = fork();
    if (child < 0) std::exit(2);
    if (child > 0) CollectUntilDone(child);
}

}  // namespace orv::testing
