// The port layer: the slot table, datagrams on loopback, the shared destination address.
#include "lanscout/CommInterface.h"
#include "lanscout/hex_text.h"
#include "lanscout/tests/test_support.h"
#include "sim/ethmodule/ethmodule_sim.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <vector>

namespace lanscout {
namespace {

using lanscout_test::FreeUdpPort;
using lanscout_test::ScopedEnv;

// A plain UDP socket on a loopback address, standing in for a module.
class Peer {
public:
    // Binding to port 0 lets the system pick a free port, and getsockname reads that port back
    // into port_. A failed bind is only an expectation, so the test goes on.
    explicit Peer(const char* address = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_aton(address, &a.sin_addr);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~Peer() { close(fd_); }
    uint16_t port() const { return port_; }

    void SendTo(uint16_t port, const std::vector<uint8_t>& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }
    // One datagram, or nothing within a second.
    std::optional<std::vector<uint8_t>> Receive(uint16_t* from_port = nullptr) {
        // A timeout (0) or a poll error (-1) both give nothing, so a missing datagram never blocks
        // the test longer than a second.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) return std::nullopt;
        // 4096 bytes is more than any datagram these tests send to a peer; recvfrom would cut a
        // longer one short.
        std::vector<uint8_t> buffer(4096);
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got < 0) return std::nullopt;
        if (from_port) *from_port = ntohs(from.sin_port);
        // An empty datagram gives an empty vector, not nothing.
        buffer.resize(static_cast<size_t>(got));
        return buffer;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Unicast slots bind to loopback here.
class CommInterfaceTest : public ::testing::Test {
protected:
    ScopedEnv local_{"LANSCOUT_LOCAL_IP", "127.0.0.1"};
    // Every slot that Open returns is kept here, a failed -1 included, so that TearDown closes it;
    // closing -1 just fails.
    std::vector<int32_t> opened_;

    // local_port 0 leaves the host port to the port layer. EXPECT rather than ASSERT lets a test
    // go on with slot -1.
    int32_t Open(uint16_t remote_port, uint16_t local_port = 0, const std::string& destination = "127.0.0.1") {
        int32_t slot = -1;
        EXPECT_EQ(PortOpenUdp(destination, remote_port, local_port, slot), 0);
        opened_.push_back(slot);
        return slot;
    }
    // A slot that a test closed and opened again under the same number is still in opened_, so it
    // is closed here too.
    void TearDown() override {
        for (int32_t slot : opened_) PortClose(slot);
    }
    // Waits (bounded) until a datagram is queued on the slot.
    static bool Queued(int32_t slot) {
        // Polls once a millisecond, about two seconds at most. An empty datagram also counts as
        // queued, because GetRecvCount reports it as 1.
        for (int i = 0; i < 2000; ++i) {
            if (GetRecvCount(slot) != 0) return true;
            SleepMs(1);
        }
        return false;
    }
};

// Only the text after the last dot decides, and it must be exactly "255". A bare "255" counts,
// while "2550", a trailing space or an empty text do not.
TEST(IsBroadcastIP, LastPartDecides) {
    struct Case {
        const char* ip;
        bool broadcast;
    };
    for (const Case& c :
         {Case{"255.255.255.255", true}, Case{"192.168.1.255", true}, Case{"10.255.0.1", false},
          Case{"192.168.1.2550", false}, Case{"255", true}, Case{"", false}, Case{"1.2.3.255 ", false}}) {
        EXPECT_EQ(IsBroadcastIP(c.ip), c.broadcast) << '"' << c.ip << '"';
    }
}

// Numbers are handed out from 0 upward. A refused open writes -1 over the caller's 42. Once 7 is
// closed, the next open takes 7 again, the lowest free number.
TEST_F(CommInterfaceTest, AtMost255SlotsAreOpenAndFreedNumbersAreReused) {
    for (int i = 0; i < kMaxOpenSlots; ++i) ASSERT_EQ(Open(9), i);
    int32_t slot = 42;
    EXPECT_EQ(PortOpenUdp("127.0.0.1", 9, 0, slot), kFail);
    EXPECT_EQ(slot, -1);

    EXPECT_EQ(PortClose(7), 0);
    EXPECT_EQ(PortClose(7), kFail);
    EXPECT_EQ(PortOpenUdp("127.0.0.1", 9, 0, slot), 0);
    EXPECT_EQ(slot, 7);
}

// In this fixture no slot is open, so 0 and 17 fail for not being open, and -1, 255, 256 and
// 100000 fail for being out of range. A wait with timeout 0 fails the same way.
TEST_F(CommInterfaceTest, SlotsOutOfRangeOrNotOpenAreRefused) {
    uint8_t byte = 0;
    int32_t count = 0;
    for (int32_t slot : {-1, 0, 17, 255, 256, 100000}) {
        EXPECT_EQ(PortClose(slot), kFail) << slot;
        EXPECT_EQ(PortSendData(slot, &byte, 1), kFail) << slot;
        EXPECT_EQ(PortRecvData(slot, &byte, 1, count), kFail) << slot;
        EXPECT_EQ(GetRecvCount(slot), kCountFailed) << slot;
        std::string hex;
        EXPECT_EQ(PortWaitReply(slot, 0, hex), kWaitRecvFailed) << slot;
    }
}

// A destination that does not parse is refused with kFail. A host port that is already bound gives
// the socket error instead, and in both cases no slot number is used up.
TEST_F(CommInterfaceTest, BadDestinationOrBusyHostPortLeavesNoSlot) {
    int32_t slot = 5;
    EXPECT_EQ(PortOpenUdp("not-an-address", 9, 0, slot), kFail);
    EXPECT_EQ(slot, -1);

    const uint16_t host_port = FreeUdpPort();
    const int32_t first = Open(9, host_port);
    EXPECT_EQ(PortOpenUdp("127.0.0.1", 9, host_port, slot), 10048);  // address in use
    EXPECT_EQ(slot, -1);
    // The slot that failed is still free.
    EXPECT_EQ(Open(9), first + 1);
}

// The datagram must leave from the host port the slot was opened with, which from_port checks.
TEST_F(CommInterfaceTest, SendsOneDatagramFromTheHostPort) {
    Peer peer;
    const uint16_t host_port = FreeUdpPort();
    const int32_t slot = Open(peer.port(), host_port);
    const std::vector<uint8_t> bytes{0xD1, 0x00, 0x7F};
    ASSERT_EQ(PortSendData(slot, bytes.data(), 3), 0);
    uint16_t from_port = 0;
    EXPECT_EQ(peer.Receive(&from_port), bytes);
    EXPECT_EQ(from_port, host_port);
}

// Each wait takes exactly one datagram and renders it as upper-case hexadecimal, so 0x0a arrives
// as "0A". The third wait, with nothing queued, times out after 20 ms and leaves hex empty.
TEST_F(CommInterfaceTest, WaitTakesOneDatagramAtATime) {
    Peer peer;
    const uint16_t host_port = FreeUdpPort();
    const int32_t slot = Open(peer.port(), host_port);
    peer.SendTo(host_port, {0xB1, 0x0a});
    peer.SendTo(host_port, {0x02});
    ASSERT_TRUE(Queued(slot));
    std::string hex;
    EXPECT_EQ(PortWaitReply(slot, 1000, hex), 0);
    EXPECT_EQ(hex, "B10A");
    EXPECT_EQ(PortWaitReply(slot, 1000, hex), 0);
    EXPECT_EQ(hex, "02");
    EXPECT_EQ(PortWaitReply(slot, 20, hex), kWaitTimedOut);
    EXPECT_EQ(hex, "");
}

// The empty datagram and the one of kWaitBufferSize + 1 bytes each fail a wait but are used up by
// it. The third, exactly kWaitBufferSize bytes of 0xAA, then succeeds with two 'A' digits per
// byte.
TEST_F(CommInterfaceTest, EmptyAndOverLongDatagramsFailTheWaitWithoutBlockingTheNext) {
    Peer peer;
    const uint16_t host_port = FreeUdpPort();
    const int32_t slot = Open(peer.port(), host_port);
    peer.SendTo(host_port, {});
    peer.SendTo(host_port, std::vector<uint8_t>(kWaitBufferSize + 1, 0x55));
    peer.SendTo(host_port, std::vector<uint8_t>(kWaitBufferSize, 0xAA));
    ASSERT_TRUE(Queued(slot));
    std::string hex;
    EXPECT_EQ(PortWaitReply(slot, 1000, hex), kWaitRecvFailed);
    EXPECT_EQ(PortWaitReply(slot, 1000, hex), kWaitRecvFailed);
    ASSERT_EQ(PortWaitReply(slot, 1000, hex), 0);
    EXPECT_EQ(hex, std::string(2 * kWaitBufferSize, 'A'));
}

// GetRecvCount gives the size of the next datagram (9 here). The 9-byte datagram into an 8-byte
// buffer fails and is dropped all the same, which the count of 0 afterwards shows.
TEST_F(CommInterfaceTest, ReadsReportEmptyAndTruncatedDatagrams) {
    Peer peer;
    const uint16_t host_port = FreeUdpPort();
    const int32_t slot = Open(peer.port(), host_port);
    uint8_t buffer[8];
    int32_t count = -1;
    EXPECT_EQ(PortRecvData(slot, buffer, sizeof buffer, count), 0);  // nothing waiting
    EXPECT_EQ(count, 0);

    peer.SendTo(host_port, {});
    ASSERT_TRUE(Queued(slot));
    EXPECT_EQ(GetRecvCount(slot), 1);  // an empty datagram still counts, so that it is read
    EXPECT_EQ(PortRecvData(slot, buffer, sizeof buffer, count), kFail);

    peer.SendTo(host_port, std::vector<uint8_t>(9, 1));
    ASSERT_TRUE(Queued(slot));
    EXPECT_EQ(GetRecvCount(slot), 9);
    EXPECT_EQ(PortRecvData(slot, buffer, sizeof buffer, count), 10040);  // message too long
    EXPECT_EQ(GetRecvCount(slot), 0);
}

// A zero timeout still takes a datagram that is already queued. A second zero wait then times out,
// because the queue is empty.
TEST_F(CommInterfaceTest, ZeroAndNegativeTimeOuts) {
    Peer peer;
    const uint16_t host_port = FreeUdpPort();
    const int32_t slot = Open(peer.port(), host_port);
    peer.SendTo(host_port, {0x33});
    ASSERT_TRUE(Queued(slot));
    std::string hex;
    EXPECT_EQ(PortWaitReply(slot, -1, hex), kWaitTimedOut);  // no poll at all: the datagram stays
    EXPECT_EQ(PortWaitReply(slot, 0, hex), 0);
    EXPECT_EQ(hex, "33");
    EXPECT_EQ(PortWaitReply(slot, 0, hex), kWaitTimedOut);
}

TEST_F(CommInterfaceTest, AReadRedirectsTheSendsOfEverySlot) {
    Peer first;
    Peer answering("127.0.0.2");
    const uint16_t host_port = FreeUdpPort();
    const int32_t slot = Open(first.port(), host_port);
    const int32_t other = Open(first.port());
    answering.SendTo(host_port, {0x01});
    ASSERT_TRUE(Queued(slot));
    std::string hex;
    ASSERT_EQ(PortWaitReply(slot, 1000, hex), 0);

    const uint8_t byte = 0x42;
    ASSERT_EQ(PortSendData(other, &byte, 1), 0);
    EXPECT_EQ(answering.Receive(), std::vector<uint8_t>{0x42});
    // Opening a slot points the sends back at its destination.
    Open(first.port());
    ASSERT_EQ(PortSendData(other, &byte, 1), 0);
    EXPECT_EQ(first.Receive(), std::vector<uint8_t>{0x42});
}

// A destination whose last part is 255 counts as broadcast, so the datagram goes to the
// LANSCOUT_BROADCAST_ADDR value, not to 192.168.1.255.
TEST_F(CommInterfaceTest, BroadcastSlotsSendToTheBroadcastSetting) {
    ScopedEnv broadcast("LANSCOUT_BROADCAST_ADDR", "127.255.255.255");
    sim::EthModuleSim listener;  // logs every datagram with its destination
    const int32_t slot = Open(listener.Port(), 0, "192.168.1.255");
    const uint8_t byte = 0x11;
    ASSERT_EQ(PortSendData(slot, &byte, 1), 0);
    ASSERT_TRUE(listener.WaitForLog(1, 2000));
    EXPECT_EQ(listener.Log()[0].to, "127.255.255.255");
    EXPECT_EQ(listener.Log()[0].bytes, std::vector<uint8_t>{0x11});
}

// A setting that does not parse does not fail the open; it only writes this exact line to stderr.
TEST_F(CommInterfaceTest, ABroadcastSettingThatDoesNotParseIsReportedByName) {
    ScopedEnv broadcast("LANSCOUT_BROADCAST_ADDR", "127.255.255.2555");
    testing::internal::CaptureStderr();
    EXPECT_GE(Open(9, 0, "192.168.1.255"), 0);  // opened, nothing sent
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "LANSCOUT_BROADCAST_ADDR: \"127.255.255.2555\" is not a valid value; the default is kept\n");
}

// The inner block ends the setting's scope before the second call. Without the setting the
// interfaces decide, which can give an empty text; a text that is found must parse as an IPv4
// address.
TEST(LocalIP, SettingOverridesTheInterfaces) {
    {
        ScopedEnv local("LANSCOUT_LOCAL_IP", "127.0.0.9");
        EXPECT_EQ(GetLocalIP(), "127.0.0.9");
    }
    const std::string found = GetLocalIP();
    if (!found.empty()) {
        in_addr a{};
        EXPECT_NE(inet_aton(found.c_str(), &a), 0) << found;
    }
}

}  // namespace
}  // namespace lanscout
