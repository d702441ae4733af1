// The platform frame: layout, MAC (cross-checked with OpenSSL), the two builders' sequence rules,
// the checks of a received frame, joining and splitting by the length field, IP2HexStr, and what
// a platform reply must carry to count.
#include "doorbench/crypto/convert_error.h"
#include "doorbench/link/platform_protocol.h"
#include "doorbench/link/reply_wait.h"
#include "doorbench/link/tel_frame.h"
#include "sim/crypto/des.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace doorbench {
namespace {

// The hex key that builds and checks most frames here; its 32 digits give the 16 bytes OracleMac
// copies into a Key16.
constexpr char kKey[] = "9C4E7A15D2B86F03E1A9574C2D8B6E19";
// Value-initialized, so all 11 bytes are zero; in the heartbeat frame these are the 22 zero digits
// between the command and the MAC.
const DeviceNumber kZero{};
// Eleven different bytes, so a device field that is shifted, swapped or cut short cannot compare
// equal.
const DeviceNumber kDevice{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};

// The MAC by OpenSSL: retail MAC, padding method 2, first 4 bytes.
std::string OracleMac(const Bytes& covered, const std::string& key) {
    // The key's hex becomes bytes; a key shorter than 16 bytes would leave the rest of key16 zero,
    // but every key passed here has 32 digits.
    const Bytes k = HexToBytes(key);
    sim::crypto::Key16 key16{};
    std::copy(k.begin(), k.end(), key16.begin());
    // The frame's MAC is the first 4 bytes of this 8-byte result, which is why only 4 are turned
    // into hex.
    const auto mac = sim::crypto::RetailMac(key16, sim::crypto::PadIso(covered));
    return BytesToHex(mac.data(), 4);
}

// Layout traced: 01, length 000017 (23), sequence 0001, command 0006, 11 device bytes, no data, 4
// MAC bytes; that is 1+3+2+2+11+4 = 23 bytes.
TEST(TelFrame, HeartbeatWithoutDataIs23BytesWithTheKnownMac) {
    const BuiltTelFrame f = BuildTelFrame(0x0006, "", 1, kZero, kKey);
    EXPECT_EQ(f.text, "0100001700010006" + std::string(22, '0') + "FAEE7095");
    EXPECT_EQ(f.bytes.size(), 23u);
    EXPECT_EQ(f.text, BytesToHex(f.bytes));
}

TEST(TelFrame, LayoutAndMacAgreeWithOpenSsl) {
    struct Case {
        std::uint16_t command;
        std::string data;
        std::uint16_t sequence;
        std::string key;
        std::size_t data_bytes;
    } cases[] = {
        {0x0405, "ABC", 0xFFFF, kKey, 1},  // a last odd digit is ignored
        {0x4407, "0205000a", 0x0042, "00112233445566778899AABBCCDDEEFF", 4},
        {0x0001, std::string(2 * 476, '5'), 7, kKey, 476},
    };
    // The third case is the largest data that still builds (476 bytes, frame 499); one more byte
    // throws, as the next test shows.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const BuiltTelFrame f = BuildTelFrame(c.command, c.data, c.sequence, kDevice, c.key);
        ASSERT_EQ(f.bytes.size(), c.data_bytes + 23) << i;
        // The length is big-endian in bytes 1 to 3 and counts the whole frame, MAC included; for
        // 476 data bytes it reads 0x0001F3 = 499.
        const std::size_t length = (std::size_t{f.bytes[1]} << 16) | (f.bytes[2] << 8) | f.bytes[3];
        EXPECT_EQ(f.bytes[0], 0x01);
        EXPECT_EQ(length, f.bytes.size());
        const TelFrameView v = ReadTelFrame(f.bytes);
        EXPECT_EQ(v.sequence, c.sequence);
        EXPECT_EQ(v.command, c.command);
        EXPECT_EQ(v.device, kDevice);
        EXPECT_EQ(v.data.size(), c.data_bytes);
        // The MAC covers every byte before itself: the header, the device and the data.
        const Bytes covered(f.bytes.begin(), f.bytes.end() - 4);
        EXPECT_EQ(f.text.substr(f.text.size() - 8), OracleMac(covered, c.key)) << i;
        EXPECT_EQ(CheckTelFrame(f.bytes, c.key), TelCheck::Ok);
    }
    // "ABC" keeps one data byte, so the length is 23 + 1 = 24 = 0x18.
    EXPECT_EQ(BuildTelFrame(0x0405, "ABC", 1, kZero, kKey).text.substr(0, 8), "01000018");
}

TEST(TelFrame, TooMuchDataOrABadKeyOrCommandBuildsNothing) {
    // 477 data bytes is one over the limit; a 2-byte key is too short to use; bad hex digits in
    // the key or data raise ConvertError instead.
    EXPECT_THROW(BuildTelFrame(1, std::string(2 * 477, '0'), 1, kZero, kKey), std::invalid_argument);
    EXPECT_THROW(BuildTelFrame(1, "", 1, kZero, "0011"), std::invalid_argument);
    EXPECT_THROW(BuildTelFrame(1, "", 1, kZero, "XY"), ConvertError);
    EXPECT_THROW(BuildTelFrame(1, "20 15", 1, kZero, kKey), ConvertError);  // a blank is no digit
    EXPECT_EQ(TelCommandCode("8405"), 0x8405);
    EXPECT_EQ(TelCommandCode("a1"), 0x00A1);
    // At most 8 digits are read, and only the low 16 bits are kept; a ninth digit throws.
    EXPECT_EQ(TelCommandCode("12345678"), 0x5678);  // the low 16 bits
    for (const char* bad : {"", "12G4", "123456789", " 0006"}) EXPECT_THROW(TelCommandCode(bad), ConvertError) << bad;
}

TEST(PlatformFields, ARequestKeepsTheSequenceAndAReplyAddsOne) {
    PlatformFields f;
    // Building a request uses the current sequence and leaves it as it is, so two builds in a row
    // give the same frame.
    const BuiltTelFrame a = BuildRequestFrame(f, "0006", "");
    const BuiltTelFrame b = BuildRequestFrame(f, "0006", "");
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(f.g_GdCommFlow, 1);
    EXPECT_EQ(f.g_GdCommSndCmd, 6);

    f.g_GdCommFlow = 0x0041;
    const std::string reply = CreateAckStr(f, "8006", "A1");
    // Digits 8 to 11 of the text are the sequence, after the start byte and the 3-byte length;
    // 0x0041 + 1 gives 0042.
    EXPECT_EQ(reply.substr(8, 4), "0042");
    EXPECT_EQ(f.g_GdCommFlow, 0x42);
    // 23 bytes of frame plus the one data byte A1.
    EXPECT_EQ(f.g_SverSndLen, 24);
    EXPECT_EQ(f.g_SverSndStr, reply);
    EXPECT_EQ(BytesToHex(f.g_SverSndbuf.data(), 24), reply);

    f.g_GdCommFlow = 0xFFFF;
    // Only 16 bits go into the frame, so 0xFFFF + 1 is sent as 0000, while the stored count goes
    // on to 65536.
    EXPECT_EQ(CreateAckStr(f, "8006", "").substr(8, 4), "0000");
    EXPECT_EQ(f.g_GdCommFlow, 65536);

    // A reply that cannot be built changes nothing.
    EXPECT_THROW(CreateAckStr(f, "8001", "ZZ"), ConvertError);
    EXPECT_EQ(f.g_GdCommFlow, 65536);
    // The length is still 23 from the empty reply before, so the failed build wrote nothing.
    EXPECT_EQ(f.g_SverSndLen, 23);
}

TEST(PlatformFields, AReceivedFrameSetsSequenceCommandAndDeviceAndAnswersTheQueue) {
    PlatformFields f;
    const BuiltTelFrame request = BuildTelFrame(0x8006, "", 0x0010, kDevice, kKey);
    // The received sequence 0x0010 becomes the current one, so the next reply carries 0011; the
    // command is also given without its high bit, 0x8006 giving 0x0006.
    const ReceivedRequest r = TakeReceivedFrame(f, request.bytes);
    EXPECT_EQ(r.command, 0x0006);
    EXPECT_EQ(r.command_word, 0x8006);
    EXPECT_FALSE(r.queue_acknowledged);
    EXPECT_EQ(f.g_GdCommFlow, 0x10);
    EXPECT_EQ(f.g_GdCommSnr, kDevice);
    EXPECT_EQ(f.g_SverRecvLen, 23);
    EXPECT_EQ(f.g_SverRecvStr, request.text);
    EXPECT_EQ(CreateAckStr(f, "8006", "").substr(8, 4), "0011");

    // With no queued command (g_GdZhudongCmd 0), an 8000 answers the queue; with 0405 queued only
    // 8405 does, and that clears it.
    EXPECT_TRUE(TakeReceivedFrame(f, BuildTelFrame(0x8000, "", 1, kDevice, kKey).bytes).queue_acknowledged);
    f.g_GdZhudongCmd = 0x0405;
    EXPECT_FALSE(TakeReceivedFrame(f, BuildTelFrame(0x8000, "", 1, kDevice, kKey).bytes).queue_acknowledged);
    EXPECT_TRUE(TakeReceivedFrame(f, BuildTelFrame(0x8405, "", 1, kDevice, kKey).bytes).queue_acknowledged);
    EXPECT_EQ(f.g_GdZhudongCmd, 0);
}

TEST(TelFrame, ChecksOfAReceivedFrame) {
    const Bytes good = BuildTelFrame(0x0006, "", 1, kDevice, kKey).bytes;
    // Each call copies the good frame and changes one byte, so every check below sees a single
    // fault.
    auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    EXPECT_EQ(CheckTelFrame(good, kKey), TelCheck::Ok);
    EXPECT_EQ(CheckTelFrame(with(0, 0x02), kKey), TelCheck::BadStart);
    EXPECT_EQ(CheckTelFrame({}, kKey), TelCheck::BadStart);
    // Byte 3 is the low byte of the length; 0x18 claims 24 bytes for a 23-byte frame.
    EXPECT_EQ(CheckTelFrame(with(3, 0x18), kKey), TelCheck::BadLength);
    EXPECT_EQ(CheckTelFrame(Bytes(good.begin(), good.begin() + 5), kKey), TelCheck::BadLength);
    EXPECT_EQ(CheckTelFrame(with(22, good[22] ^ 1), kKey), TelCheck::BadMac);
    // Offset 10 lies in the device field (bytes 8 to 18), which the MAC covers, so the length
    // still holds and the MAC fails.
    EXPECT_EQ(CheckTelFrame(with(10, 0xEE), kKey), TelCheck::BadMac);
    EXPECT_EQ(CheckTelFrame(good, "00112233445566778899AABBCCDDEEFF"), TelCheck::BadMac);
}

TEST(TelFrameReader, JoinsPiecesAndSplitsFramesByTheLengthField) {
    const Bytes a = BuildTelFrame(0x0006, "", 1, kDevice, kKey).bytes;
    const Bytes b = BuildTelFrame(0x0001, "0102", 2, kDevice, kKey).bytes;
    TelFrameReader reader;
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    reader.Add(both);
    EXPECT_EQ(reader.Take().bytes, a);
    EXPECT_EQ(reader.Take().bytes, b);
    EXPECT_EQ(reader.Take().kind, TelFrameReader::Piece::None);
    EXPECT_FALSE(reader.HasPartial());

    // One byte at a time: nothing until the last byte.
    for (std::size_t i = 0; i + 1 < b.size(); ++i) {
        // Each call hands over one byte; the length field decides when a frame is whole, so
        // nothing is taken before byte 23.
        reader.Add(std::span(b).subspan(i, 1));
        ASSERT_EQ(reader.Take().kind, TelFrameReader::Piece::None) << i;
    }
    EXPECT_TRUE(reader.HasPartial());
    reader.Add(std::span(b).last(1));
    EXPECT_EQ(reader.Take().bytes, b);

    // A piece that never completes is dropped by the caller.
    reader.Add(std::span(a).first(5));
    EXPECT_EQ(reader.Take().kind, TelFrameReader::Piece::None);
    // The 5 held bytes come back to the caller, and the reader is empty again.
    EXPECT_EQ(reader.DropPartial().size(), 5u);

    // Bytes that cannot begin a frame go as one bad piece.
    for (const Bytes& bad :
         {Bytes{0x41, 0x42, 0x43}, Bytes{0x01, 0x00, 0x00, 0x05, 0x00}, Bytes{0x01, 0x00, 0x01, 0xF4}}) {
        // The three bad starts: a first byte other than 01; a length of 5, below the 23-byte
        // minimum; a length of 0x0001F4 = 500, one over the largest frame of 499.
        reader.Add(bad);
        const auto piece = reader.Take();
        EXPECT_EQ(piece.kind, TelFrameReader::Piece::Garbage);
        EXPECT_EQ(piece.bytes, bad);
        EXPECT_FALSE(reader.HasPartial());
    }
}

TEST(IP2HexStr, PartsAsHexadecimal) {
    EXPECT_EQ(IP2HexStr("10.0.0.1"), "0A000001");
    EXPECT_EQ(IP2HexStr("172.16.254.3"), "AC10FE03");
    EXPECT_EQ(IP2HexStr("255.255.255.255"), "FFFFFFFF");
    // Each part is written in hex with no range check, so 256 becomes three digits and the result
    // is 9 digits long.
    EXPECT_EQ(IP2HexStr("256.1.2.3"), "100010203");
    // Fewer or more than four parts, an empty part and letters each raise ConvertError.
    for (const char* bad : {"", "1.2.3", "1..2.3", "a.b.c.d", "1.2.3.4.5"})
        EXPECT_THROW(IP2HexStr(bad), ConvertError) << bad;
}

// A request 0406 with sequence 0041 to kDevice: only the frame that answers it counts. A request
// without a device number (all zero) takes the answer of whatever device is on the link.
TEST(PlatformReplyWait, OnlyTheReplyToTheRequestCounts) {
    struct Case {
        const char* what;
        DeviceNumber asked;
        std::uint16_t command, sequence;
        DeviceNumber device;
        const char* key;
        PlatformReply::Status status;
        std::string problem;
    };
    const char* other_key = "00112233445566778899AABBCCDDEEFF";
    // clang-format off
    const Case cases[] = {
        {"the reply",                 kDevice, 0x8406, 0x0042, kDevice, kKey, PlatformReply::Accepted, ""},
        {"the request's sequence",    kDevice, 0x8406, 0x0041, kDevice, kKey, PlatformReply::None, "应答流水号错误"},
        {"another device's number",   kDevice, 0x8406, 0x0042, kZero, kKey, PlatformReply::None, "应答设备号错误"},
        {"another command",           kDevice, 0x8407, 0x0042, kDevice, kKey, PlatformReply::None, "应答命令错误"},
        {"another key",               kDevice, 0x8406, 0x0042, kDevice, other_key, PlatformReply::None, "MAC错误"},
        {"the device declines",       kDevice, 0x8000, 0x0042, kDevice, kKey, PlatformReply::Refused, "设备拒绝"},
        {"asked without a number",    kZero, 0x8406, 0x0042, kDevice, kKey, PlatformReply::Accepted, ""},
        {"without a number, old seq", kZero, 0x8406, 0x0041, kDevice, kKey, PlatformReply::None, "应答流水号错误"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionFields fields;
        ReplyWait wait(fields);
        // The expected reply is command 8406 (the request's 0406 with the high bit set) with
        // sequence 0042 (the request's 0041 plus one).
        wait.ExpectPlatform(0x8406, 0x0042, c.asked, kKey);
        const BuiltTelFrame reply = BuildTelFrame(c.command, "01", c.sequence, c.device, c.key);
        wait.Add(reply.bytes);
        // A frame is taken even when it does not answer the request; the status and problem below
        // tell whether it counts.
        ASSERT_TRUE(wait.Take().has_value());
        const PlatformReply r = wait.TakePlatformReply();
        // A reply with command 8000 is read as a refusal, not as another command.
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.problem, c.problem);
    }
}

}  // namespace
}  // namespace doorbench
