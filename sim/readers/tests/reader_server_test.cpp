// The reader server against what its socket may meet besides the pcscd it serves: a connection
// that powers a card up and goes away, two connections at one reader, another user, more
// connections than it serves, silent ones and one that trickles a message.
#include "sim/readers/reader_server.h"
#include "sim/readers/test_cards.h"
#include "sim/readers/tests/driver_client.h"
#include "sim/readers/wire.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::Ask;
using test_support::Dial;
using test_support::PowerUp;
using test_support::ThreadsComeTo;

const Bytes kGetChallenge = {0x00, 0x84, 0x00, 0x00, 0x04};

// The status of GET CHALLENGE sent to the card known by `serial`.
std::optional<std::uint8_t> Challenge(int fd, std::uint8_t reader, std::uint32_t serial) {
    Bytes arguments;
    wire::PutU32(&arguments, serial);
    arguments.insert(arguments.end(), {0x01, 0x04});  // room for 260 bytes
    arguments.insert(arguments.end(), kGetChallenge.begin(), kGetChallenge.end());
    const auto answer = Ask(fd, wire::kTransmit, reader, arguments);
    if (!answer) return std::nullopt;
    return (*answer)[0];
}

// Whether the server closes `fd` within `limit` (it sends nothing unasked, so any readable end is its close).
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

ReaderEvent::Kind LastEvent(const ReaderSet& readers, std::size_t reader) { return readers.Log(reader).back().kind; }

class ReaderServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        readers->AddFamily(ReaderFamily::W5181);
        readers->Insert(1, std::make_shared<ChallengeCard>(Bytes{1, 2, 3, 4}));
    }
    std::shared_ptr<ReaderSet> readers = std::make_shared<ReaderSet>();
};

TEST_F(ReaderServerTest, ACardIsPoweredDownWhenTheConnectionThatPoweredItEnds) {
    ReaderServer server(readers);
    const int a = Dial(server.SocketPath());
    ASSERT_GE(a, 0);
    const std::uint32_t serial = PowerUp(a, 1);
    ASSERT_NE(serial, 0u);
    EXPECT_EQ(Challenge(a, 1, serial), wire::kOk);
    ::close(a);  // no power-down: the peer just goes
    ASSERT_TRUE(ThreadsComeTo(server, 0));
    EXPECT_EQ(LastEvent(*readers, 1), ReaderEvent::PowerDown);
}

TEST_F(ReaderServerTest, OnlyTheConnectionHoldingTheCardsPowerReachesTheCard) {
    ReaderServer server(readers);
    const int a = Dial(server.SocketPath());
    const int b = Dial(server.SocketPath());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const std::uint32_t serial = PowerUp(a, 1);
    ASSERT_NE(serial, 0u);

    // Another connection neither sends commands to the card nor powers it down.
    EXPECT_EQ(Challenge(b, 1, serial), wire::kNoCard);
    EXPECT_EQ(Ask(b, wire::kPowerDown, 1), Bytes{wire::kOk});
    EXPECT_EQ(Challenge(a, 1, serial), wire::kOk) << "the card is still powered for its holder";
    ::close(b);
    ASSERT_TRUE(ThreadsComeTo(server, 1));
    EXPECT_EQ(Challenge(a, 1, serial), wire::kOk) << "the other connection's end left the card as it was";

    // A power-up from another connection takes the card over (a reset): the first holder's end
    // then leaves it powered for the new one.
    const int c = Dial(server.SocketPath());
    ASSERT_EQ(PowerUp(c, 1), serial);
    EXPECT_EQ(Challenge(a, 1, serial), wire::kNoCard);
    ::close(a);
    ASSERT_TRUE(ThreadsComeTo(server, 1));
    EXPECT_EQ(Challenge(c, 1, serial), wire::kOk);
    EXPECT_EQ(LastEvent(*readers, 1), ReaderEvent::Command);
    ::close(c);
    ASSERT_TRUE(ThreadsComeTo(server, 0));
    EXPECT_EQ(LastEvent(*readers, 1), ReaderEvent::PowerDown);
}

// The socket lies in a folder only its user (and root) may enter, and a peer that reaches it
// anyway is served only when it is that user or root.
TEST_F(ReaderServerTest, AnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user (nobody)";
    ReaderServer server(readers);
    struct stat folder {};
    ASSERT_EQ(::stat(server.SocketFolder().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // A client as nobody: 0 served, 1 refused at the connect, 2 connected but closed unanswered.
    const auto asNobody = [&] {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(9);
            const int fd = Dial(server.SocketPath());
            if (fd < 0) ::_exit(errno == EACCES ? 1 : 8);
            const std::uint8_t presence[] = {0, 2, wire::kPresence, 1};
            std::uint8_t answer[16];
            if (::send(fd, presence, sizeof presence, MSG_NOSIGNAL) != sizeof presence) ::_exit(2);
            ::_exit(::recv(fd, answer, sizeof answer, 0) > 0 ? 0 : 2);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(asNobody(), 1) << "the folder keeps others out";
    ASSERT_EQ(::chmod(server.SocketFolder().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(server.SocketPath().c_str(), 0777), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(asNobody(), 2) << "a user let into the folder is still not served";
    EXPECT_NE(testing::internal::GetCapturedStderr().find("a connection from user 65534 refused"), std::string::npos);

    const int own = Dial(server.SocketPath());
    ASSERT_GE(own, 0);
    EXPECT_EQ(Ask(own, wire::kPresence, 1).value_or(Bytes{}).at(0), wire::kOk) << "root is served";
    ::close(own);
}

TEST_F(ReaderServerTest, ConnectionsBeyondTheCapAreClosedAndServedOnceThereIsRoom) {
    ReaderServer server(readers, {.idleMs = 60000, .maxConnections = 3});
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(Dial(server.SocketPath()));
        ASSERT_TRUE(Ask(held.back(), wire::kPresence, 1)) << "connection " << i;
    }
    testing::internal::CaptureStderr();
    const int beyond = Dial(server.SocketPath());
    ASSERT_GE(beyond, 0);
    EXPECT_TRUE(ClosedWithin(beyond, 10s)) << "the fourth connection is closed at once";
    ::close(beyond);
    const int again = Dial(server.SocketPath());
    EXPECT_TRUE(ClosedWithin(again, 10s));
    ::close(again);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("3 connections at once, the most it serves"), std::string::npos) << said;
    EXPECT_EQ(said.find("connections at once"), said.rfind("connections at once")) << "said once: " << said;

    ::close(held.back());
    held.pop_back();
    ASSERT_TRUE(ThreadsComeTo(server, 2));
    held.push_back(Dial(server.SocketPath()));
    EXPECT_TRUE(Ask(held.back(), wire::kPresence, 1)) << "served once one has gone";
    for (int fd : held) ::close(fd);
}

// Idle is silence: a connection that asks now and then, as pcscd's presence polls do, keeps its
// place and its powered card for as long as it asks; one that falls silent is closed, and its
// card powered down.
TEST_F(ReaderServerTest, ASilentConnectionIsClosedAndOneThatKeepsAskingIsNot) {
    ReaderServer server(readers, {.idleMs = 2000, .maxConnections = 512});
    const int polling = Dial(server.SocketPath());
    const int silent = Dial(server.SocketPath());
    const std::uint32_t serial = PowerUp(polling, 1);
    ASSERT_NE(serial, 0u);
    ASSERT_TRUE(Ask(silent, wire::kPresence, 0));
    const auto until = Clock::now() + 5s;  // more than twice the idle limit
    while (Clock::now() < until) {
        ASSERT_TRUE(Ask(polling, wire::kPresence, 1)) << "the polling connection was closed";
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(Challenge(polling, 1, serial), wire::kOk) << "its card stayed powered";
    EXPECT_TRUE(ClosedWithin(silent, 1ms)) << "the silent one is closed";

    ::close(silent);
    ASSERT_TRUE(ThreadsComeTo(server, 1));
    EXPECT_TRUE(ClosedWithin(polling, 10s)) << "silent now too";
    ASSERT_TRUE(ThreadsComeTo(server, 0));
    EXPECT_EQ(LastEvent(*readers, 1), ReaderEvent::PowerDown);
    ::close(polling);
}

// A message's rest must follow its first byte within kMessageRestMs, however the bytes trickle in.
TEST_F(ReaderServerTest, AMessageThatTricklesInIsCut) {
    ReaderServer server(readers, {.idleMs = 60000, .maxConnections = 512});
    const int fd = Dial(server.SocketPath());
    const std::uint8_t head[] = {0, 10, wire::kPresence};  // announces 10 bytes, sends 1
    ASSERT_EQ(::send(fd, head, sizeof head, MSG_NOSIGNAL), 3);
    const auto start = Clock::now();
    bool closed = false;
    while (!closed && Clock::now() - start < 10s) {
        closed = ClosedWithin(fd, 300ms);
        const std::uint8_t one = 0;
        if (!closed) ::send(fd, &one, 1, MSG_NOSIGNAL);  // one more byte every 0.3 s, never the whole
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kMessageRestMs) + 3s);
    ::close(fd);
}

TEST_F(ReaderServerTest, StopRemovesTheSocketAndItsFolder) {
    auto server = std::make_unique<ReaderServer>(readers);
    const std::string folder = server->SocketFolder();
    ASSERT_EQ(::access(server->SocketPath().c_str(), F_OK), 0);
    server.reset();
    EXPECT_NE(::access(folder.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace sim
