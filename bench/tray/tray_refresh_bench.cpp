// One status refresh of orv_scs (the /proc search for the four server programs) on a machine with
// about 1,000 extra processes, against pgrep over the same processes.
//
//   tray_refresh_bench [--processes N] [--runs N]     (defaults 1000 and 20)
//
// Runs in PID and mount namespaces of its own (needs root), so the processes counted are exactly
// the ones it starts; it starts them, measures, and ends them. Prints the median of RUNS of each.

#include "platform/cli/command_line.h"
#include "tray_manager/service_manager.h"
#include "tray_manager/testing/private_namespace.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Work>
double MedianMilliseconds(int runs, Work work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return Median(times);
}

// pgrep for one of the names the refresh looks for, as a shell user would run it.
void RunPgrep() {
    char* argv[] = {const_cast<char*>("pgrep"), const_cast<char*>("mysqld"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 01 /* O_WRONLY */, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "pgrep", &actions, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

int main(int argc, char** argv) {
    platform::cli::CommandLine cli(
        "tray_refresh_bench",
        "One orv_scs status refresh (the /proc search for the four server programs) over many idle\n"
        "processes, against pgrep over the same processes; prints both medians and their ratio. Needs\n"
        "root: it runs in PID and mount namespaces of its own.");
    long processCount = 1000, runCount = 20;
    cli.Number("--processes", "N", "idle processes to start", 0, 100000, &processCount)
        .Number("--runs", "N", "runs of each measurement", 1, 10000, &runCount);
    if (auto exit = cli.Parse(argc, argv)) return *exit;
    orv::testing::EnterPrivateNamespaces(argc, argv);
    const int processes = static_cast<int>(processCount);
    const int runs = static_cast<int>(runCount);

    std::vector<pid_t> extra;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            pause();
            _exit(0);
        }
        if (pid < 0) {
            std::perror("fork");
            break;
        }
        extra.push_back(pid);
    }

    orv::ServiceManager manager(orv::DefaultTraySettings());
    manager.RefreshServiceStatus();  // the first walk warms the kernel's caches, as every later tick finds them
    const double refresh = MedianMilliseconds(runs, [&] { manager.RefreshServiceStatus(); });
    const std::size_t seen = manager.Processes().entries.size();
    const double pgrep = MedianMilliseconds(runs, RunPgrep);

    for (const pid_t pid : extra) kill(pid, SIGKILL);
    for (const pid_t pid : extra) waitpid(pid, nullptr, 0);

    std::printf("processes in the namespace: %zu (%zu started)\n", seen, extra.size());
    std::printf("one refresh (4 names):  %8.3f ms (median of %d)\n", refresh, runs);
    std::printf("pgrep mysqld:           %8.3f ms (median of %d, including its start)\n", pgrep, runs);
    std::printf("ratio refresh / pgrep:  %8.2f\n", refresh / pgrep);
    return 0;
}
