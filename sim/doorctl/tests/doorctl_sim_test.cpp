// The simulated door controller on its own, spoken to over plain sockets: its answers, its checks of
// the MAC, the XOR byte and the machine number, and its clock.
#include "sim/crypto/des.h"
#include "sim/doorctl/door_access.h"
#include "sim/doorctl/doorctl_sim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace sim {
namespace {

// Writes each byte as two upper-case hex digits with no separators, so whole replies can be
// compared as strings.
std::string Hex(const Bytes& b) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t x : b) s += {d[x >> 4], d[x & 15]};
    return s;
}

// Builds a maintenance request as the simulator expects it: the machine number twice, then the
// command, a zero byte and the data. The default password is the one SimConfig starts with.
Bytes Frame(std::uint16_t machine, std::uint16_t command, const Bytes& data, Transport t,
            const std::string& password = "7D950B717DE130DA") {
    // The length counts the data plus 7. One data byte gives 8, sent as 00 08.
    const auto length = static_cast<std::uint16_t>(data.size() + 7);
    Bytes f{0xA1,
            0xA2,
            0xA3,
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(machine >> 8),
            static_cast<std::uint8_t>(machine),
            static_cast<std::uint8_t>(machine >> 8),
            static_cast<std::uint8_t>(machine),
            static_cast<std::uint8_t>(command >> 8),
            static_cast<std::uint8_t>(command),
            0};
    f.insert(f.end(), data.begin(), data.end());
    if (t == Transport::Tcp) {
        // The MAC runs over the padded head and data under the key of the password, and only its
        // first 4 bytes go on the frame.
        const auto mac = crypto::RetailMac(KeyOfPassword(password), crypto::PadIso(f));
        f.insert(f.end(), mac.begin(), mac.begin() + 4);
    } else {
        // Over UDP and serial the check is the XOR of every byte before it, head included.
        std::uint8_t x = 0;
        for (std::uint8_t b : f) x ^= b;
        f.push_back(x);
    }
    return f;
}

// Sends one frame and returns what comes back within `wait_ms` (empty: nothing).
Bytes Exchange(std::uint16_t port, Transport t, const Bytes& frame, int wait_ms = 1000) {
    // The UDP socket is connected too, so send needs no address and recv takes only datagrams from
    // that port.
    const int fd = socket(AF_INET, t == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    Bytes out;
    pollfd p{fd, POLLIN, 0};
    // Takes what a single recv returns. Over UDP that is one datagram, so an answer sent in pieces
    // comes back as its first piece only.
    if (poll(&p, 1, wait_ms) == 1) {
        std::uint8_t buffer[2048];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) out.assign(buffer, buffer + n);
    }
    close(fd);
    return out;
}

// The clock is frozen first so the clock reply is fixed. In the UDP reply, 000F is 8 data bytes
// plus 7 and byte 11 is status 00. Then come 20 15 06 10 09 05 07, weekday 03 (not BCD), and the
// XOR byte 84. Byte 11 is hex offset 22, so the unknown command's reply shows 02 there.
TEST(DoorControllerSim, AnswersWithItsCheckAndKeepsItsClock) {
    DoorControllerSim sim;
    sim.Lock()->clock.Freeze({2015, 6, 10, 9, 5, 7});
    EXPECT_EQ(Hex(Exchange(sim.UdpPort(), Transport::Udp, Frame(258, 0x0101, {0x00}, Transport::Udp))),
              "A1A2A3000F01020102010100201506100905070384");
    const Bytes tcp = Exchange(sim.TcpPort(), Transport::Tcp, Frame(258, 0x0101, {0x00}, Transport::Tcp));
    // 24 bytes: the same 20 bytes of head and data, then 4 MAC bytes.
    ASSERT_EQ(tcp.size(), 24u);
    EXPECT_EQ(Hex(Bytes(tcp.begin(), tcp.end() - 4)), "A1A2A3000F010201020101002015061009050703");
    // Recomputes the MAC over the first 20 bytes, as the controller should have done.
    const auto mac = crypto::RetailMac(KeyOfPassword("7D950B717DE130DA"), crypto::PadIso(std::span(tcp).first(20)));
    EXPECT_EQ(Hex(Bytes(tcp.end() - 4, tcp.end())), Hex(Bytes(mac.begin(), mac.begin() + 4)));

    // Setting the clock: 2015-06-14 (a Sunday) 09:05:07; a month 13 is refused.
    struct Case {
        // Sub-command 01 sets the clock from seven BCD bytes and a weekday. The answer has no data
        // (length 0007), and its XOR byte is A7 for status 00 or A6 for status 01. Month 13 and
        // sub-command 02 both get status 01.
        Bytes data;
        const char* reply;
    };
    // clang-format off
    const Case cases[] = {
        {{0x01, 0x20, 0x15, 0x06, 0x14, 0x09, 0x05, 0x07, 0x00}, "A1A2A3000701020102010100A7"},
        {{0x01, 0x20, 0x15, 0x13, 0x14, 0x09, 0x05, 0x07, 0x00}, "A1A2A3000701020102010101A6"},
        {{0x02}, "A1A2A3000701020102010101A6"},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(Hex(Exchange(sim.UdpPort(), Transport::Udp, Frame(258, 0x0101, c.data, Transport::Udp))), c.reply);
    // Set leaves the clock running, so the seconds may have moved on and are zeroed before
    // comparing.
    const CivilTime now = sim.Lock()->clock.Now();
    EXPECT_EQ((CivilTime{now.year, now.month, now.day, now.hour, now.minute, 0}), (CivilTime{2015, 6, 14, 9, 5, 0}));
    EXPECT_EQ(sim.Lock()->clock.Bcd()[7], 0);  // Sunday

    // A command it does not know.
    EXPECT_EQ(Hex(Exchange(sim.UdpPort(), Transport::Udp, Frame(258, 0x7777, {}, Transport::Udp))).substr(22, 2), "02");
}

// All four frames are logged whether answered or not. The last two pass their check, but the one
// for machine 258 is ignored once the controller answers only machine 5.
TEST(DoorControllerSim, SaysNothingToFramesThatFailItsChecks) {
    DoorControllerSim sim;
    Bytes bad_xor = Frame(258, 0x0101, {0x00}, Transport::Udp);
    bad_xor.back() ^= 1;
    EXPECT_TRUE(Exchange(sim.UdpPort(), Transport::Udp, bad_xor, 300).empty());
    // "12345678" padded with '0' gives a different key, so the MAC fails.
    EXPECT_TRUE(
        Exchange(sim.TcpPort(), Transport::Tcp, Frame(258, 0x0101, {0x00}, Transport::Tcp, "12345678"), 300).empty());
    sim.Lock()->machine = 5;
    EXPECT_TRUE(Exchange(sim.UdpPort(), Transport::Udp, Frame(258, 0x0101, {0x00}, Transport::Udp), 300).empty());
    EXPECT_FALSE(Exchange(sim.UdpPort(), Transport::Udp, Frame(5, 0x0101, {0x00}, Transport::Udp)).empty());
    const auto log = sim.Log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_FALSE(log[0].check_ok);
    EXPECT_FALSE(log[1].check_ok);
    EXPECT_TRUE(log[2].check_ok);
    EXPECT_TRUE(log[3].check_ok);

    // Once told its new password, the controller takes frames under it.
    sim.Lock()->maintenance_key = KeyOfPassword("12345678");
    EXPECT_FALSE(Exchange(sim.TcpPort(), Transport::Tcp, Frame(5, 0x0101, {0x00}, Transport::Tcp, "12345678")).empty());
}

TEST(DoorControllerSim, KnobsForTheNextRequests) {
    DoorControllerSim sim;
    // A count of 1 makes only the next request go unanswered; the one after is served as usual.
    sim.SetKnobs({Fault::NoReply, 1});
    EXPECT_TRUE(Exchange(sim.UdpPort(), Transport::Udp, Frame(1, 0x0101, {0x00}, Transport::Udp), 300).empty());
    EXPECT_FALSE(Exchange(sim.UdpPort(), Transport::Udp, Frame(1, 0x0101, {0x00}, Transport::Udp)).empty());
    // The unanswered request wrote nothing, so one write has gone out so far.
    EXPECT_TRUE(sim.WaitForWrites(1, 5000));
    // An answer in pieces is one write per piece.
    sim.SetKnobs({Fault::Pieces, 1, 0, 50});
    EXPECT_FALSE(Exchange(sim.UdpPort(), Transport::Udp, Frame(1, 0x0101, {0x00}, Transport::Udp)).empty());
    EXPECT_TRUE(sim.WaitForWrites(3, 5000));
    // Replaces the registered handler for 0402, and the answer still goes out with status 00 at
    // offset 22.
    sim.SetHandler(0x0402, [](ControllerState& s, const Request&) {
        s.records.clear();
        return Answer{};
    });
    sim.Lock()->records.resize(3);
    EXPECT_EQ(Hex(Exchange(sim.UdpPort(), Transport::Udp, Frame(1, 0x0402, {0x00}, Transport::Udp))).substr(22, 2),
              "00");
    EXPECT_TRUE(sim.Lock()->records.empty());
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// Bytes of one TCP connection: a maintenance frame and a platform frame written at once are two
// requests, each answered in its own protocol; a platform frame for another device number, or with
// a wrong MAC, gets nothing.
TEST(DoorControllerSim, TellsTheProtocolsApartByTheFirstByte) {
    DoorControllerSim sim;
    // An all-zero device number matches the serial that ControllerState starts with.
    const std::array<std::uint8_t, 11> device{};
    Bytes both = Frame(1, 0x010A, {0x00}, Transport::Tcp);
    const Bytes status = BuildPlatformFrame(0x4408, 0x0041, device, {}, DefaultCommKey());
    both.insert(both.end(), status.begin(), status.end());

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(sim.TcpPort());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(send(fd, both.data(), both.size(), 0), static_cast<ssize_t>(both.size()));
    Bytes in;
    // The maintenance reply is 12 head bytes, a 4-byte customer code and 4 MAC bytes. The platform
    // reply carries the 29 data bytes built below.
    const std::size_t expected = (12 + 4 + 4) + (23 + 29);
    // Reads until both answers are in, since TCP may split or merge them across reads.
    while (in.size() < expected) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) break;
        std::uint8_t buffer[2048];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        in.insert(in.end(), buffer, buffer + n);
    }
    close(fd);
    ASSERT_EQ(in.size(), expected);
    // Customer code 0 gives four zero data bytes, and the length 000B is 4 plus 7.
    EXPECT_EQ(Hex(Bytes(in.begin(), in.begin() + 16)), "A1A2A3000B00010001010A0000000000");
    const Bytes reply(in.begin() + 20, in.end());
    EXPECT_EQ(reply,
              BuildPlatformFrame(0xC408, 0x0042, device, {0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00,
                                                          0x00, 0x01, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x01,
                                                          0x00, 0x00, 0x03, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00},
                                 DefaultCommKey()));

    std::array<std::uint8_t, 11> other{};
    // The last byte now differs from the controller's serial, so the frame is for another device.
    other[10] = 1;
    EXPECT_TRUE(Exchange(sim.UdpPort(), Transport::Udp, BuildPlatformFrame(0x4408, 1, other, {}, DefaultCommKey()), 300)
                    .empty());
    Bytes bad_mac = BuildPlatformFrame(0x4408, 1, device, {}, DefaultCommKey());
    bad_mac.back() ^= 1;
    EXPECT_TRUE(Exchange(sim.UdpPort(), Transport::Udp, bad_mac, 300).empty());
    // The same frame with the right device and MAC is answered, so the silences above came from
    // those two checks.
    EXPECT_FALSE(
        Exchange(sim.UdpPort(), Transport::Udp, BuildPlatformFrame(0x4408, 1, device, {}, DefaultCommKey())).empty());
}

}  // namespace
}  // namespace sim
