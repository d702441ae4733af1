// The reader server in a long run: a real pcscd in front of it (through the reader driver) serves
// APDUs to a PC/SC client in this process, and is restarted between rounds, as a machine's pcscd
// is. Before the first round's end and after the last, the process's resident memory, threads and
// open descriptors are read; they must come back to where they were. Then another process opens
// many connections to the server's socket and leaves them idle: the server holds at most its cap
// of them (one thread each, on a small stack), and is back where it was once they are gone.
//
//   reader_server_bench [--apdus N (50000)] [--restarts N (3)] [--idle-connections N (3000)]
//
// pcscd's socket lies at a fixed place: run it through sim/readers/tests/in_private_pcscd_namespace.sh
// (make bench does). Exits 0 when the figures are flat, 1 when they are not or the run fails.
#include "platform/cli/command_line.h"
#include "platform/thread/open_files.h"
#include "sim/readers/reader_rig.h"
#include "sim/readers/test_cards.h"

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

// Under the address sanitizer (the debug build), freed memory is held back to catch its use; the
// figures would show that as growth. The hook is only read by a sanitized build.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"; }

namespace {

using Clock = std::chrono::steady_clock;

const std::string kContact = "Watchdata W5181 Contact Reader";

std::size_t Entries(const char* folder) {
    std::size_t count = 0;
    if (DIR* dir = opendir(folder)) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

struct Figures {
    long rssKiB = 0;
    long virtualKiB = 0;
    std::size_t threads = 0;
    std::size_t descriptors = 0;
};

Figures Measure() {
    Figures f;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
        if (line.rfind("VmSize:", 0) == 0) f.virtualKiB = std::strtol(line.c_str() + 7, nullptr, 10);
    }
    f.threads = Entries("/proc/self/task");
    f.descriptors = Entries("/proc/self/fd") - 1;  // less the one that reads the folder
    return f;
}

// One pcscd lifetime's work: a context, an exclusive connection, `count` APDUs, all released.
bool Serve(sim::ReaderRig& rig, const std::string& listed, long count) {
    platform::PcscApi& api = rig.Api();
    SCARDCONTEXT context = 0;
    if (api.EstablishContext(SCARD_SCOPE_SYSTEM, &context) != SCARD_S_SUCCESS) return false;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    bool ok = api.Connect(context, listed, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                          &protocol) == SCARD_S_SUCCESS;
    const BYTE challenge[] = {0x00, 0x84, 0x00, 0x00, 0x04};
    for (long i = 0; ok && i < count; ++i) {
        BYTE reply[260];
        DWORD length = sizeof reply;
        ok = api.Transmit(card, protocol, challenge, sizeof challenge, reply, &length) == SCARD_S_SUCCESS &&
             length == 6 && reply[4] == 0x90;
    }
    if (card) api.Disconnect(card, SCARD_LEAVE_CARD);
    api.ReleaseContext(context);
    return ok;
}

// A running pcscd holds one connection a reader; the server joins the threads of the connections
// that the pcscd before it closed.
void WaitForServerThreads(sim::ReaderRig& rig) {
    const std::size_t wanted = rig.Readers().ReaderCount();
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (rig.Server()->ConnectionThreads() != wanted && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Print(const char* when, const Figures& f, std::size_t serverThreads) {
    std::printf(
        "%-28s resident %7ld KiB   virtual %9ld KiB   threads %3zu   descriptors %3zu   server connection "
        "threads %zu\n",
        when, f.rssKiB, f.virtualKiB, f.threads, f.descriptors, serverThreads);
}

// A process that opens `count` connections to the socket at `path`, says so on `ready`, and keeps
// them open, silent, until it is killed.
pid_t HoldIdleConnections(const std::string& path, long count, int ready) {
    const pid_t child = fork();
    if (child != 0) return child;
    platform::RaiseOpenFilesLimit(static_cast<std::size_t>(count) + 64);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    long opened = 0;
    for (long i = 0; i < count; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) ++opened;
    }
    (void)!write(ready, &opened, sizeof opened);
    for (;;) pause();
}

// Waits until the server's connection threads stop changing (connections beyond the cap are closed
// as they come; the others each get a thread).
std::size_t SettledServerThreads(sim::ReaderRig& rig) {
    std::size_t last = rig.Server()->ConnectionThreads();
    for (int still = 0; still < 20;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::size_t now = rig.Server()->ConnectionThreads();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return last;
}

}  // namespace

int main(int argc, char** argv) {
    platform::cli::CommandLine cli(
        "reader_server_bench",
        "The reader server behind a real pcscd in a long run: APDUs served to a PC/SC client, with\n"
        "pcscd restarted between rounds; prints the resident memory, threads and descriptors after\n"
        "the first round and after the last, and fails when they did not come back. pcscd's socket\n"
        "lies at a fixed place: run it through sim/readers/tests/in_private_pcscd_namespace.sh\n"
        "(make bench does).");
    long apdus = 50000;
    long restarts = 3;
    long idleConnections = 3000;
    cli.Number("--apdus", "N", "APDUs served in all", 10, 100000000, &apdus)
        .Number("--restarts", "N", "pcscd restarts", 1, 1000, &restarts)
        .Number("--idle-connections", "N", "idle connections opened by another process at the end", 0, 100000,
                &idleConnections);
    if (auto exit = cli.Parse(argc, argv)) return *exit;
    if (apdus < restarts + 1) return cli.UsageError("--apdus: fewer APDUs than rounds (restarts + 1)");
    if (const std::string why = sim::ReaderRig::WhyNoPcscd(); !why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    try {
        sim::ReaderRig rig(sim::ReaderRig::Mode::Pcscd);
        rig.Readers().AddFamily(sim::ReaderFamily::W5181);
        rig.Readers().Insert(kContact, std::make_shared<sim::ChallengeCard>());
        rig.Start();
        std::string listed;
        for (const std::string& name : rig.ListedNames())
            if (name.rfind(kContact, 0) == 0) listed = name;

        // The first round warms everything up (pcscd's connections, the reader log up to its
        // bound, the allocator); the figures are taken at its end, with pcscd restarted once so
        // that the server holds what a running pcscd costs it, and again after the last round.
        const long perRound = apdus / (restarts + 1);
        const auto started = Clock::now();
        if (!Serve(rig, listed, perRound)) throw std::runtime_error("round 1 failed:\n" + rig.PcscdLog());
        rig.RestartPcscd();
        WaitForServerThreads(rig);
        const std::size_t heldBefore = rig.Server()->ConnectionThreads();
        const Figures before = Measure();
        Print("after round 1 (pcscd up)", before, heldBefore);

        long served = perRound;
        for (int round = 2; round <= restarts + 1; ++round) {
            const long count = round == restarts + 1 ? apdus - served : perRound;
            if (!Serve(rig, listed, count))
                throw std::runtime_error("round " + std::to_string(round) + " failed:\n" + rig.PcscdLog());
            served += count;
            if (round <= restarts) rig.RestartPcscd();
        }
        // The same state as at the first measurement: pcscd running, its round served.
        rig.RestartPcscd();
        WaitForServerThreads(rig);
        const Figures after = Measure();
        Print("after the last round", after, rig.Server()->ConnectionThreads());
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::printf("%ld APDUs through pcscd, %ld rounds, in %.1f s (%.0f APDUs/s)\n", served, restarts + 1, seconds,
                    served / seconds);

        // Threads and descriptors come back exactly; resident memory within what the allocator
        // and pcsc-lite's client may keep (far below the 70 bytes an APDU that a growing log costs).
        const long memoryGrowth = after.rssKiB - before.rssKiB;
        const bool flat = after.threads == before.threads && after.descriptors == before.descriptors &&
                          memoryGrowth < 1024 && rig.Server()->ConnectionThreads() == heldBefore;
        std::printf("memory %+ld KiB, threads %+ld, descriptors %+ld: %s\n", memoryGrowth,
                    static_cast<long>(after.threads) - static_cast<long>(before.threads),
                    static_cast<long>(after.descriptors) - static_cast<long>(before.descriptors),
                    flat ? "flat" : "NOT FLAT");
        if (idleConnections == 0) return flat ? 0 : 1;

        // Many idle connections from another process: the server takes at most its cap of them.
        const std::size_t cap = static_cast<std::size_t>(sim::ReaderServerLimits{}.maxConnections);
        int pipeFds[2];
        if (pipe(pipeFds) != 0) throw std::runtime_error("no pipe");
        const pid_t holder = HoldIdleConnections(rig.Server()->SocketPath(), idleConnections, pipeFds[1]);
        long opened = 0;
        (void)!read(pipeFds[0], &opened, sizeof opened);
        close(pipeFds[0]);
        close(pipeFds[1]);
        const std::size_t heldIdle = SettledServerThreads(rig);
        const Figures idle = Measure();
        Print("with the idle connections", idle, heldIdle);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        WaitForServerThreads(rig);
        const Figures gone = Measure();
        Print("once they are gone", gone, rig.Server()->ConnectionThreads());
        const long perConnection =
            heldIdle > heldBefore ? (idle.virtualKiB - after.virtualKiB) / static_cast<long>(heldIdle - heldBefore) : 0;
        std::printf(
            "%ld idle connections opened, %zu served (the cap is %zu): %+ld threads, %+ld KiB virtual "
            "(%ld KiB a connection), %+ld KiB resident\n",
            opened, heldIdle - heldBefore, cap, static_cast<long>(idle.threads) - static_cast<long>(after.threads),
            idle.virtualKiB - after.virtualKiB, perConnection, idle.rssKiB - after.rssKiB);
        const bool bounded = heldIdle <= heldBefore + cap && idle.threads <= after.threads + cap;
        const bool back = gone.threads == after.threads && gone.descriptors == after.descriptors &&
                          rig.Server()->ConnectionThreads() == heldBefore;
        std::printf("idle connections: %s, %s\n", bounded ? "bounded by the cap" : "NOT BOUNDED",
                    back ? "back where it was" : "NOT BACK");
        return flat && bounded && back ? 0 : 1;
    } catch (const std::exception& e) {
        return cli.Failure(e.what());
    }
}
