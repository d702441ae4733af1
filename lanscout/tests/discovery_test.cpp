// Module discovery: the request, and how Ether_NetFind_Read takes replies apart datagram by
// datagram. Each read here is made once a datagram is queued, so every read consumes exactly one.
#include "lanscout/CommInterface.h"
#include "lanscout/hex_text.h"
#include "lanscout/lanscout.h"
#include "lanscout/tests/sim_modules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace lanscout {
namespace {

using namespace lanscout_test;

const unsigned char kEveryModule[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const unsigned char kModuleA[12] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};

struct Read {
    int32_t result;
    std::string text;
    bool operator==(const Read&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Read& r) {
    return out << '{' << r.result << ", \"" << r.text << "\"}";
}

class DiscoveryTest : public ::testing::Test {
protected:
    ScopedEnv broadcast_{"LANSCOUT_BROADCAST_ADDR", "127.255.255.255"};
    sim::EthModuleSim modules_;
    size_t a_ = modules_.AddModule(ModuleA());
    size_t b_ = modules_.AddModule(ModuleB());
    uint16_t host_port_ = FreeUdpPort();
    int32_t slot_ = -1;

    void SetUp() override { Reconnect(); }
    void TearDown() override { Ether_DisConnectPort(slot_); }

    // A new slot towards the broadcast address (a read points the sends at the module that answered).
    void Reconnect() {
        if (slot_ != -1) Ether_DisConnectPort(slot_);
        const std::string spec =
            "UDP255.255.255.255," + std::to_string(modules_.Port()) + "," + std::to_string(host_port_);
        ASSERT_EQ(Ether_ConnectPort(spec.c_str(), &slot_), 0);
    }

    // One read, made as soon as a datagram is queued.
    Read Next() {
        for (int i = 0; i < 3000 && GetRecvCount(slot_) == 0; ++i) SleepMs(1);
        char text[200];
        std::memset(text, 'x', sizeof text);
        const int32_t result = Ether_NetFind_Read(slot_, text);
        return {result, text};
    }
    // Sends raw bytes to the host port, as a foreign host on the network would.
    void Foreign(const std::string& hex) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(HexToBytes(hex, bytes));
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(host_port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        close(s);
    }
};

TEST_F(DiscoveryTest, RequestIsTheTwentyFiveByteFrame) {
    ASSERT_EQ(Ether_NetFind_Start(slot_, kEveryModule), 0);
    ASSERT_TRUE(modules_.WaitForLog(1, 2000));
    EXPECT_EQ(ToHex(modules_.Log()[0].bytes), "D1D2D3D4D4D3D2D1000EFFFFFFFFFFFFFFFFFFFFFFFF00111F");
}

TEST_F(DiscoveryTest, EachReplyGivesOneModule) {
    ASSERT_EQ(Ether_NetFind_Start(slot_, kEveryModule), 0);
    std::set<std::string> found;
    for (int i = 0; i < 2; ++i) {
        const Read r = Next();
        EXPECT_EQ(r.result, 0);
        found.insert(r.text);
    }
    EXPECT_EQ(found, (std::set<std::string>{kTextA, kTextB}));
}

TEST_F(DiscoveryTest, OnlyTheAddressedModuleAnswers) {
    ASSERT_EQ(Ether_NetFind_Start(slot_, kModuleA), 0);
    EXPECT_EQ(Next(), (Read{0, kTextA}));
}

// Module A misbehaves, module B (answering after it) is sound.
TEST_F(DiscoveryTest, BrokenRepliesCostOneReadAndTheSearchGoesOn) {
    struct Case {
        const char* what;
        sim::Knobs knobs;
        std::vector<Read> reads;
    };
    sim::Knobs split, bad_check, version2, junk, twice, zero;
    split.fault = sim::ReplyFault::SplitInTwo;
    bad_check.fault = sim::ReplyFault::BadCheck;
    version2.version = 2;
    junk.fault = sim::ReplyFault::JunkFirst;  // holds the head's digits at an odd place
    twice.fault = sim::ReplyFault::Twice;
    zero.fault = sim::ReplyFault::ZeroLength;
    // clang-format off
    const Case cases[] = {
        {"a reply in two datagrams", split, {{1, ""}, {0, kTextA}, {0, kTextB}}},
        {"a wrong check byte", bad_check, {{1, ""}, {0, kTextB}}},
        {"ver 2", version2, {{0, ""}, {0, kTextB}}},
        {"a datagram without a head", junk, {{1, ""}, {0, kTextA}, {0, kTextB}}},
        {"the same module twice", twice, {{0, kTextA}, {0, kTextA}, {0, kTextB}}},
        {"an empty datagram", zero, {{1, ""}, {0, kTextB}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        modules_.SetKnobs(a_, c.knobs);
        Reconnect();
        ASSERT_EQ(Ether_NetFind_Start(slot_, kEveryModule), 0);
        std::vector<Read> reads;
        for (size_t i = 0; i < c.reads.size(); ++i) reads.push_back(Next());
        EXPECT_EQ(reads, c.reads) << c.what;
    }
}

TEST_F(DiscoveryTest, ASecondFrameInTheSameDatagramWaitsForTheNextDatagram) {
    sim::Knobs two_in_one;
    two_in_one.fault = sim::ReplyFault::TwoInOne;
    modules_.SetKnobs(a_, two_in_one);
    ASSERT_EQ(Ether_NetFind_Start(slot_, kModuleA), 0);
    EXPECT_EQ(Next(), (Read{0, kTextA}));
    char text[200] = "x";
    EXPECT_EQ(Ether_NetFind_Read(slot_, text), 0);  // nothing waiting
    EXPECT_STREQ(text, "");
    Foreign("00");
    EXPECT_EQ(Next(), (Read{0, kTextA}));
}

TEST_F(DiscoveryTest, AForeignHeadWithAnImpossibleLengthDoesNotSwallowTheSearch) {
    Foreign("B1B2B3B4B4B3B2B1FFFF0000");
    for (int i = 0; i < 2000 && GetRecvCount(slot_) == 0; ++i) SleepMs(1);
    ASSERT_EQ(Ether_NetFind_Start(slot_, kModuleA), 0);
    EXPECT_EQ(Next(), (Read{1, ""}));
    EXPECT_EQ(Next(), (Read{0, kTextA}));
}

TEST_F(DiscoveryTest, StartAndResetEmptyThePartialFrame) {
    sim::Knobs split;
    split.fault = sim::ReplyFault::SplitInTwo;
    modules_.SetKnobs(a_, split);
    ASSERT_EQ(Ether_NetFind_Start(slot_, kModuleA), 0);
    EXPECT_EQ(Next(), (Read{1, ""}));
    ASSERT_EQ(Ether_Reset_NetPara(-1, kIdA, kPasswordA), 1);  // fails to send, empties all the same
    EXPECT_EQ(Next(), (Read{1, ""}));                         // the second half alone has no head
}

TEST_F(DiscoveryTest, ReadFailures) {
    char text[200] = "untouched";
    EXPECT_EQ(Ether_NetFind_Read(-1, text), 1);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(Ether_NetFind_Read(200, text), 1);  // a slot that is not open
    EXPECT_STREQ(text, "");
    EXPECT_EQ(Ether_NetFind_Read(slot_, text), 0);  // nothing has arrived: no socket error yet

    Foreign(std::string(2 * 2301, 'A'));
    EXPECT_EQ(Next(), (Read{10040, ""}));  // longer than a discovery read takes
    EXPECT_EQ(Ether_NetFind_Start(-1, kEveryModule), 1);
    EXPECT_EQ(Ether_NetFind_Start(slot_, nullptr), 1);
}

}  // namespace
}  // namespace lanscout
