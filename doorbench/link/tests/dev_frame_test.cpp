// The maintenance frame: its bytes for each check, its limits, and which received bytes count as
// the reply to a command.
#include "doorbench/crypto/hex_text.h"
#include "doorbench/crypto/tool_cipher.h"
#include "doorbench/link/dev_frame.h"
#include "doorbench/link/serial_ports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace doorbench {
namespace {

// The key every MAC frame in these tests is built and checked with. The expected bytes below
// depend on it.
const std::string kKey = formatpwd("7D2B9E04C6A1F853");

TEST(DevFrame, BytesOfARequest) {
    const Bytes one{0x00};
    // Each case gives the whole expected frame as hexadecimal text. The last case cuts machine
    // 0x10102 to 0x0102, so its bytes equal the first case's.
    struct Case {
        const char* what;
        std::uint32_t machine;
        std::uint16_t command;
        Bytes data;
        FrameCheck check;
        const char* frame;
    };
    // clang-format off
    const Case cases[] = {
        {"one data byte, XOR", 258, 0x0101, one, FrameCheck::Xor, "A1A2A300080102010201010000A8"},
        {"one data byte, MAC", 258, 0x0101, one, FrameCheck::Mac, "A1A2A300080102010201010000EB4A36DA"},
        {"no data, XOR", 1, 0x0402, {}, FrameCheck::Xor, "A1A2A3000700010001040200A1"},
        {"machine number cut to 16 bits", 0x10102, 0x0101, one, FrameCheck::Xor, "A1A2A300080102010201010000A8"},
    };
    // clang-format on
    for (const Case& c : cases) {
        const BuiltFrame f = BuildDevFrame(c.machine, c.command, c.data, c.check, kKey);
        EXPECT_EQ(BytesToHex(f.bytes), c.frame) << c.what;
        // text_unsigned is the frame without its check: the 12-byte head (24 digits) and the data.
        EXPECT_EQ(f.text_unsigned, std::string(c.frame).substr(0, 24 + 2 * c.data.size())) << c.what;
    }
    // An empty MAC frame is 12 + 4 bytes, and an XOR one 12 + 1.
    EXPECT_EQ(BuildDevFrame(1, 0x0101, {}, FrameCheck::Mac, kKey).bytes.size(), 16u);
    EXPECT_EQ(BuildDevFrame(1, 0x0101, {}, FrameCheck::Xor, kKey).bytes.size(), 13u);
}

TEST(DevFrame, DataBeyondWhatTheTransportCarriesIsRefused) {
    // The limit depends on the check. A MAC frame may reach 499 bytes (483 data + 16) and an XOR
    // frame 1501 (1488 + 13); one more data byte throws.
    EXPECT_EQ(BuildDevFrame(1, 0x0302, Bytes(483), FrameCheck::Mac, kKey).bytes.size(), 499u);
    EXPECT_THROW(BuildDevFrame(1, 0x0302, Bytes(484), FrameCheck::Mac, kKey), std::invalid_argument);
    EXPECT_EQ(BuildDevFrame(1, 0x0302, Bytes(1488), FrameCheck::Xor, kKey).bytes.size(), 1501u);
    EXPECT_THROW(BuildDevFrame(1, 0x0302, Bytes(1489), FrameCheck::Xor, kKey), std::invalid_argument);
    // A MAC frame needs a key, so an empty one is refused.
    EXPECT_THROW(BuildDevFrame(1, 0x0101, Bytes(1), FrameCheck::Mac, ""), std::invalid_argument);
}

// A reply of the device: the frame with the given status and data, and its check.
Bytes Reply(std::uint16_t command, std::uint8_t status, const Bytes& data, FrameCheck check,
            const std::string& key = kKey) {
    // Starts from a request frame, writes the status into byte 11, then replaces the old check
    // with one over the changed bytes, so the result still passes its check.
    Bytes frame = BuildDevFrame(258, command, data, check, key).bytes;
    frame[11] = status;
    frame.resize(frame.size() - CheckSize(check));
    const Bytes body = frame;
    if (check == FrameCheck::Mac) {
        const Bytes mac = HexToBytes(MyMac(BytesToHex(body), key));
        frame.insert(frame.end(), mac.begin(), mac.end());
    } else {
        std::uint8_t x = 0;
        for (std::uint8_t b : body) x ^= b;
        frame.push_back(x);
    }
    return frame;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(DevFrame, WhatCountsAsTheReply) {
    const Bytes clock = HexToBytes("2015061009050703");
    for (FrameCheck check : {FrameCheck::Xor, FrameCheck::Mac}) {
        const Bytes good = Reply(0x0101, 0x00, clock, check);
        // Flipping the low bit of the last byte breaks the check under either method.
        Bytes bad_check = good;
        bad_check.back() ^= 0x01;
        Bytes cut_head = good;
        cut_head[4] = 0x06;  // length below the fixed part
        struct Case {
            const char* what;
            Bytes received;
            FoundReply::Kind kind;
            std::size_t offset;
        };
        // clang-format off
        const Case cases[] = {
            {"the whole reply", good, FoundReply::Accepted, 0},
            {"nothing", {}, FoundReply::None, 0},
            {"the first piece", Bytes(good.begin(), good.begin() + 10), FoundReply::None, 0},
            {"all but the last byte", Bytes(good.begin(), good.end() - 1), FoundReply::None, 0},
            {"bytes before it", Join({{0x11, 0x13, 0xA1, 0xA2}, good}), FoundReply::Accepted, 4},
            {"a reply to another command", Reply(0x010A, 0x00, clock, check), FoundReply::None, 0},
            {"a wrong check", bad_check, FoundReply::None, 0},
            {"a wrong check, then the reply", Join({bad_check, good}), FoundReply::Accepted, good.size()},
            {"a head with an impossible length", cut_head, FoundReply::None, 0},
            {"a head claiming more than follows, then the reply", Join({{0xA1, 0xA2, 0xA3, 0x05, 0x00}, good}),
             FoundReply::Accepted, 5},
            {"status 01: the device refused", Reply(0x0101, 0x01, {}, check), FoundReply::Refused, 0},
        };
        // clang-format on
        for (const Case& c : cases) {
            const FoundReply r = FindReply(c.received, 0x0101, check, kKey);
            EXPECT_EQ(r.kind, c.kind) << c.what << (check == FrameCheck::Mac ? " (MAC)" : " (XOR)");
            // The offset is where the reply starts. After a bad-check frame it is good.size(),
            // since both frames have the same length.
            if (r.kind != FoundReply::None) {
                EXPECT_EQ(r.offset, c.offset) << c.what;
            }
        }
    }
    // Over TCP the MAC must be under the key the request went with.
    const Bytes other_key = Reply(0x0101, 0x00, clock, FrameCheck::Mac, formatpwd("12345678"));
    // The same frame fails under the request's key and passes under the key it was built with.
    EXPECT_EQ(FindReply(other_key, 0x0101, FrameCheck::Mac, kKey).kind, FoundReply::None);
    EXPECT_EQ(FindReply(other_key, 0x0101, FrameCheck::Mac, formatpwd("12345678")).kind, FoundReply::Accepted);
}

TEST(SerialPorts, ComNamesBecomeDevicePaths) {
    // COM1, COM2 and COM10 are cleared so their defaults show, and COM3 is set so its override
    // shows.
    for (const char* unset : {"DOORBENCH_COM1", "DOORBENCH_COM2", "DOORBENCH_COM10"}) unsetenv(unset);
    setenv("DOORBENCH_COM3", "/tmp/door-tool", 1);
    struct Case {
        const char* name;
        const char* path;
    };
    // clang-format off
    const Case cases[] = {
        {"COM1", "/dev/ttyS0"}, {"com10", "/dev/ttyS9"},       {"COM3", "/tmp/door-tool"},
        {"COM11", "COM11"},     {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"ttyUSB1", "ttyUSB1"},
        {"com2", "/dev/ttyS1"}, {"/dev/ttyACM0", "/dev/ttyACM0"}, {"COM", "COM"},
        {"COM0", "COM0"},       {"COMX", "COMX"},                 {"COM256", "COM256"},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(SerialDevicePath(QString::fromLatin1(c.name)).toStdString(), c.path) << c.name;
    // The override is removed so later tests see the environment without it.
    unsetenv("DOORBENCH_COM3");
}

}  // namespace
}  // namespace doorbench
