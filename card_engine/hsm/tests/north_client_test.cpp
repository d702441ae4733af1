// The client's connection, its threads and the exchange over a real loopback connection to the
// simulated HSM interface server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "card_engine/hsm/hsm_commands.h"
#include "card_engine/hsm/tests/hsm_test_support.h"
#include "sim/crypto/diversify.h"

namespace hsmtest {
namespace {

using namespace std::chrono_literals;
using sim::hsm::HsmSimFaults;

// The step's text, then the server that could not be reached and the settings that name it.
std::string SendFailed(int port) {
    return "[生成M1卡发卡指令]通信失败(无法将指令发送到加密机接口服务器)！加密机接口服务器127.0.0.1:" +
           std::to_string(port) + "无法连接(设置NORIX_HSM_HOST、NORIX_HSM_PORT)。";
}
const std::string kReceiveFailed = "[生成M1卡发卡指令]通信失败(接收加密机接口服务器数据失败)！";

// A 24-byte diversifier with something in every block.
Bytes Diversifier24() {
    Bytes d(24);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0x30 + i);
    return d;
}

sim::crypto::Key16 ExpectedKey(int slot, const Bytes& diversifier) {
    return sim::crypto::DiversifyChain(sim::hsm::DefaultKeyStore().root[slot], diversifier);
}

// Derives slot's key through the HSM; the result code, and the key in key.
int Derive(int slot, sim::crypto::Key16& key) {
    Bytes d = Diversifier24();
    key.fill(0xEE);
    return HsmGenerateM1Key(d.data(), slot, key.data());
}

TEST_F(HsmClientTest, ConnectsAndDerivesAKey) {
    CreateClient();
    WaitConnected();
    sim::crypto::Key16 key;
    ASSERT_EQ(Derive(34, key), 0);
    EXPECT_EQ(key, ExpectedKey(34, Diversifier24()));
    EXPECT_TRUE(messages_->Texts().empty());
}

// A request sent the moment the client is created waits for its first connection, however late
// the worker's thread gets to run (the hook holds it back as a busy machine may).
TEST_F(HsmClientTest, RequestRightAfterCreateWaitsForTheFirstConnection) {
    g_northWorkerStartHook = [] { std::this_thread::sleep_for(150ms); };
    CreateClient();
    g_northWorkerStartHook = nullptr;
    sim::crypto::Key16 key;
    ASSERT_EQ(Derive(21, key), 0);
    EXPECT_EQ(key, ExpectedKey(21, Diversifier24()));

    // And without the hook, over many lifetimes of the client.
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        cm_north_destroy();
        CreateClient();
        ASSERT_EQ(Derive(21, key), 0) << "round " << round;
    }
    EXPECT_TRUE(messages_->Texts().empty());
}

TEST_F(HsmClientTest, ServerDownFailsAtOnceWithoutSpinningAndConnectsWhenItComes) {
    server_.SetFaults({.refuse = true});
    CreateClient();
    std::uint8_t payload[1] = {0};
    EXPECT_EQ(cm_north_send(payload, 1), -1);
    sim::crypto::Key16 key;
    EXPECT_EQ(Derive(1, key), -4);
    EXPECT_EQ(messages_->Texts(), std::vector<std::string>{SendFailed(server_.Port())});

    // Refused attempts back off: over half a second a spinning worker would start thousands.
    const int before = cm_north_attempt_count(g_northClient);
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(cm_north_attempt_count(g_northClient) - before, 20);

    server_.SetFaults({});
    WaitConnected();
    EXPECT_EQ(Derive(1, key), 0);
    EXPECT_EQ(key, ExpectedKey(1, Diversifier24()));
}

// Whether the idle connection is closed or reset, the worker sees it and connects again without
// waiting for a request.
TEST_F(HsmClientTest, ReconnectsAfterTheServerDropsTheConnection) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        const int accepted = server_.ConnectionCount() + 1;
        CreateClient();
        WaitConnected();
        ASSERT_TRUE(server_.WaitForConnections(accepted, kPatience));  // accepted, so that it can be dropped
        server_.DropConnections(reset);
        WaitConnected(2);
        sim::crypto::Key16 key;
        ASSERT_EQ(Derive(8, key), 0);
        EXPECT_EQ(key, ExpectedKey(8, Diversifier24()));
        EXPECT_EQ(server_.ConnectionCount(), accepted + 1);
        cm_north_destroy();
    }
}

TEST_F(HsmClientTest, ReplyInPiecesIsTakenWhenWhole) {
    CreateClient();
    WaitConnected();
    server_.SetFaults({.pieces = 4, .pieceGapMs = 15});
    sim::crypto::Key16 key;
    ASSERT_EQ(Derive(13, key), 0);
    EXPECT_EQ(key, ExpectedKey(13, Diversifier24()));

    // A reply whose LEN is 128 or more, in pieces: LEN is read unsigned.
    server_.SetFaults({.pieces = 3, .pieceGapMs = 10, .replyLength = 150});
    std::uint8_t buffer[512] = {0xB0, 0x61};
    Bytes d = Diversifier24();
    int length = HsmBuildDeriveKeyRequest(buffer, 13, d.data());
    int replyLength = 0;
    ASSERT_EQ(HsmExchangeReply(length, buffer, sizeof buffer, "step", 25, &replyLength), 0);
    EXPECT_EQ(replyLength, 150);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), buffer + 9));
}

TEST_F(HsmClientTest, StaleReplyIsNeverTakenForTheNextRequest) {
    CreateClient();
    WaitConnected();
    SetReplyWait(150);
    server_.SetFaults({.delayMs = 600});
    sim::crypto::Key16 key;
    EXPECT_EQ(Derive(5, key), -5);
    EXPECT_EQ(messages_->Texts(), std::vector<std::string>{kReceiveFailed});

    // The late reply to slot 5 is still on its way: it must not answer the request for slot 6,
    // sent at once, which waits for the connection being renewed rather than failing.
    server_.SetFaults({});
    SetReplyWait(2000);
    ASSERT_EQ(Derive(6, key), 0);
    EXPECT_EQ(key, ExpectedKey(6, Diversifier24()));
    EXPECT_EQ(messages_->Texts(), std::vector<std::string>{kReceiveFailed});
}

// After a reply that was no frame the connection is renewed; the next request, made at once,
// waits for the new connection instead of failing with "cannot send".
TEST_F(HsmClientTest, RequestRightAfterABadReplyWaitsForTheNewConnection) {
    CreateClient();
    WaitConnected();
    sim::crypto::Key16 key;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        server_.SetFaults({.garbage = true});
        EXPECT_EQ(Derive(2, key), -5);
        server_.SetFaults({});
        ASSERT_EQ(Derive(2, key), 0);
        EXPECT_EQ(key, ExpectedKey(2, Diversifier24()));
    }
    EXPECT_EQ(messages_->Texts(), std::vector<std::string>(20, kReceiveFailed));

    // The same drop with nothing in between: the request comes while the old connection is
    // still being taken down.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        cm_north_begin_reply(g_northClient);
        cm_north_end_reply(g_northClient, true);
        ASSERT_EQ(Derive(4, key), 0);
        EXPECT_EQ(key, ExpectedKey(4, Diversifier24()));
    }
    EXPECT_EQ(messages_->Texts().size(), 20u);
}

// A server that comes back after the client backed off to its longest pause is used by the next
// request at once: the request does not wait for the pause, nor fail because of it.
TEST_F(HsmClientTest, ServerBackAfterALongPauseServesTheNextRequest) {
    server_.SetFaults({.refuse = true});
    CreateClient();
    // Attempts at 0, 10, 20, 40, ... ms: after 1.5 s the pause between them has grown past 600 ms.
    std::this_thread::sleep_for(1500ms);
    server_.SetFaults({});
    SetReplyWait(300);
    sim::crypto::Key16 key;
    ASSERT_EQ(Derive(11, key), 0);
    EXPECT_EQ(key, ExpectedKey(11, Diversifier24()));
    EXPECT_TRUE(messages_->Texts().empty());

    // Down again: the request fails with "cannot send" as soon as its attempt is refused.
    server_.SetFaults({.refuse = true});
    server_.DropConnections();
    for (auto until = In(kPatience); cm_north_is_connected(g_northClient) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(cm_north_is_connected(g_northClient));
    SetReplyWait(60000);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Derive(11, key), -4);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(messages_->Texts(), std::vector<std::string>{SendFailed(server_.Port())});
}

// The connection may be renewed between the start of an exchange and the write of its request:
// the reply is then awaited on the connection the request went out on, not given up as lost.
TEST_F(HsmClientTest, ReplyIsAwaitedOnTheConnectionTheRequestWentOutOn) {
    CreateClient();
    WaitConnected();
    ASSERT_TRUE(server_.WaitForConnections(1, kPatience));
    cm_north_begin_reply(g_northClient);
    server_.DropConnections();
    WaitConnected(2);

    std::uint8_t request[128];
    Bytes d = Diversifier24();
    const int length = HsmBuildDeriveKeyRequest(request, 7, d.data());
    ASSERT_EQ(cm_north_send(request, length), 0);
    std::uint8_t frame[kNorthBufferSize];
    int frameLength = 0;
    const NorthWait wait = cm_north_wait_frame(g_northClient, In(kPatience), frame, frameLength);
    cm_north_end_reply(g_northClient, false);
    ASSERT_EQ(wait, NorthWait::Frame);
    std::uint8_t reply[kNorthBufferSize];
    ASSERT_EQ(cm_north_open(frame, frameLength, sizeof reply, reply), 25);
    EXPECT_EQ(reply[0], 'A');
    const sim::crypto::Key16 expected = ExpectedKey(7, d);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reply + 9));
}

TEST_F(HsmClientTest, BytesBehindTheReplyAreNotKeptForTheNextRequest) {
    CreateClient();
    WaitConnected();
    server_.SetFaults({.trailingReply = true});
    sim::crypto::Key16 key;
    ASSERT_EQ(Derive(3, key), 0);
    EXPECT_EQ(key, ExpectedKey(3, Diversifier24()));
    server_.SetFaults({});
    ASSERT_EQ(Derive(3, key), 0);
    EXPECT_EQ(key, ExpectedKey(3, Diversifier24()));
}

TEST_F(HsmClientTest, ConnectionLostWhileWaitingFailsWithoutWaitingOutTheLimit) {
    CreateClient();
    WaitConnected();
    SetReplyWait(60000);
    server_.SetFaults({.closeMidReply = true});
    const auto started = std::chrono::steady_clock::now();
    sim::crypto::Key16 key;
    EXPECT_EQ(Derive(9, key), -5);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(messages_->Texts(), std::vector<std::string>{kReceiveFailed});

    // The caller saw the end while it read its reply: the connection is replaced at once.
    server_.SetFaults({});
    WaitConnected(2);
    ASSERT_EQ(Derive(9, key), 0);
    EXPECT_EQ(key, ExpectedKey(9, Diversifier24()));
}

TEST_F(HsmClientTest, EachFaultOfTheServerGivesItsCodeAndMessage) {
    const std::string refused = "[生成M1卡发卡指令]加密机加密指令失败,加密机返回的错误代码是:2a.";
    struct Case {
        const char* what;
        HsmSimFaults faults;
        int code;
        std::string message;
    };
    // clang-format off
    const Case cases[] = {
        {"the HSM refuses", {.errorCode = 0x2A}, -2, refused},
        {"refusal too short for its code", {.errorCode = 0x2A, .replyLength = 5}, -5, kReceiveFailed},
        {"refusal that ends just before its code", {.errorCode = 0x2A, .replyLength = 9}, -5, kReceiveFailed},
        {"refusal that ends with its code", {.errorCode = 0x2A, .replyLength = 10}, -2, refused},
        {"bytes that are no frame", {.garbage = true}, -5, kReceiveFailed},
        {"wrong MAC", {.wrongMac = true}, -5, kReceiveFailed},
        {"wrong LEN", {.wrongLength = true}, -5, kReceiveFailed},
        {"length byte out of range", {.lengthByteLow = true}, -5, kReceiveFailed},
        {"closed in the middle of the reply", {.closeMidReply = true}, -5, kReceiveFailed},
        {"no reply", {.noReply = true}, -5, kReceiveFailed},
        {"success too short for the key", {.replyLength = 20}, -5, kReceiveFailed},
        {"reply longer than the buffer", {.replyLength = 200}, -5, kReceiveFailed},
        {"an empty reply first", {.emptyFirst = true}, 0, ""},
        {"length byte equal to the block", {.lengthByteFull = true}, 0, ""},
    };
    // clang-format on
    SetReplyWait(300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto before = messages_->Texts().size();
        server_.SetFaults({});
        CreateClient();
        WaitConnected();
        server_.SetFaults(c.faults);
        sim::crypto::Key16 key;
        EXPECT_EQ(Derive(20, key), c.code);
        auto texts = messages_->Texts();
        if (c.message.empty()) {
            EXPECT_EQ(texts.size(), before);
            EXPECT_EQ(key, ExpectedKey(20, Diversifier24()));
        } else {
            ASSERT_EQ(texts.size(), before + 1);
            EXPECT_EQ(texts.back(), c.message);
            sim::crypto::Key16 untouched;
            untouched.fill(0xEE);
            EXPECT_EQ(key, untouched);
        }
        cm_north_destroy();
    }
}

TEST_F(HsmClientTest, PayloadLongerThanOneFrameIsRefusedAndNothingIsSent) {
    CreateClient();
    WaitConnected();
    Bytes payload(248, 0x11);
    EXPECT_EQ(cm_north_send(payload.data(), 248), -2);
    EXPECT_EQ(cm_north_send(payload.data(), 247), 0);
    ASSERT_TRUE(server_.WaitForRequests(1, kPatience));
    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], Bytes(247, 0x11));
}

// A listening socket whose accept queue is full: a connect to it stays pending.
class StalledListener {
public:
    StalledListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        for (int& filler : fillers_) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~StalledListener() {
        for (int filler : fillers_) ::close(filler);
        ::close(listener_);
    }
    int Port() const { return port_; }

private:
    int listener_ = -1;
    int fillers_[3] = {-1, -1, -1};
    int port_ = 0;
};

TEST_F(HsmClientTest, DestroyIsPromptInEveryState) {
    StalledListener stalled;
    struct Case {
        const char* what;
        std::function<void()> setUp;
    };
    // clang-format off
    const Case cases[] = {
        {"just created", [&] { CreateClient(); }},
        {"connected", [&] { CreateClient(); WaitConnected(); }},
        {"connecting", [&] { CreateClient(stalled.Port()); }},
        {"server down", [&] { server_.SetFaults({.refuse = true}); CreateClient(); }},
        {"host that is not an address, between attempts",
         [&] { CreateClient(-1, "hsm.invalid"); }},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setUp();
        std::this_thread::sleep_for(50ms);  // let the worker settle into the state
        auto started = std::chrono::steady_clock::now();
        cm_north_destroy();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 600ms);
        EXPECT_EQ(g_northClient, nullptr);
        server_.SetFaults({});
    }
    cm_north_destroy();  // nothing to destroy: does nothing
}

TEST_F(HsmClientTest, HostThatIsNotAnAddressNeverConnects) {
    CreateClient(-1, "hsm.invalid");
    EXPECT_FALSE(cm_north_wait_connected(g_northClient, 1, In(200ms)));
    std::uint8_t payload[1] = {0};
    EXPECT_EQ(cm_north_send(payload, 1), -1);
    EXPECT_EQ(server_.ConnectionCount(), 0);
}

// The receive buffer as the worker fills it while an exchange waits: the frames taken from the
// bytes the server sent are the same whichever pieces the connection delivered them in, and a
// frame is never lost to the bytes behind it.
TEST(HsmReceive, FramesDoNotDependOnHowTheStreamIsCut) {
    const auto seal = [](const Bytes& payload) {
        std::uint8_t sealed[kNorthBufferSize];
        const int n = cm_north_seal(static_cast<int>(payload.size()), payload.data(), sealed);
        return Bytes(sealed, sealed + std::max(n, 0));
    };
    const auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Bytes frame = seal({'A', 1, 2, 3});
    const Bytes empty = seal({});
    const Bytes longest = seal(Bytes(kNorthMaxPayload, 'A'));
    ASSERT_EQ(longest.size(), static_cast<size_t>(kNorthMaxFrame));
    const Bytes strayFirst = cat({0x55}, frame);

    struct Case {
        const char* what;
        Bytes stream;
        std::vector<size_t> cuts;  // piece lengths but the last
        std::vector<Bytes> frames;
        NorthWait last;
    };
    const Case cases[] = {
        {"a frame whole", frame, {}, {frame}, NorthWait::TimedOut},
        {"a frame in three pieces", frame, {1, 5}, {frame}, NorthWait::TimedOut},
        {"a stray byte and the frame together", strayFirst, {}, {}, NorthWait::Broken},
        {"a stray byte, then the frame", strayFirst, {1}, {}, NorthWait::Broken},
        {"a stray byte, then the frame in pieces", strayFirst, {1, 1, 3}, {}, NorthWait::Broken},
        // A length byte above the longest frame's (252) can start no frame; 252 waits for the rest.
        {"a length byte no frame has", {0x02, 0xFD}, {}, {}, NorthWait::Broken},
        {"a length byte no frame has, in pieces", {0x02, 0xFF, 0x00}, {1}, {}, NorthWait::Broken},
        {"the longest frame's length byte, then nothing", {0x02, 0xFC}, {}, {}, NorthWait::TimedOut},
        {"an empty reply and the longest together", cat(empty, longest), {}, {empty, longest}, NorthWait::TimedOut},
        {"an empty reply and the longest in pieces",
         cat(empty, longest),
         {20, 230},
         {empty, longest},
         NorthWait::TimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cm_north_client client;
        client.connected = 1;
        cm_north_begin_reply(&client);
        size_t at = 0;
        for (size_t cut : c.cuts) {
            cm_north_receive(&client, c.stream.data() + at, cut);
            at += cut;
        }
        cm_north_receive(&client, c.stream.data() + at, c.stream.size() - at);
        std::vector<Bytes> frames;
        std::uint8_t got[kNorthBufferSize];
        int length = 0;
        NorthWait wait;
        while ((wait = cm_north_wait_frame(&client, std::chrono::steady_clock::now(), got, length)) == NorthWait::Frame)
            frames.emplace_back(got, got + length);
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(wait, c.last);

        // After the exchange nothing is kept.
        cm_north_end_reply(&client, false);
        cm_north_receive(&client, frame.data(), frame.size());
        EXPECT_EQ(client.received, 0);
    }
}

}  // namespace
}  // namespace hsmtest
