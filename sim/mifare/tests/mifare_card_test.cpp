// The simulated Mifare Classic 1K: access bits, authentication, and what each key may read and
// write under the trailers the platform writes.
#include "sim/mifare/access_bits.h"
#include "sim/mifare/mifare_card.h"

#include <gtest/gtest.h>

namespace sim::mifare {
namespace {

using R = MifareAccess::Result;
using KT = MifareAccess::KeyType;

// Distinct key bytes, so a test can tell which key a trailer holds; kFF is the key on a blank
// card's trailers, as the transport-state test checks.
const Key kKeyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const Key kKeyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
const Key kFF = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const std::array<std::uint8_t, 4> kUid = {0xA1, 0xB2, 0xC3, 0xD4};

// Returns a block with every byte v; 0x55 and 0x66 tell written data apart from a blank block.
Block Filled(std::uint8_t v) {
    Block b;
    b.fill(v);
    return b;
}

// Each case is checked both ways: the three access bytes decode to the four conditions (three data
// blocks, then the trailer), and encoding those conditions gives back the same bytes.
TEST(AccessBits, TheConfigurationsInUseDecodeToTheirConditions) {
    struct Case {
        std::array<std::uint8_t, 3> bytes;
        std::array<std::uint8_t, 4> conditions;
    } cases[] = {
        {{0xFF, 0x07, 0x80}, {0, 0, 0, 1}},  // transport
        {{0x7F, 0x07, 0x88}, {0, 0, 0, 3}},  // wallet and detail sectors
        {{0x78, 0x77, 0x88}, {4, 4, 4, 3}},  // identification and protected sectors
        {{0x08, 0x77, 0x8F}, {6, 6, 6, 3}}, {{0xF7, 0x8F, 0x00}, {0, 0, 0, 4}},
    };
    for (const Case& c : cases) {
        auto decoded = DecodeAccessBits(c.bytes.data());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, c.conditions);
        EXPECT_EQ(EncodeAccessBits(c.conditions), c.bytes);
    }
}

// v runs through all 4096 = 8^4 sets of four 3-bit conditions; e.g. v = 456 gives conditions {0,
// 1, 7, 0}.
TEST(AccessBits, EveryConditionSetRoundTripsAndEveryBrokenCopyIsRefused) {
    for (int v = 0; v < 4096; ++v) {
        const std::array<std::uint8_t, 4> c = {std::uint8_t(v & 7), std::uint8_t(v >> 3 & 7), std::uint8_t(v >> 6 & 7),
                                               std::uint8_t(v >> 9 & 7)};
        const auto bytes = EncodeAccessBits(c);
        ASSERT_EQ(DecodeAccessBits(bytes.data()), c);
        // A flip of any one of the 24 bits must make decoding fail, for every encoded set.
        for (int bit = 0; bit < 24; ++bit) {
            auto broken = bytes;
            broken[bit / 8] ^= std::uint8_t(1u << (bit % 8));
            ASSERT_FALSE(DecodeAccessBits(broken.data())) << v << " bit " << bit;
        }
    }
}

// gtest builds a fresh fixture for each test, so each test starts from a blank card with kUid.
class MifareCardTest : public ::testing::Test {
protected:
    // Sector 1 (blocks 4 to 7) gets a trailer with the two test keys and these access bytes.
    void SetSector1(std::array<std::uint8_t, 4> accessAndGpb) {
        // Program writes without authentication and even stores a trailer that Write refuses, so
        // the tests can set up any sector.
        card_.Program(7, MakeTrailer(kKeyA, accessAndGpb, kKeyB));
        // Block 5 gets known data, so a read and a refused write can be checked against 0x55.
        card_.Program(5, Filled(0x55));
    }
    MifareClassic1K card_{kUid};
};

TEST_F(MifareCardTest, ABlankCardIsInTheTransportState) {
    EXPECT_EQ(card_.Uid(), (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
    // Byte 4 of block 0 must be the XOR of the four UID bytes.
    EXPECT_EQ(card_.BlockAt(0)[4], 0xA1 ^ 0xB2 ^ 0xC3 ^ 0xD4);
    for (int s = 0; s < kSectors; ++s) {
        EXPECT_EQ(card_.BlockAt(s * 4 + 3), MakeTrailer(kFF, {0xFF, 0x07, 0x80, 0x69}, kFF));
        // Authenticating on the first block of each sector with kFF opens it; the first data block
        // after it must then read back all zero.
        ASSERT_EQ(card_.Authenticate(std::uint8_t(s * 4), KT::A, kFF), R::Ok);
        Block out;
        EXPECT_EQ(card_.Read(std::uint8_t(s * 4 + 1), &out), R::Ok);
        EXPECT_EQ(out, Block{});
    }
    // Transmit must answer 6D 00 to this four-byte command, and the ATR must start with 0x3B.
    EXPECT_EQ(card_.Transmit({0x00, 0xA4, 0x04, 0x00}), (Bytes{0x6D, 0x00}));
    EXPECT_EQ(card_.Atr().front(), 0x3B);
}

// What each key may do under the trailers the platform writes.
TEST_F(MifareCardTest, AccessConditionsDecideWhatEachKeyMayDo) {
    // dataRead, dataWrite and trailerWrite are the expected results for reading block 5, writing
    // block 5, and writing newTrailer to block 7, after authenticating with the case's key.
    struct Case {
        const char* name;
        std::array<std::uint8_t, 4> access;
        KT key;
        R dataRead, dataWrite, trailerWrite;
    } cases[] = {
        {"transport, key A", {0xFF, 0x07, 0x80, 0x00}, KT::A, R::Ok, R::Ok, R::Ok},
        // Key B is readable in the transport state, so it opens nothing.
        {"transport, key B", {0xFF, 0x07, 0x80, 0x00}, KT::B, R::AccessDenied, R::AccessDenied, R::AccessDenied},
        {"78 77 88, key A", {0x78, 0x77, 0x88, 0x00}, KT::A, R::Ok, R::AccessDenied, R::AccessDenied},
        {"78 77 88, key B", {0x78, 0x77, 0x88, 0x00}, KT::B, R::Ok, R::Ok, R::Ok},
        {"7F 07 88, key A", {0x7F, 0x07, 0x88, 0x00}, KT::A, R::Ok, R::Ok, R::AccessDenied},
        {"7F 07 88, key B", {0x7F, 0x07, 0x88, 0x00}, KT::B, R::Ok, R::Ok, R::Ok},
        // Other configurations a card in the field may carry.
        {"value blocks 08 77 8F, key A", {0x08, 0x77, 0x8F, 0x00}, KT::A, R::Ok, R::AccessDenied, R::AccessDenied},
        {"value blocks 08 77 8F, key B", {0x08, 0x77, 0x8F, 0x00}, KT::B, R::Ok, R::Ok, R::Ok},
        {"key B only 0F 00 FF, key A",
         {0x0F, 0x00, 0xFF, 0x00},
         KT::A,
         R::AccessDenied,
         R::AccessDenied,
         R::AccessDenied},
        {"key B only 0F 00 FF, key B", {0x0F, 0x00, 0xFF, 0x00}, KT::B, R::Ok, R::Ok, R::Ok},
        {"read-only 07 8F 0F, key A", {0x07, 0x8F, 0x0F, 0x00}, KT::A, R::Ok, R::AccessDenied, R::AccessDenied},
        {"read-only 07 8F 0F, key B", {0x07, 0x8F, 0x0F, 0x00}, KT::B, R::Ok, R::AccessDenied, R::AccessDenied},
        {"frozen 00 F0 FF, key A", {0x00, 0xF0, 0xFF, 0x00}, KT::A, R::AccessDenied, R::AccessDenied, R::AccessDenied},
        {"frozen 00 F0 FF, key B", {0x00, 0xF0, 0xFF, 0x00}, KT::B, R::AccessDenied, R::AccessDenied, R::AccessDenied},
        // Access bits that may never change: the transport trailer changes them, so neither key.
        {"fixed access F7 8F 00, key A", {0xF7, 0x8F, 0x00, 0x00}, KT::A, R::Ok, R::Ok, R::AccessDenied},
        {"fixed access F7 8F 00, key B", {0xF7, 0x8F, 0x00, 0x00}, KT::B, R::Ok, R::Ok, R::AccessDenied},
    };
    // newTrailer has kFF keys and transport access bytes, so writing it changes both keys of every
    // case and also the access bytes of every case except the transport ones.
    const Block newTrailer = MakeTrailer(kFF, {0xFF, 0x07, 0x80, 0x00}, kFF);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sector 1 is set up again in each round, since an earlier case may have rewritten block 5
        // or block 7.
        SetSector1(c.access);
        const Block trailerBefore = card_.BlockAt(7);
        ASSERT_EQ(card_.Authenticate(4, c.key, c.key == KT::A ? kKeyA : kKeyB), R::Ok);
        Block out{};
        EXPECT_EQ(card_.Read(5, &out), c.dataRead);
        if (c.dataRead == R::Ok) {
            EXPECT_EQ(out, Filled(0x55));
        }
        EXPECT_EQ(card_.Write(5, Filled(0x66)), c.dataWrite);
        // A refused write must leave the block as it was, not just return an error.
        EXPECT_EQ(card_.BlockAt(5), c.dataWrite == R::Ok ? Filled(0x66) : Filled(0x55));
        EXPECT_EQ(card_.Write(7, newTrailer), c.trailerWrite);
        // Compared with trailerBefore, so a refused trailer write must leave every byte of block 7
        // unchanged.
        EXPECT_EQ(card_.BlockAt(7), c.trailerWrite == R::Ok ? newTrailer : trailerBefore);
    }
}

// A trailer write needs the key's right for every part it changes: under F7 8F 00 key B may
// change both keys but never the access bytes, and key A changes nothing.
TEST_F(MifareCardTest, ATrailerWriteNeedsTheRightForEachPartItChanges) {
    const std::array<std::uint8_t, 4> access = {0xF7, 0x8F, 0x00, 0x00};
    const Key newA = {1, 2, 3, 4, 5, 6}, newB = {7, 8, 9, 10, 11, 12};
    SetSector1(access);
    ASSERT_EQ(card_.Authenticate(4, KT::A, kKeyA), R::Ok);
    // Under key A, a write that changes key A is refused.
    EXPECT_EQ(card_.Write(7, MakeTrailer(newA, access, kKeyB)), R::AccessDenied);
    // Writing back the stored trailer unchanged passes even where no part may change.
    EXPECT_EQ(card_.Write(7, MakeTrailer(kKeyA, access, kKeyB)), R::Ok);  // changes nothing
    EXPECT_EQ(card_.BlockAt(7), MakeTrailer(kKeyA, access, kKeyB));

    ASSERT_EQ(card_.Authenticate(4, KT::B, kKeyB), R::Ok);
    // The fourth byte changes from 0x00 to 0x69 here, so the write is refused as a whole even
    // though both key changes alone would be allowed.
    EXPECT_EQ(card_.Write(7, MakeTrailer(newA, {0xF7, 0x8F, 0x00, 0x69}, newB)), R::AccessDenied);
    EXPECT_EQ(card_.BlockAt(7), MakeTrailer(kKeyA, access, kKeyB));
    // With the access bytes as stored, key B may replace both keys.
    EXPECT_EQ(card_.Write(7, MakeTrailer(newA, access, newB)), R::Ok);
    EXPECT_EQ(card_.BlockAt(7), MakeTrailer(newA, access, newB));
}

TEST_F(MifareCardTest, TrailersReadBackWithoutKeyAAndWithKeyBOnlyWhereReadable) {
    SetSector1({0xFF, 0x07, 0x80, 0x69});
    ASSERT_EQ(card_.Authenticate(7, KT::A, kKeyA), R::Ok);
    Block out;
    ASSERT_EQ(card_.Read(7, &out), R::Ok);
    // A trailer read gives key A as zeros; key B reads back as stored under the transport bytes.
    EXPECT_EQ(out, MakeTrailer(Key{}, {0xFF, 0x07, 0x80, 0x69}, kKeyB));

    SetSector1({0x78, 0x77, 0x88, 0x00});
    ASSERT_EQ(card_.Authenticate(7, KT::B, kKeyB), R::Ok);
    ASSERT_EQ(card_.Read(7, &out), R::Ok);
    // Under 78 77 88 key B reads back as zeros as well.
    EXPECT_EQ(out, MakeTrailer(Key{}, {0x78, 0x77, 0x88, 0x00}, Key{}));
}

TEST_F(MifareCardTest, AFailedAuthenticationSilencesTheCardUntilItIsActivated) {
    SetSector1({0x7F, 0x07, 0x88, 0x00});
    ASSERT_EQ(card_.Authenticate(4, KT::A, kKeyA), R::Ok);
    // kKeyA offered as key B is the wrong key.
    EXPECT_EQ(card_.Authenticate(4, KT::B, kKeyA), R::AuthFailed);
    Block out;
    // The failed attempt also drops the earlier key A authentication.
    EXPECT_EQ(card_.Read(5, &out), R::NotAuthenticated);
    // The right key does not help before the reader activates the card again.
    EXPECT_EQ(card_.Authenticate(4, KT::B, kKeyB), R::AuthFailed);
    card_.Activate();
    EXPECT_EQ(card_.Authenticate(4, KT::B, kKeyB), R::Ok);
    EXPECT_EQ(card_.Read(5, &out), R::Ok);
    // A power-up forgets the authentication.
    card_.Reset();
    // After Reset the sector must be authenticated again before any read.
    EXPECT_EQ(card_.Read(5, &out), R::NotAuthenticated);
}

TEST_F(MifareCardTest, OnlyTheAuthenticatedSectorIsReachable) {
    // Block 8 opens sector 2 (blocks 8 to 11) only, so block 12 in sector 3 and block 4 in sector
    // 1 stay closed.
    ASSERT_EQ(card_.Authenticate(8, KT::A, kFF), R::Ok);
    Block out;
    EXPECT_EQ(card_.Read(12, &out), R::NotAuthenticated);
    EXPECT_EQ(card_.Write(4, Filled(1)), R::NotAuthenticated);
    EXPECT_EQ(card_.BlockAt(4), Block{});
    // 64 is one past the last block, so Read and Authenticate both give BadBlock.
    EXPECT_EQ(card_.Read(64, &out), R::BadBlock);
    EXPECT_EQ(card_.Authenticate(64, KT::A, kFF), R::BadBlock);
}

TEST_F(MifareCardTest, TheManufacturerBlockIsNeverWritten) {
    ASSERT_EQ(card_.Authenticate(0, KT::A, kFF), R::Ok);
    const Block before = card_.BlockAt(0);
    // Refused although transport access lets key A write the sector's other data blocks.
    EXPECT_EQ(card_.Write(0, Block{}), R::AccessDenied);
    EXPECT_EQ(card_.BlockAt(0), before);
    Block out;
    EXPECT_EQ(card_.Read(0, &out), R::Ok);
    EXPECT_EQ(out, before);
    // Program refuses block 0 as well, by throwing.
    EXPECT_THROW(card_.Program(0, Filled(1)), std::invalid_argument);
}

TEST_F(MifareCardTest, MalformedAccessBitsAreNeverWrittenAndBlockAStoredSector) {
    ASSERT_EQ(card_.Authenticate(4, KT::A, kFF), R::Ok);
    const Block before = card_.BlockAt(7);
    // 0x81 in place of 0x80 makes the access bytes fail their check, so the write is refused and
    // block 7 stays unchanged.
    EXPECT_EQ(card_.Write(7, MakeTrailer(kKeyA, {0xFF, 0x07, 0x81, 0x00}, kKeyB)), R::AccessDenied);
    EXPECT_EQ(card_.BlockAt(7), before);

    // Access bytes of all zeros fail the check; once they are stored, authentication to the sector
    // fails even with the right key after Activate.
    card_.Program(7, MakeTrailer(kFF, {0x00, 0x00, 0x00, 0x00}, kFF));
    card_.Activate();
    EXPECT_EQ(card_.Authenticate(4, KT::A, kFF), R::AuthFailed);
}

}  // namespace
}  // namespace sim::mifare
