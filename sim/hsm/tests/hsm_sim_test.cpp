// The simulated HSM on its own: key file, key records and the answers to its four commands.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sim/crypto/diversify.h"
#include "sim/hsm/hsm_sim_commands.h"
#include "sim/hsm/hsm_sim_frame.h"
#include "sim/hsm/hsm_sim_server.h"

namespace sim::hsm {
namespace {

using crypto::Bytes;

Bytes Head(std::uint8_t command, size_t length) {
    Bytes r(length, 0x00);
    r[0] = 0xB0;
    r[1] = command;
    return r;
}

class KeyFile {
public:
    explicit KeyFile(const std::string& text) {
        char name[] = "/tmp/hsm_sim_keysXXXXXX";
        int fd = mkstemp(name);
        path_ = name;
        ::close(fd);
        std::ofstream(path_) << text;
    }
    ~KeyFile() { std::remove(path_.c_str()); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

TEST(HsmSimKeys, KeyFileChangesTheNamedSlots) {
    KeyFile file(
        "# test keys\n"
        "root 3 00112233445566778899aabbccddeeff\n"
        "\n"
        "plain 52 FFEEDDCCBBAA99887766554433221100  # protecting key\n");
    KeyStore keys = LoadKeyStore(file.Path());
    EXPECT_EQ(keys.root[3], KeyFromHexText("00112233445566778899AABBCCDDEEFF"));
    EXPECT_EQ(keys.root[4], DefaultKeyStore().root[4]);
    EXPECT_EQ(keys.undiversified.at(0x34), KeyFromHexText("FFEEDDCCBBAA99887766554433221100"));
    EXPECT_EQ(keys.undiversified.at(0), DefaultKeyStore().undiversified.at(0));
}

TEST(HsmSimKeys, KeyFileErrorsNameFileAndLine) {
    // clang-format off
    const char* bad[] = {
        "root 3 0011\n",                                         // short key
        "root 38 00112233445566778899AABBCCDDEEFF\n",            // no such root slot
        "plain 256 00112233445566778899AABBCCDDEEFF\n",          // no such slot
        "key 3 00112233445566778899AABBCCDDEEFF\n",              // unknown kind
        "root 3 00112233445566778899AABBCCDDEEFF extra\n",       // trailing field
        "root 3 0011223344556677889XAABBCCDDEEFF\n",             // not hexadecimal
    };
    // clang-format on
    for (const char* text : bad) {
        KeyFile file(std::string("# first line\n") + text);
        try {
            LoadKeyStore(file.Path());
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(file.Path() + ":2:"), std::string::npos) << error.what();
        }
    }
    EXPECT_THROW(LoadKeyStore("/nonexistent/keys"), std::runtime_error);
}

TEST(HsmSimKeys, DiversifiedSlotsFollowTheRootKeysAndPlainSlotsTheTable) {
    KeyStore keys = DefaultKeyStore();
    Bytes d(16, 0x31);
    EXPECT_EQ(keys.Derive(7, d), crypto::DiversifyChain(keys.root[7], d));
    EXPECT_EQ(keys.Derive(0x34, {}), keys.undiversified.at(0x34));
    EXPECT_FALSE(keys.Derive(7, {}).has_value());
    EXPECT_FALSE(keys.Derive(38, d).has_value());
}

TEST(HsmSimCommands, KeyRecordsOfTheCardMakersHeads) {
    crypto::Key16 key;
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
    auto record = [&](Bytes head, size_t length) { return BuildKeyRecord(head, key, length); };
    auto expected = [&](Bytes front, size_t length) {
        front.insert(front.end(), key.begin(), key.end());
        if (front.size() < length) front.push_back(0x80);
        front.resize(length, 0x00);
        return front;
    };
    EXPECT_EQ(record({}, 24), expected({0x10}, 24));
    EXPECT_EQ(record({0x22, 0x01, 0x00}, 24), expected({0x13, 0x22, 0x01, 0x00}, 24));
    EXPECT_EQ(record({0xF6, 0xF0, 0xF0, 0xFF, 0x33}, 24), expected({0x15, 0xF6, 0xF0, 0xF0, 0xFF, 0x33}, 24));
    // A head that starts with its own length byte gets no second one.
    EXPECT_EQ(record({0x14, 0x01, 0x00, 0x33, 0x00}, 24), expected({0x14, 0x01, 0x00, 0x33, 0x00}, 24));
    EXPECT_EQ(record({0x01, 0x01, 0x00, 0x08, 0x0F, 0x0F, 0x0F, 0x88}, 32),
              expected({0x18, 0x01, 0x01, 0x00, 0x08, 0x0F, 0x0F, 0x0F, 0x88}, 32));
    EXPECT_FALSE(record(Bytes(8, 0x01), 24).has_value());
}

TEST(HsmSimCommands, MalformedOrUnknownRequestsAreRefusedWithACode) {
    KeyStore keys = DefaultKeyStore();
    Bytes derive = Head(0x61, 37);
    derive[11] = 7;
    derive[12] = 3;
    Bytes noSlot = derive;
    noSlot[11] = 40;
    Bytes plainMissing = Head(0x91, 23);
    plainMissing[11] = 7;  // slot 7 has no undiversified key
    plainMissing[14] = 0x08;
    struct Case {
        const char* what;
        Bytes request;
        std::uint8_t code;
    };
    // clang-format off
    const Case cases[] = {
        {"unknown command", Head(0x55, 20), kErrorUnknownCommand},
        {"not an HSM command", Bytes{0x00, 0x61, 0, 0, 0, 0, 0, 0, 0, 0}, kErrorUnknownCommand},
        {"derivation one byte short", Bytes(derive.begin(), derive.end() - 1), kErrorMalformed},
        {"cryptogram length off", Head(0x91, 30), kErrorMalformed},
        {"key write too short", Head(0x9B, 20), kErrorMalformed},
        {"MAC request too short", Head(0x86, 12), kErrorMalformed},
        {"slot out of range", noSlot, kErrorNoSuchKey},
        {"no undiversified key", plainMissing, kErrorNoSuchKey},
    };
    // clang-format on
    for (const Case& c : cases) {
        Bytes reply = HandleRequest(keys, c.request);
        ASSERT_EQ(reply.size(), 10u) << c.what;
        EXPECT_EQ(reply[0], 'E') << c.what;
        EXPECT_EQ(reply[9], c.code) << c.what;
    }
    Bytes reply = HandleRequest(keys, derive);
    ASSERT_EQ(reply.size(), 25u);
    EXPECT_EQ(reply[0], 'A');
}

// A key derived in the HSM under three blocks is the key that three key cards give one level at
// a time, and the cryptogram is the enciphered challenge under that key.
TEST(HsmSimCommands, DerivationAndCryptogramFollowTheKeyCardChain) {
    KeyStore keys = DefaultKeyStore();
    Bytes d;
    for (int i = 0; i < 24; ++i) d.push_back(static_cast<std::uint8_t>(0x61 + i));
    crypto::Block b1, b2, b3;
    std::copy(d.begin(), d.begin() + 8, b1.begin());
    std::copy(d.begin() + 8, d.begin() + 16, b2.begin());
    std::copy(d.begin() + 16, d.end(), b3.begin());
    const crypto::Key16 chain = crypto::Diversify(crypto::Diversify(crypto::Diversify(keys.root[2], b1), b2), b3);

    Bytes derive = Head(0x61, 13);
    derive[11] = 2;
    derive[12] = 3;
    derive.insert(derive.end(), d.begin(), d.end());
    Bytes reply = HandleRequest(keys, derive);
    ASSERT_EQ(reply.size(), 25u);
    EXPECT_EQ(Bytes(reply.begin() + 9, reply.end()), Bytes(chain.begin(), chain.end()));

    Bytes cryptogram = Head(0x91, 13);
    cryptogram[11] = 2;
    cryptogram[12] = 3;
    cryptogram.insert(cryptogram.end(), d.begin(), d.end());
    cryptogram.insert(cryptogram.end(), {0x00, 0x08, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0});
    reply = HandleRequest(keys, cryptogram);
    ASSERT_EQ(reply.size(), 19u);
    Bytes expected = crypto::TripleDesEncrypt(chain, Bytes{0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0});
    EXPECT_EQ(Bytes(reply.begin() + 11, reply.end()), expected);
}

// A socket of its own on 127.0.0.1 port: connect (or, with bindOnly, bind) and the errno.
int TryPort(std::uint16_t port, bool bindOnly) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto* a = reinterpret_cast<sockaddr*>(&address);
    const int r = bindOnly ? ::bind(s, a, sizeof address) : ::connect(s, a, sizeof address);
    const int error = r == 0 ? 0 : errno;
    ::close(s);
    return error;
}

// A server that refuses connections keeps its port: a client that still tries it must never
// reach another server that was handed the port in the meantime.
TEST(HsmSimServer, RefusingKeepsThePortAndServingTakesItBack) {
    HsmSimServer server;
    const std::uint16_t port = server.Start();
    EXPECT_EQ(TryPort(port, false), 0);
    ASSERT_TRUE(server.WaitForConnections(1, std::chrono::seconds(20)));
    server.SetFaults({.refuse = true});
    EXPECT_EQ(TryPort(port, false), ECONNREFUSED);
    EXPECT_EQ(TryPort(port, true), EADDRINUSE) << "the port must stay taken while refusing";
    server.SetFaults({});
    EXPECT_EQ(TryPort(port, false), 0);
    EXPECT_TRUE(server.WaitForConnections(2, std::chrono::seconds(20)));
    server.Stop();
    EXPECT_EQ(TryPort(port, true), 0) << "stopped, the server leaves the port free";
}


// A client on 127.0.0.1:port, its receive buffer made small when `receiveBuffer` > 0.
int ConnectTo(std::uint16_t port, int receiveBuffer = 0) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Reads one reply frame (its start byte, its length, the rest); false when none came whole.
bool ReadReply(int s) {
    std::uint8_t head[2];
    if (::recv(s, head, 2, MSG_WAITALL) != 2) return false;
    Bytes rest(head[1]);
    return ::recv(s, rest.data(), rest.size(), MSG_WAITALL) == static_cast<ssize_t>(rest.size());
}

// One client that sends requests and never reads the replies stops nobody else, and is
// disconnected.
TEST(HsmSimServer, AClientThatDoesNotReadItsRepliesHoldsUpNobody) {
    HsmSimServer server;
    const std::uint16_t port = server.Start();
    const int greedy = ConnectTo(port, 4096);
    const int probe = ConnectTo(port);
    ASSERT_GE(greedy, 0);
    ASSERT_GE(probe, 0);
    const Bytes request = SealFrame(DefaultFrameKeys(), Head(0x99, 2));
    std::thread flood([&] {
        // Requests until the server lets the client go (or a time limit).
        Bytes many;
        for (int i = 0; i < 1000; ++i) many.insert(many.end(), request.begin(), request.end());
        size_t sent = 0;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (std::chrono::steady_clock::now() < giveUp) {
            const ssize_t n = ::send(greedy, many.data() + sent, many.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent = (sent + static_cast<size_t>(n)) % many.size();
            else if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // the server let it go
            else ::usleep(1000);
        }
    });
    ASSERT_TRUE(server.WaitForRequests(500, std::chrono::seconds(20)));
    // Three probe requests, each answered at once.
    timeval limit{3, 0};
    ::setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(::send(probe, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        ASSERT_TRUE(ReadReply(probe)) << "probe " << i << " not answered";
    }
    // The greedy client is let go.
    pollfd gone{greedy, POLLRDHUP, 0};
    EXPECT_EQ(::poll(&gone, 1, static_cast<int>((kStallLimit + std::chrono::seconds(20)).count())), 1);
    EXPECT_NE(gone.revents & (POLLRDHUP | POLLHUP | POLLERR), 0);
    flood.join();
    ::close(greedy);
    ::close(probe);
}

// A client that reads its replies may send any number of requests: the server keeps the latest
// kKeptRequests of them for a test to look at, and counts them all.
TEST(HsmSimServer, KeepsOnlyTheLatestRequests) {
    HsmSimServer server;
    const int client = ConnectTo(server.Start());
    ASSERT_GE(client, 0);
    timeval limit{20, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto payload = [](size_t i) {
        Bytes p = Head(0x99, 4);
        p[2] = static_cast<std::uint8_t>(i >> 8);
        p[3] = static_cast<std::uint8_t>(i);
        return p;
    };
    constexpr size_t kSent = 4 * kKeptRequests + 3;
    for (size_t i = 0; i < kSent; ++i) {
        const Bytes request = SealFrame(DefaultFrameKeys(), payload(i));
        ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        ASSERT_TRUE(ReadReply(client)) << "request " << i << " not answered";
    }
    EXPECT_EQ(server.RequestCount(), kSent);
    const std::vector<Bytes> kept = server.Requests();
    ASSERT_EQ(kept.size(), kKeptRequests);
    EXPECT_EQ(kept.front(), payload(kSent - kKeptRequests));
    EXPECT_EQ(kept.back(), payload(kSent - 1));
    ::close(client);
}

}  // namespace
}  // namespace sim::hsm
