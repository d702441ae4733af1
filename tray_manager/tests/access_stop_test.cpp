// The stop client against the device-access stand-in (sim/pelum), inside a network namespace of the
// test's own, so that every connection and name lookup stays in it.
#include "tray_manager/access_stop.h"

#include "tray_manager/process_spawn.h"
#include "tray_manager/sigpipe_shield.h"
#include "tray_manager/testing/private_namespace.h"
#include "tray_manager/testing/server_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <event2/bufferevent.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawn takes the environment as an argument, so the server is given this process's own
// variables through it.
extern char** environ;

namespace {

using namespace orv;
using orv::testing::CountDescriptors;
using orv::testing::ReadFile;
using orv::testing::TempFolder;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A stand-in device-access server on a free port of its own, started as our direct child.
class Pelum {
public:
    // Port 0 lets the server pick a free port; the first line it prints on standard output,
    // "listening on N", tells which one. The test's options go after the fixed arguments, and any
    // failure to start or to print that line throws.
    explicit Pelum(std::vector<std::string> options = {}) {
        log_ = folder_.path() + "/pelum.log";
        int out[2];
        // Both ends are close-on-exec, but the dup2 action leaves the server's descriptor 1 open
        // across exec, so the server holds only its standard output and none of the pipe's own
        // descriptors.
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> args{ResolveProgram("pelum"), "--port", "0", "--log", log_};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent's write end must close here: otherwise the byte-by-byte read that follows
        // would never see end of file if the server died before printing its line.
        close(out[1]);
        if (error != 0) throw std::runtime_error("cannot start pelum");
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        // A line without the expected prefix, such as an empty one from a server that ended at
        // once, makes sscanf return 0, and the error carries that line.
        if (std::sscanf(line.c_str(), "listening on %d", &port_) != 1) throw std::runtime_error("pelum: " + line);
    }
    // Ended sets pid_ to 0 once it has reaped the server, so a server already waited for is
    // neither killed nor waited for a second time.
    ~Pelum() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    int port() const { return port_; }
    StopEndpoint endpoint() const { return {"127.0.0.1", port_}; }
    std::string log() const { return ReadFile(log_); }
    // The search restarts one byte after each hit, so overlapping hits count too. Count("stop
    // message") also matches inside "stop message ignored".
    int Count(const std::string& what) const {
        const std::string text = log();
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // True, with its exit status, once the server has ended within `limit`.
    bool Ended(std::chrono::milliseconds limit, int* status = nullptr) {
        // WaitUntil tests the condition before it looks at the clock, so Ended(0ms) still checks
        // exactly once.
        return orv::testing::WaitUntil(
            [&] {
                int s = 0;
                // With WNOHANG, waitpid returns 0 while the server runs; only a return equal to
                // pid_ means it has ended and its status is valid.
                if (waitpid(pid_, &s, WNOHANG) != pid_) return false;
                if (status != nullptr) *status = s;
                pid_ = 0;
                return true;
            },
            limit);
    }

private:
    TempFolder folder_;
    std::string log_;
    pid_t pid_ = 0;
    int port_ = 0;
};

// This is the wall time of one SendStopToAccessServer call on the steady clock. Its return value
// is stored only when `result` is given.
double SecondsToStop(const StopEndpointList* list, int* result = nullptr) {
    const auto start = Clock::now();
    const int r = SendStopToAccessServer(list);
    if (result != nullptr) *result = r;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(StopClient, SendsExactlyTheFourteenBytesAndClosesItsConnectionAfterwards) {
    // A plain listener that never reads until the client is done: the client's read time-out of
    // 3 s ends the run, one second later.
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so bind takes a free one, and getsockname reads it
    // back into `address`.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes the client's connection from the backlog without accept, so the client
    // can send while this test is still inside SendStopToAccessServer.
    ASSERT_EQ(listen(server, 4), 0);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const StopEndpointList list{{"127.0.0.1", ntohs(address.sin_port)}};

    int result = -1;
    const double seconds = SecondsToStop(&list, &result);
    EXPECT_EQ(result, 0);
    EXPECT_GE(seconds, 3.9);
    EXPECT_LT(seconds, 8.0);

    const int connection = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    std::string bytes;
    char buffer[64];
    // The 5-second receive time-out turns a client that left its side open into a read of -1
    // rather than a hang, which the check on n then tells apart from end of file.
    timeval limit{5, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssize_t n;
    while ((n = read(connection, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0);  // end of file, not a time-out: the client closed its side when it returned
    EXPECT_EQ(bytes, std::string("\x00\x00\x00\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 14));
    close(connection);
    close(server);
}

TEST(StopClient, TheServerEndsOnTheMessageAndTheRunEndsASecondLater) {
    Pelum pelum;
    const StopEndpointList list{pelum.endpoint()};
    const double seconds = SecondsToStop(&list);
    int status = -1;
    // Ended also reaps the server, so the status checked next is its real exit status.
    ASSERT_TRUE(pelum.Ended(5s, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(pelum.Count("stop message"), 1);
    EXPECT_GE(seconds, 0.95);
    EXPECT_LT(seconds, 3.0);
}

TEST(StopClient, TimeOutsAndFailuresEndTheRun) {
    Pelum late({"--late", "8000"});  // reads the message and keeps the connection open
    Pelum refusing({"--refuse"});
    const struct {
        const char* what;
        StopEndpointList list;
        double atLeast, below;
    } cases[] = {
        {"kept open: 3-s read time-out plus 1 s", {late.endpoint()}, 3.9, 6.5},
        {"refused", {refusing.endpoint()}, 0.95, 3.0},
        {"name that does not resolve", {{"no.such.host.invalid", 9300}}, 0.95, 3.0},
    };
    // Each case gets a fresh result of -1, so a call that never stores a value would fail the
    // check for 0.
    for (const auto& c : cases) {
        int result = -1;
        const double seconds = SecondsToStop(&c.list, &result);
        EXPECT_EQ(result, 0) << c.what;
        EXPECT_GE(seconds, c.atLeast) << c.what;
        EXPECT_LT(seconds, c.below) << c.what;
    }
    // Only the late server read a message. The refusing one is expected to have none, and the
    // unresolved name reaches no server.
    EXPECT_EQ(late.Count("stop message"), 1);
}

TEST(StopClient, AnEmptyListContactsNobodyAndReturnsAtOnce) {
    Pelum pelum({"--ignore"});
    const StopEndpointList empty;
    // The port-0 entry comes first, so the server behind it must not be contacted; its count of 0
    // at the end shows that.
    const StopEndpointList endsAtOnce{{"127.0.0.1", 0}, pelum.endpoint()};
    // A null list, an empty list and a list that begins with port 0 must each give 0 within half a
    // second.
    for (const StopEndpointList* list : {static_cast<const StopEndpointList*>(nullptr), &empty, &endsAtOnce}) {
        int result = -1;
        EXPECT_LT(SecondsToStop(list, &result), 0.5);
        EXPECT_EQ(result, 0);
    }
    // A message would have reached the stand-in by the time it answers a connection of ours.
    ASSERT_TRUE(orv::testing::WaitForPort(pelum.port(), 2s));
    EXPECT_EQ(pelum.Count("stop message"), 0);
}

// The server first16 should log 17 ignored messages: 16 from the first list, which leaves out the
// 17th entry, and 1 from withZero, whose port-0 entry ends the run before afterZero.
TEST(StopClient, ContactsAtMostSixteenEndpointsAndStopsAtAPortOfZero) {
    Pelum first16({"--ignore"}), seventeenth({"--ignore"}), afterZero({"--ignore"});
    StopEndpointList list(16, first16.endpoint());
    list.push_back(seventeenth.endpoint());
    EXPECT_EQ(SendStopToAccessServer(&list), 0);
    const StopEndpointList withZero{first16.endpoint(), {"127.0.0.1", 0}, afterZero.endpoint()};
    EXPECT_EQ(SendStopToAccessServer(&withZero), 0);

    // The stand-ins log what they read; give the last connections a moment to be read.
    EXPECT_TRUE(orv::testing::WaitUntil([&] { return first16.Count("stop message ignored") == 17; }, 3s))
        << first16.log();
    // A count of 0 for "connection" shows these servers were never even connected to, not just
    // that they got no message.
    EXPECT_EQ(seventeenth.Count("connection"), 0);
    EXPECT_EQ(afterZero.Count("connection"), 0);
}

// The hook's third call returns null, so made == 3 shows that no fourth connection object was
// requested after the failure.
TEST(StopClient, AConnectionObjectThatCannotBeMadeGivesMinusOneAndLeaksNothing) {
    Pelum pelum({"--ignore"});
    const StopEndpointList list(4, pelum.endpoint());
    int made = 0;
    StopClientHooks hooks;
    hooks.newConnection = [&made](event_base* base) -> bufferevent* {
        if (++made == 3) return nullptr;
        return bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    };
    const int descriptors = CountDescriptors();
    EXPECT_EQ(SendStopToAccessServer(&list, hooks), -1);
    EXPECT_EQ(made, 3);
    // Equal descriptor counts before and after mean anything the failed call opened was closed
    // again.
    EXPECT_EQ(CountDescriptors(), descriptors);
    // The connections begun were never run, so no message went out.
    ASSERT_TRUE(orv::testing::WaitForPort(pelum.port(), 2s));
    EXPECT_EQ(pelum.Count("stop message"), 0);
}

TEST(Pelum, OtherMessagesAreLoggedAndTheServerKeepsRunning) {
    Pelum pelum;
    const struct {
        std::string bytes;
        const char* logged;
    } cases[] = {
        {std::string(14, '\0'), "unknown message: 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {std::string("\x00\x00\x00\x0a\xff", 5), "unknown message: 00 00 00 0a ff"},
        {"", "closed without a message"},
    };
    for (const auto& c : cases) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(pelum.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // MSG_NOSIGNAL makes a peer that has already closed give an error here rather than a
        // SIGPIPE.
        ASSERT_EQ(send(s, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        // Closing the write side lets the server see end of file after the bytes, which it needs
        // to judge the short and the empty sends complete.
        shutdown(s, SHUT_WR);
        char ignored;
        EXPECT_EQ(read(s, &ignored, 1), 0);  // the stand-in closes the connection
        close(s);
        EXPECT_TRUE(orv::testing::WaitUntil([&] { return pelum.Count(c.logged) == 1; }, 2s)) << pelum.log();
    }
    // The server must still be running after all three connections.
    EXPECT_FALSE(pelum.Ended(0ms));
}

TEST(SigpipeShield, AWriteToAClosedConnectionFailsInsteadOfEndingTheProcess) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // With its peer closed, a write on pair[0] fails with EPIPE, which would also raise SIGPIPE if
    // nothing prevented it.
    close(pair[1]);
    sigset_t before;
    // The signal mask is saved so the test can show that the shield leaves it as it found it.
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    {
        SigpipeShield shield;
        errno = 0;
        EXPECT_EQ(write(pair[0], "x", 1), -1);
        EXPECT_EQ(errno, EPIPE);
    }
    close(pair[0]);
    sigset_t after, pending;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);  // nothing left to end the process later
}

}  // namespace

int main(int argc, char** argv) {
    // This runs before Google Test parses the arguments and before any test starts.
    orv::testing::EnterPrivateNamespaces(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
