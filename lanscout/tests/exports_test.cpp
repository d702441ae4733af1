// The 14 exports of libLanscout.so against simulated modules on loopback, as Doorbench and other
// callers use them.
#include "lanscout/lanscout.h"
#include "lanscout/tests/sim_modules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

namespace {

using namespace lanscout_test;

// All twelve bytes 0xFF address every module, so a search started with them gets both simulated
// modules.
const unsigned char kEveryModule[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Two upper-case digits per byte, high half first, so 0x5A gives "5A".
std::string Hex(const sim::Bytes& bytes) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (auto b : bytes) s += {d[b >> 4], d[b & 15]};
    return s;
}

class ExportsTest : public ::testing::Test {
protected:
    ScopedEnv broadcast_{"LANSCOUT_BROADCAST_ADDR", "127.255.255.255"};
    ScopedEnv local_{"LANSCOUT_LOCAL_IP", "127.0.0.1"};
    sim::EthModuleSim modules_;
    // Members are initialised in the order they are declared, so modules_ exists before AddModule
    // is called on it.
    size_t a_ = modules_.AddModule(ModuleA());
    size_t b_ = modules_.AddModule(ModuleB());
    std::vector<int32_t> opened_;

    // The timeout is one setting for the whole library, not per slot. Tests lower it (500, 300,
    // -1), so each test starts again from 3000.
    void SetUp() override { Ether_SetTimeout(3000); }
    void TearDown() override {
        for (int32_t slot : opened_) Ether_DisConnectPort(slot);
    }

    // The spec reads "UDP<address>,<module port>,<host port>", with a fresh free host port on each
    // call.
    std::string Spec(const std::string& address = "255.255.255.255") const {
        return "UDP" + address + "," + std::to_string(modules_.Port()) + "," + std::to_string(FreeUdpPort());
    }
    int32_t Connect(const std::string& address = "255.255.255.255") {
        int32_t slot = -1;
        EXPECT_EQ(Ether_ConnectPort(Spec(address).c_str(), &slot), 0);
        opened_.push_back(slot);
        return slot;
    }
    // A search as Doorbench makes it: one slot, the start, reads until `count` modules or 5 s.
    std::vector<std::string> Search(size_t count) {
        int32_t slot = -1;
        EXPECT_EQ(Ether_ConnectPort(Spec().c_str(), &slot), 0);
        EXPECT_EQ(Ether_NetFind_Start(slot, kEveryModule), 0);
        std::vector<std::string> found;
        char buffer[200];
        // Reads are made back to back until the deadline. A read that returns 0 with empty text
        // means nothing was waiting, and such reads, like failed ones, add no module.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (found.size() < count && std::chrono::steady_clock::now() < end) {
            if (Ether_NetFind_Read(slot, buffer) == 0 && buffer[0] != '\0') found.emplace_back(buffer);
        }
        // The search's own slot is closed here, so it never goes into opened_.
        EXPECT_EQ(Ether_DisConnectPort(slot), 0);
        return found;
    }
    // Shows that a refused call sent nothing: the next datagram the modules see is a marker.
    void ExpectOnlyMarkerArrives(int32_t slot) {
        ASSERT_EQ(Ether_SimpleSendData(slot, "4D41524B"), 0);
        ASSERT_TRUE(modules_.WaitForLog(1, 2000));
        // WaitForLog returns after the first entry; a size of exactly 1 shows that no refused call
        // sent anything before the marker.
        EXPECT_EQ(modules_.Log().size(), 1u);
        EXPECT_EQ(Hex(modules_.Log().front().bytes), "4D41524B");
    }
    // Fresh Knobs replace all the module's settings, so a call with None and status 0 also removes
    // an earlier fault.
    void Misbehave(size_t module, sim::ReplyFault fault, uint16_t status = 0) {
        sim::Knobs knobs;
        knobs.fault = fault;
        knobs.status = status;
        modules_.SetKnobs(module, knobs);
    }
};

TEST_F(ExportsTest, SearchFindsBothModulesWithTheirFourteenFields) {
    const auto found = Search(2);
    // Replies come in no fixed order, so the modules found are compared as a set.
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), (std::set<std::string>{kTextA, kTextB}));
}

TEST_F(ExportsTest, ModifyNetParaChangesTheModuleAndTheNextSearchShowsIt) {
    const std::string changed =
        "1,0102030405060708090A0B0C,4000,192.168.2.30,00-1A-2B-3C-4D-5F,255.255.0.0,192.168.2.1,4001,192.168.2.5,0,60,38400,o,7";
    const int32_t slot = Connect();
    EXPECT_EQ(Ether_Modify_NetPara(slot, kIdA, changed.c_str(), kPasswordA), 0);
    EXPECT_EQ(Hex(modules_.LastNetBlock(a_)),
              "010102030405060708090A0B0C0FA0C0A8021E001A2B3C4D5FFFFF0000C0A802010FA1C0A80205003C02010007");

    const auto found = Search(2);
    std::string expected = changed;
    // The module reports the parity letter in upper case, so the "o" that was sent comes back as
    // "O".
    expected.replace(expected.find(",o,"), 3, ",O,");
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), (std::set<std::string>{expected, kTextB}));
}

TEST_F(ExportsTest, ModifyNetParaFrameCarriesBlockCheckAndPassword) {
    const int32_t slot = Connect(modules_.Address(b_));
    EXPECT_EQ(Ether_Modify_NetPara(slot, kIdB, kTextB, kPasswordB), 0);
    ASSERT_EQ(modules_.Log().size(), 1u);
    const std::string frame = Hex(modules_.Log()[0].bytes);
    // head, length 14 + 45, ID, command 10h, the block, the check, then "abc" padded with "0".
    EXPECT_EQ(frame.substr(0, 48), "D1D2D3D4D4D3D2D1003BA1A2A3A4A5A6A7A8A9AAABAC0010");
    // The frame has 25 bytes of its own, then the 45-byte block, then the 16-byte password, and
    // each byte is two digits of text.
    EXPECT_EQ(frame.size(), 2u * (25 + 45 + 16));
    EXPECT_EQ(frame.substr(frame.size() - 32), "61626330303030303030303030303030");
    EXPECT_EQ(modules_.Log()[0].to, modules_.Address(b_));
}

TEST_F(ExportsTest, ModifyNetParaFailures) {
    struct Case {
        const char* what;
        sim::ReplyFault fault;
        uint16_t status;
        const char* id;
        const char* password;
        int32_t result;
    };
    // clang-format off
    const Case cases[] = {
        {"wrong password: the module's status 1", sim::ReplyFault::None, 0, kIdA, "wrong", 106},
        {"no module with that ID", sim::ReplyFault::None, 0, "01E94DEB9CDD0D41D3F210CB", kPasswordA, 101},
        {"no reply", sim::ReplyFault::NoReply, 0, kIdA, kPasswordA, 101},
        {"an empty datagram", sim::ReplyFault::ZeroLength, 0, kIdA, kPasswordA, 101},
        {"a datagram over 2301 bytes", sim::ReplyFault::Oversize, 0, kIdA, kPasswordA, 101},
        {"wrong head", sim::ReplyFault::WrongHead, 0, kIdA, kPasswordA, 102},
        {"a reply that ends before its status", sim::ReplyFault::Truncated, 0, kIdA, kPasswordA, 102},
        {"wrong length", sim::ReplyFault::WrongLength, 0, kIdA, kPasswordA, 103},
        {"another module's ID", sim::ReplyFault::WrongId, 0, kIdA, kPasswordA, 104},
        {"the ID in lower case: answered, but not equal", sim::ReplyFault::None, 0, "013bbd2b349a4fe8bee6ab31", kPasswordA, 104},
        {"status 1", sim::ReplyFault::None, 1, kIdA, kPasswordA, 106},
        {"status 7", sim::ReplyFault::None, 7, kIdA, kPasswordA, 112},
        {"status FFFF", sim::ReplyFault::None, 0xFFFF, kIdA, kPasswordA, 105 + 0xFFFF},
    };
    // clang-format on
    Ether_SetTimeout(500);
    // With the timeout at 500 ms, the cases that get no usable reply (no reply, empty, oversize,
    // unknown ID) give 101 quickly. Each case uses a new slot. A status maps to 105 + status: 1
    // gives 106 and 7 gives 112.
    for (const auto& c : cases) {
        Misbehave(a_, c.fault, c.status);
        const int32_t slot = Connect();
        EXPECT_EQ(Ether_Modify_NetPara(slot, c.id, kTextA, c.password), c.result) << c.what;
        Ether_DisConnectPort(slot);
    }
}

TEST_F(ExportsTest, ModifyNetParaRefusesBadInputAndSendsNothing) {
    // c_rfu written with leading zeros: still a valid block, just a long text.
    const std::string text(kTextA);
    // Everything up to and including the last comma is kept, then zeros pad the last field. 200
    // characters leave no room for the NUL of a 200-byte buffer, while 199 do.
    const std::string without_rfu = text.substr(0, text.rfind(',') + 1);
    const std::string too_long = without_rfu + std::string(200 - without_rfu.size(), '0');  // no room for the NUL
    const std::string fits = without_rfu + std::string(199 - without_rfu.size(), '0');

    const int32_t slot = Connect();
    struct Case {
        const char* what;
        int32_t slot;
        const char* id;
        std::string text;
    };
    // clang-format off
    const Case cases[] = {
        {"slot -1", -1, kIdA, kTextA},
        {"a text that fills a 200-byte buffer", slot, kIdA, too_long},
        {"ver 01", slot, kIdA, "01" + text.substr(1)},
        {"a port that is not a number", slot, kIdA, "1,0102030405060708090A0B0C,x,192.168.1.20,00-1A-2B-3C-4D-5E,255.255.255.0,192.168.1.1,4001,192.168.1.5,1,30,115200,N,0"},
        {"a MAC that is not hexadecimal", slot, kIdA, "1,0102030405060708090A0B0C,3000,192.168.1.20,00-1A-2B-3C-4D-ZZ,255.255.255.0,192.168.1.1,4001,192.168.1.5,1,30,115200,N,0"},
        {"a short ID", slot, "0102030405060708090A0B", kTextA},
        {"an ID that is not hexadecimal", slot, "0102030405060708090A0B0G", kTextA},
        {"a block that would not fit one frame",
         slot, kIdA, "1,0102030405060708090A0B0C,-1,-1.-1.-1.-1,00-1A-2B-3C-4D-5E,-1.-1.-1.-1,-1.-1.-1.-1,-1,-1.-1.-1.-1,-1,-1,115200,N,-1"},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(Ether_Modify_NetPara(c.slot, c.id, c.text.c_str(), kPasswordA), 1) << c.what;
    // Every case above is refused before sending, the slot -1 case included, so only the marker
    // reaches the modules.
    ExpectOnlyMarkerArrives(slot);

    // 199 characters still fit, and the module takes it.
    modules_.ClearLog();
    EXPECT_EQ(Ether_Modify_NetPara(slot, kIdA, fits.c_str(), kPasswordA), 0);
}

TEST_F(ExportsTest, AWidenedBlockIsSentAndTheModuleRefusesIt) {
    std::string text(kTextA);
    // Only the field the module keeps as udp_flag becomes -1. The block still fits, so it is sent
    // (48 bytes); the module answers with status 2 (105 + 2) and keeps udp_flag at 1.
    text.replace(text.find(",1,30,"), 6, ",-1,30,");
    const int32_t slot = Connect();
    EXPECT_EQ(Ether_Modify_NetPara(slot, kIdA, text.c_str(), kPasswordA), 105 + 2);
    EXPECT_EQ(modules_.LastNetBlock(a_).size(), 48u);
    EXPECT_EQ(modules_.Params(a_).udp_flag, 1);
}

TEST_F(ExportsTest, ReadAndModifyCommPara) {
    const int32_t slot = Connect(modules_.Address(a_));
    char out[4603];
    std::strcpy(out, "untouched");
    // Lower-case "0a" is taken, stored as 10 and read back as "0A".
    EXPECT_EQ(Ether_Modify_CommPara(slot, kIdA, "01020304050a", kPasswordA), 0);
    EXPECT_EQ(modules_.CommParams(a_), (sim::Bytes{1, 2, 3, 4, 5, 10}));
    EXPECT_EQ(Ether_Read_CommPara(slot, kIdA, out, kPasswordA), 0);
    EXPECT_STREQ(out, "01020304050A");

    std::strcpy(out, "untouched");
    sim::Knobs empty;
    empty.empty_payload = true;
    modules_.SetKnobs(a_, empty);
    // An empty payload and status 1 both give 106. A truncated reply and a wrong head both give
    // 102, and out is never written on these failures.
    EXPECT_EQ(Ether_Read_CommPara(slot, kIdA, out, kPasswordA), 106);
    Misbehave(a_, sim::ReplyFault::None, 1);
    EXPECT_EQ(Ether_Read_CommPara(slot, kIdA, out, kPasswordA), 106);
    Misbehave(a_, sim::ReplyFault::Truncated);
    EXPECT_EQ(Ether_Read_CommPara(slot, kIdA, out, kPasswordA), 102);
    Misbehave(a_, sim::ReplyFault::WrongHead);
    EXPECT_EQ(Ether_Read_CommPara(slot, kIdA, out, kPasswordA), 102);
    EXPECT_EQ(Ether_Modify_CommPara(slot, kIdA, "01", kPasswordA), 102);
    EXPECT_STREQ(out, "untouched");  // written only on success

    // Data that would not fit one frame, and data that is not hexadecimal: nothing sent.
    modules_.ClearLog();
    // 81 bytes of data do not fit one frame, and "0x" is not hexadecimal; both, like the slot -1
    // read, are refused before sending.
    EXPECT_EQ(Ether_Modify_CommPara(slot, kIdA, std::string(2 * 81, '1').c_str(), kPasswordA), 1);
    EXPECT_EQ(Ether_Modify_CommPara(slot, kIdA, "0x", kPasswordA), 1);
    EXPECT_EQ(Ether_Read_CommPara(-1, kIdA, out, kPasswordA), 1);
    ExpectOnlyMarkerArrives(slot);
}

TEST_F(ExportsTest, WriteFlashLengthFieldCountsTheDataText) {
    const int32_t slot = Connect(modules_.Address(a_));
    // Only the low byte of kind 0x102 (02) and the low 16 bits of count 0x10004 (0004) go into the
    // frame. So four data bytes follow, though the text holds ten, and the module's memory shows
    // those four with a zero after them.
    EXPECT_EQ(Ether_Write_Flash(slot, kIdA, 0x102, 0x00012345, 0x10004, "AABBCCDDEEFF00112233", kPasswordA), 0);
    ASSERT_EQ(modules_.Log().size(), 1u);
    const std::string frame = Hex(modules_.Log()[0].bytes);
    // length 0x0018 (14 + the text's 10 bytes), kind 02, address, count 0004, four data bytes.
    EXPECT_EQ(frame.substr(16, 4), "0018");
    EXPECT_EQ(frame.substr(44, 4), "0014");
    EXPECT_EQ(frame.substr(48, 22),
              "0200012345"
              "0004"
              "AABBCCDD");
    // The datagram is 52 bytes long.
    EXPECT_EQ(modules_.Log()[0].bytes.size(), 24u + 7 + 4 + 1 + 16);
    EXPECT_EQ(modules_.Memory(a_, 2, 0x12345, 5), (sim::Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0}));

    modules_.ClearLog();
    // A count of 74 is refused. A count of 5 with five bytes of text is taken, and a count of 6
    // with the same text is refused.
    EXPECT_EQ(Ether_Write_Flash(slot, kIdA, 0, 0, 74, std::string(2 * 74, '0').c_str(), kPasswordA), 1);
    EXPECT_EQ(Ether_Write_Flash(slot, kIdA, 0, 0, 5, "0102030405", kPasswordA), 0);
    EXPECT_EQ(Ether_Write_Flash(slot, kIdA, 0, 0, 6, "0102030405", kPasswordA), 1);  // text too short
    // The write of count 5 was sent; clearing the log keeps it from hiding the marker check.
    modules_.ClearLog();
    ExpectOnlyMarkerArrives(slot);
}

TEST_F(ExportsTest, CommandsToEveryModuleDoNotWaitButLowerCaseFsDo) {
    const int32_t slot = Connect(modules_.Address(a_));
    char out[4603];
    // The module answers anyway; the reply stays queued for the next wait.
    EXPECT_EQ(Ether_Reset_Mcu(slot, "FFFFFFFFFFFFFFFFFFFFFFFF", "ignored", kPasswordA), 0);
    EXPECT_EQ(Ether_SimpleRecvData(slot, out), 0);
    EXPECT_EQ(std::string(out).substr(0, 16), "B1B2B3B4B4B3B2B1");
    EXPECT_EQ(Ether_Write_Flash(slot, "FFFFFFFFFFFFFFFFFFFFFFFF", 0, 0, 1, "01", kPasswordA), 0);
    EXPECT_EQ(Ether_SimpleRecvData(slot, out), 0);

    // The lower-case all-f ID does wait, so the reply is used up and the next receive times out
    // (100) after 300 ms. Status 3 then gives 105 + 3.
    EXPECT_EQ(Ether_Reset_Mcu(slot, "ffffffffffffffffffffffff", nullptr, kPasswordA), 0);
    Ether_SetTimeout(300);
    EXPECT_EQ(Ether_SimpleRecvData(slot, out), 100);  // the reply was taken by the call
    Ether_SetTimeout(3000);
    Misbehave(a_, sim::ReplyFault::None, 3);
    EXPECT_EQ(Ether_Reset_Mcu(slot, kIdA, "", kPasswordA), 108);
}

TEST_F(ExportsTest, ResetNetParaRestoresFactoryParametersWithoutWaiting) {
    const int32_t slot = Connect(modules_.Address(a_));
    std::string changed(kTextA);
    changed.replace(changed.find(",3000,"), 6, ",3100,");
    ASSERT_EQ(Ether_Modify_NetPara(slot, kIdA, changed.c_str(), kPasswordA), 0);
    ASSERT_EQ(modules_.Params(a_).ip_port, 3100);
    // A reset does not wait for a reply, so a wrong password still returns 0.
    EXPECT_EQ(Ether_Reset_NetPara(slot, kIdA, "wrong password"), 0);
    EXPECT_EQ(Ether_Reset_NetPara(slot, kIdA, kPasswordA), 0);
    ASSERT_TRUE(modules_.WaitForLog(3, 2000));
    // The third datagram, after the modify and the refused reset, is the accepted reset. Its 41
    // bytes are the 25-byte frame plus the 16-byte password.
    EXPECT_EQ(Hex(modules_.Log()[2].bytes).substr(0, 48), "D1D2D3D4D4D3D2D1000E0102030405060708090A0B0C0015");
    EXPECT_EQ(modules_.Log()[2].bytes.size(), 41u);
    // The module applies the reset on its own time, so the test polls for up to about a second, 5
    // ms at a time.
    for (int i = 0; i < 200 && modules_.Params(a_).ip_port != 3000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(modules_.Params(a_).ip_port, 3000);
    EXPECT_EQ(Ether_Reset_NetPara(-1, kIdA, kPasswordA), 1);
    // An ID that is not 24 hexadecimal digits is refused before sending.
    EXPECT_EQ(Ether_Reset_NetPara(slot, "xyz", kPasswordA), 1);
}

TEST_F(ExportsTest, SimpleCommands) {
    const int32_t slot = Connect(modules_.Address(b_));
    char out[4603] = "untouched";
    // A raw discovery request to module B; wait flag 2 only sends.
    const char* request = "D1D2D3D4D4D3D2D1000EA1A2A3A4A5A6A7A8A9AAABAC001113";
    // Flag 2 only sends, so out stays as it was. Module B's 70-byte reply stays queued until
    // SimpleRecvData reads it as 140 digits; flag 1 waits and writes the reply.
    EXPECT_EQ(Ether_SimpleCmd(slot, request, out, 2), 0);
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(Ether_SimpleRecvData(slot, out), 0);
    EXPECT_EQ(std::string(out).size(), 2u * 70);
    std::strcpy(out, "");
    EXPECT_EQ(Ether_SimpleCmd(slot, request, out, 1), 0);
    EXPECT_EQ(std::string(out).substr(0, 20), "B1B2B3B4B4B3B2B1003B");

    modules_.ClearLog();
    // 2302 bytes of data are refused unsent. Since the log's first entry is the empty datagram
    // from "A", nothing was sent before it.
    EXPECT_EQ(Ether_SimpleSendData(slot, std::string(2 * 2302, 'A').c_str()), 1);
    EXPECT_EQ(Ether_SimpleSendData(slot, "A"), 0);  // a lone digit is ignored: an empty datagram
    EXPECT_EQ(Ether_SimpleSendData(-1, "00"), 1);
    EXPECT_EQ(Ether_SimpleRecvData(-1, out), 1);
    EXPECT_EQ(Ether_SimpleCmd(slot, "zz", out, 1), 1);
    ASSERT_TRUE(modules_.WaitForLog(1, 2000));
    EXPECT_EQ(modules_.Log()[0].bytes.size(), 0u);
}

TEST_F(ExportsTest, SetTimeoutTakesAnyValue) {
    const int32_t slot = Connect(modules_.Address(a_));
    char out[4603];
    // Any timeout is taken, -1 included. With it, a receive gives 100 at once, and Reset_Mcu gives
    // 101 because it stops waiting before the module answers.
    EXPECT_EQ(Ether_SetTimeout(-1), 0);
    EXPECT_EQ(Ether_SimpleRecvData(slot, out), 100);
    EXPECT_EQ(Ether_Reset_Mcu(slot, kIdA, "", kPasswordA), 101);  // the module's answer comes too late
    EXPECT_EQ(Ether_SetTimeout(0), 0);
    EXPECT_EQ(Ether_SetTimeout(2147483647), 0);
}

TEST_F(ExportsTest, ConnectPortParsesThePortSpec) {
    int32_t slot = 7;
    for (const char* bad :
         {"UDP127001,3000,3001", "TCP127.0.0.1,3000,3001", "UD.", "", "UDP,3000,3001.", "UDPhost.example,1,2"}) {
        slot = 7;
        EXPECT_EQ(Ether_ConnectPort(bad, &slot), 1) << bad;
        EXPECT_EQ(slot, -1) << bad;
    }
    EXPECT_EQ(Ether_ConnectPort(nullptr, &slot), 1);

    // Lower-case prefix; the module port first, then the host port.
    const uint16_t host = FreeUdpPort();
    const std::string spec =
        "udp" + modules_.Address(a_) + "," + std::to_string(modules_.Port()) + "," + std::to_string(host);
    ASSERT_EQ(Ether_ConnectPort(spec.c_str(), &slot), 0);
    opened_.push_back(slot);
    ASSERT_EQ(Ether_SimpleSendData(slot, "01"), 0);
    ASSERT_TRUE(modules_.WaitForLog(1, 2000));
    // The datagram leaves from the host port and goes to module A's address, so the module port is
    // the first number and the host port the second.
    EXPECT_EQ(modules_.Log()[0].from_port, host);
    EXPECT_EQ(modules_.Log()[0].to, modules_.Address(a_));

    // The same host port again: the open fails and gives no slot.
    int32_t second = 7;
    // The host port is still bound by the first slot, so the second open is refused.
    EXPECT_EQ(Ether_ConnectPort(spec.c_str(), &second), 1);
    EXPECT_EQ(second, -1);
}

TEST_F(ExportsTest, ConnectPortDefaultsAndWrapsPorts) {
    // One port after the address is the host port; the module port is then 60001. Port texts
    // are taken modulo 65536.
    const uint16_t host = FreeUdpPort();
    int32_t slot = -1;
    // host + 65536 wraps back to host.
    const std::string one_port = "UDP127.0.0.1," + std::to_string(host + 65536);
    ASSERT_EQ(Ether_ConnectPort(one_port.c_str(), &slot), 0);
    opened_.push_back(slot);

    const int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(60001);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If another program holds 60001, the test is skipped rather than failed.
    if (bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(peer);
        GTEST_SKIP() << "port 60001 on loopback is in use";
    }
    ASSERT_EQ(Ether_SimpleSendData(slot, "5A"), 0);
    uint8_t byte = 0;
    sockaddr_in from{};
    socklen_t n = sizeof from;
    // A two-second receive timeout keeps recvfrom from blocking for good if nothing arrives.
    timeval wait{2, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    EXPECT_EQ(recvfrom(peer, &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &n), 1);
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(ntohs(from.sin_port), host);
    close(peer);
}

TEST_F(ExportsTest, SlotTableLimitsThroughTheExports) {
    std::vector<int32_t> slots;
    int32_t slot = -1;
    // 255 slots, numbered 0 to 254, can be open; the next open fails and writes -1.
    for (int i = 0; i < 255; ++i) {
        ASSERT_EQ(Ether_ConnectPort("UDP127.0.0.1,9,0", &slot), 0) << i;
        EXPECT_EQ(slot, i);
        opened_.push_back(slot);
    }
    EXPECT_EQ(Ether_ConnectPort("UDP127.0.0.1,9,0", &slot), 1);
    EXPECT_EQ(slot, -1);
    // A second close of 254 fails because it is no longer open. 255, 256 and -1 are out of range,
    // and a send on the closed 254 fails too.
    EXPECT_EQ(Ether_DisConnectPort(254), 0);
    EXPECT_EQ(Ether_DisConnectPort(254), 1);
    EXPECT_EQ(Ether_DisConnectPort(255), 1);
    EXPECT_EQ(Ether_DisConnectPort(256), 1);
    EXPECT_EQ(Ether_DisConnectPort(-1), 1);
    EXPECT_EQ(Ether_SimpleSendData(254, "00"), 1);
}

}  // namespace
