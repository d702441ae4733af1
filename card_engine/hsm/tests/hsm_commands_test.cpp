// Request payloads and diversifiers of the HSM commands, and a key-write reply as a card would
// receive it.
#include "card_engine/hsm/hsm_commands.h"

#include <cstring>

#include "card_engine/hsm/tests/hsm_test_support.h"
#include "card_engine/util/convert.h"
#include "sim/crypto/diversify.h"

namespace hsmtest {
namespace {

// The diversifiers are hex text, so comparing them as strings gives readable failures.
std::string Text(const std::uint8_t* bytes, size_t n) { return std::string(reinterpret_cast<const char*>(bytes), n); }

// The id's four bytes appear least significant first, then most significant first. For example,
// 0x0A0B0C0D gives 0d0c0b0a followed by 0a0b0c0d.
TEST(HsmDiversifier, IdBytesFromLeastThenFromMostSignificant) {
    struct Case {
        std::uint32_t id;
        const char* text;
    };
    // clang-format off
    const Case cases[] = {
        {0, "0000000000000000"},
        {0xFF, "ff000000000000ff"},
        {1, "0100000000000001"},
        {0x0A0B0C0D, "0d0c0b0a0a0b0c0d"},
        {0xFFFFFFFF, "ffffffffffffffff"},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::uint8_t out[17] = {};
        // A sentinel just past the 16 bytes catches any write beyond the diversifier.
        out[16] = 0x5A;
        EXPECT_EQ(FormatDiversifier(out, c.id), 16);
        EXPECT_EQ(Text(out, 16), c.text);
        EXPECT_EQ(out[16], 0x5A) << "wrote past the 16 bytes";
    }
}

TEST(HsmDiversifier, TwentyFourBytesEndInTheUserCardNumber) {
    std::uint8_t out[24];
    // The first 16 bytes match FormatDiversifier and the last 8 are the user card number, so each
    // DIVERSIFY block takes 8 bytes.
    EXPECT_EQ(BuildDiversifier24(out, 0x0A0B0C0D, 12345678), 0);
    EXPECT_EQ(Text(out, 16), "0d0c0b0a0a0b0c0d");
    std::uint8_t number[8];
    MakeUserCardNumber(12345678, number);
    EXPECT_EQ(0, std::memcmp(out + 16, number, 8));
}

TEST(HsmRequests, LengthsAndFieldsOfTheFourCommands) {
    std::uint8_t d[24];
    for (int i = 0; i < 24; ++i) d[i] = static_cast<std::uint8_t>(0xD0 + i);
    const std::uint8_t challenge[4] = {0xC1, 0xC2, 0xC3, 0xC4};
    const std::uint8_t head[5] = {0x84, 0xD4, 0x00, 0x00, 0x1C};
    const std::uint8_t record[3] = {0x22, 0x01, 0x00};
    std::uint8_t r[256];

    // 39 = 13 header bytes + 16 diversifier bytes + 10. The key index is big-endian at bytes 10–11
    // (0x0102 → 01 02) and the block count is at byte 12. The 4-byte challenge follows 00 08 and
    // is zero-padded to 8.
    ASSERT_EQ(HsmBuildCryptogramRequest(r, 0x0102, 2, d, challenge), 39);
    EXPECT_EQ(Bytes(r, r + 13), (Bytes{0xB0, 0x91, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 2}));
    EXPECT_EQ(0, std::memcmp(r + 13, d, 16));
    EXPECT_EQ(Bytes(r + 29, r + 39), (Bytes{0x00, 0x08, 0xC1, 0xC2, 0xC3, 0xC4, 0, 0, 0, 0}));

    // Each diversifier block adds 8 bytes: 31 + 8·np + 8·nk + 5 head + 3 record + 8 zeros. So np
    // 0, nk 2 gives 63, and np 2, nk 2 gives 79.
    EXPECT_EQ(HsmBuildKeyLoadRequest(r, 0x34, 13, 0, 2, challenge, d, head, record, 3), 63);
    ASSERT_EQ(HsmBuildKeyLoadRequest(r, 6, 8, 2, 2, challenge, d, head, record, 3), 79);
    // Byte 11 holds the protecting index 6 and byte 13 the loaded slot 8. Bytes 18 and 19 hold the
    // two block counts, and the challenge sits at bytes 23–26.
    EXPECT_EQ(Bytes(r, r + 31), (Bytes{0xB0, 0x9B, 0, 0, 0, 0, 0, 0,    0,    0,    0,    6, 0, 8, 1, 1,
                                       1,    0,    2, 2, 5, 3, 0, 0xC1, 0xC2, 0xC3, 0xC4, 0, 0, 0, 0}));
    EXPECT_EQ(0, std::memcmp(r + 31, d, 16));
    EXPECT_EQ(0, std::memcmp(r + 47, d, 16)) << "the loaded key's blocks start again from the first";
    EXPECT_EQ(0, std::memcmp(r + 63, head, 5));
    EXPECT_EQ(0, std::memcmp(r + 68, record, 3));
    // The request ends in 8 zero bytes after the record.
    EXPECT_EQ(Bytes(r + 71, r + 79), Bytes(8, 0));

    const std::uint8_t apdu[19] = {0x04, 0xD6, 0x95, 0x00, 0x12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    // 59 = 40 + 19 APDU bytes. The key index 0x21 and its block count sit at bytes 12–13. The APDU
    // length goes big-endian just before the APDU at byte 40.
    ASSERT_EQ(HsmBuildUpdateMacRequest(r, 0x21, 2, d, challenge, apdu, 19), 59);
    EXPECT_EQ(Bytes(r + 10, r + 14), (Bytes{0x00, 0x00, 0x21, 2}));
    EXPECT_EQ(Bytes(r + 30, r + 40), (Bytes{0xC1, 0xC2, 0xC3, 0xC4, 0, 0, 0, 0, 0x00, 19}));
    EXPECT_EQ(0, std::memcmp(r + 40, apdu, 19));

    // 37 = 13 + 24: index 35 at byte 11 and 3 blocks at byte 12, so the whole 24-byte diversifier
    // is sent.
    ASSERT_EQ(HsmBuildDeriveKeyRequest(r, 35, d), 37);
    EXPECT_EQ(Bytes(r, r + 13), (Bytes{0xB0, 0x61, 0, 0, 0, 0, 0, 0, 0, 0, 0, 35, 3}));
    EXPECT_EQ(0, std::memcmp(r + 13, d, 24));
}

// The key record of a key write comes back enciphered under the protecting key with a MAC that
// a card checks against its challenge.
TEST_F(HsmClientTest, KeyWriteReplyCarriesTheRecordUnderTheProtectingKey) {
    CreateClient();
    WaitConnected();
    std::uint8_t d[16];
    FormatDiversifier(d, 0x01020304);
    const std::uint8_t challenge[4] = {0x11, 0x22, 0x33, 0x44};
    const std::uint8_t head[5] = {0x84, 0xD4, 0x00, 0x00, 0x1C};
    const std::uint8_t record[3] = {0x00, 0x00, 0x00};
    std::uint8_t buffer[128];
    // Slot 4 under two blocks, protected by the HSM's own undiversified slot 0.
    int length = HsmBuildKeyLoadRequest(buffer, 0, 4, 0, 2, challenge, d, head, record, 3);
    int replyLength = 0;
    // minReply 15 covers the 11 leading bytes and the 4-byte MAC, before any record.
    ASSERT_EQ(HsmExchangeReply(length, buffer, sizeof buffer, "step", 15, &replyLength), 0);
    ASSERT_EQ(buffer[10], 24);
    // 39 = 11 + 24-byte enciphered record + 4-byte MAC.
    ASSERT_EQ(replyLength, 15 + 24);

    const auto keys = sim::hsm::DefaultKeyStore();
    const auto protecting = keys.undiversified.at(0);
    // Slot 4 has two blocks, so its root key is diversified by all 16 bytes of d.
    const auto loaded = sim::crypto::DiversifyChain(keys.root[4], {d, 16});
    Bytes plain = sim::crypto::TripleDesDecrypt(protecting, {buffer + 11, 24});
    // The plaintext is 0x13 (19: the 3 record bytes plus the 16 key bytes), then the record and
    // key, padded with 80 00 00 00 to 24.
    Bytes expected = {0x13, 0x00, 0x00, 0x00};
    expected.insert(expected.end(), loaded.begin(), loaded.end());
    expected.insert(expected.end(), {0x80, 0x00, 0x00, 0x00});
    EXPECT_EQ(plain, expected);

    Bytes command(head, head + 5);
    command.insert(command.end(), buffer + 11, buffer + 35);
    // The MAC covers the head and the 24 enciphered bytes, chained from the challenge under the
    // protecting key. Only its first 4 bytes are sent.
    auto mac = sim::crypto::SecureMessagingMac(protecting, {challenge, 4}, command);
    EXPECT_EQ(0, std::memcmp(buffer + 35, mac.data(), 4));
}

}  // namespace
}  // namespace hsmtest
