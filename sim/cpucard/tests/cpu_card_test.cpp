// The CPU card operating system through its key-card and PSAM profiles: issuing and washing a
// key card as a terminal does, DIVERSIFY, and the checks that make a wrong key, MAC or challenge
// change nothing.
#include "sim/cpucard/key_card.h"
#include "sim/cpucard/psam.h"
#include "sim/cpucard/user_card.h"
#include "sim/cpucard/tests/card_commands.h"
#include "sim/crypto/diversify.h"

#include <gtest/gtest.h>

namespace sim::cpucard::test {
namespace {

const Key16 kTransport = K("00112233445566778899AABBCCDDEEFF");
const Key16 kMfKey = K("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
const Key16 kAppKey = K("1111111111111111AAAAAAAAAAAAAAAA");
const Key16 kMaintenance = K("2222222222222222BBBBBBBBBBBBBBBB");
const Key16 kRootKey3 = K("3333333333333333CCCCCCCCCCCCCCCC");
const Key16 kWrong = K("FFFFFFFFFFFFFFFF0000000000000000");
const Bytes kDfName = H("4B45594341524441505031323334353E");  // 16 bytes

// A key card issued the way the card engine issues one: MF key, DF02 with its key file, the
// application main and maintenance keys and one key to diversify (type 0F, index 3).
void Issue(KeyCard& card) {
    ASSERT_EQ(Sw(ExternalAuthenticate(card, 0, kTransport)), 0x9000);
    ASSERT_EQ(Sw(WriteKey(card, H("84D40000"), KeyRecord(H("000000"), kMfKey), kTransport)), 0x9000);
    ASSERT_EQ(Sw(card.Transmit(Cat({H("80E0DF0218 38067E EFEFFFFFFF"), kDfName}))), 0x9000);
    ASSERT_EQ(Sw(SelectFid(card, 0xDF02)), 0x9000);
    ASSERT_EQ(Sw(card.Transmit(H("80E00000073F047E95F0FFFF"))), 0x9000);
    ASSERT_EQ(Sw(WriteKey(card, H("84D40000"), KeyRecord(H("000000"), kAppKey), kMfKey)), 0x9000);
    ASSERT_EQ(Sw(WriteKey(card, H("84D40000"), KeyRecord(H("010000"), kMaintenance), kAppKey)), 0x9000);
    ASSERT_EQ(Sw(WriteKey(card, H("84D40000"), KeyRecord(H("0F0380"), kRootKey3), kAppKey)), 0x9000);
    ASSERT_EQ(Sw(card.Transmit(H("80E00015072800B4F1F1FFFF"))), 0x9000);
}

TEST(KeyCardSim, IssuedCardDiversifiesWithTheSharedFunctionAfterOpening) {
    KeyCard card(kTransport);
    Issue(card);
    card.Reset();
    const Bytes d = H("0100000000000001");
    // Not opened yet: refused.
    ASSERT_EQ(Sw(SelectName(card, kDfName)), 0x9000);
    EXPECT_EQ(Sw(card.Transmit(Cat({H("80F6800308"), d}))), 0x6982);
    ASSERT_EQ(Sw(ExternalAuthenticate(card, 0, kAppKey)), 0x9000);
    EXPECT_EQ(card.Transmit(Cat({H("80F6800308"), d})), H("6110"));
    crypto::Block block{};
    std::copy(d.begin(), d.end(), block.begin());
    EXPECT_EQ(card.Transmit(H("00C0000010")), Cat({B(crypto::Diversify(kRootKey3, block)), H("9000")}));
    EXPECT_EQ(Sw(card.Transmit(H("00C0000010"))), 0x6985);            // nothing left to fetch
    EXPECT_EQ(Sw(card.Transmit(Cat({H("80F6800408"), d}))), 0x6A88);  // no key 4
}

TEST(KeyCardSim, InformationFileWrittenPlainAndReadBack) {
    KeyCard card(kTransport);
    Issue(card);
    ASSERT_EQ(Sw(SelectFid(card, 0x0015)), 0x9000);
    const Bytes info(156, 0x5A);
    ASSERT_EQ(Sw(card.Transmit(Cat({H("00D600009C"), info}))), 0x9000);
    EXPECT_EQ(card.Transmit(H("00B000009C")), Cat({info, H("9000")}));
    // The file holds 0xB4 bytes: asking past its end is an error, not a short answer.
    EXPECT_EQ(card.Transmit(H("00B0000AB4")), H("6CAA"));
    EXPECT_EQ(card.Transmit(H("00B000B401")), H("6B00"));
}

TEST(KeyCardSim, WrongKeyMacOrChallengeChangesNothing) {
    KeyCard card(kTransport);
    // Wrong transport key: not authenticated, so nothing can be created.
    EXPECT_EQ(Sw(ExternalAuthenticate(card, 0, kWrong)), 0x6300);
    EXPECT_EQ(Sw(card.Transmit(Cat({H("80E0DF0218 38067E EFEFFFFFFF"), kDfName}))), 0x6982);
    // A key write under a wrong protect key is refused and the transport key stays in force.
    EXPECT_EQ(Sw(WriteKey(card, H("84D40000"), KeyRecord(H("000000"), kMfKey), kWrong)), 0x6988);
    // Without a challenge just before, the write is refused; a challenge serves one command only.
    const Bytes record = KeyRecord(H("000000"), kMfKey);
    const Bytes chal = Challenge(card);
    const Bytes cmd = Cat({H("84D400001C"), crypto::TripleDesEncrypt(kTransport, record)});
    const Bytes full = Cat({cmd, B(crypto::SecureMessagingMac(kTransport, chal, cmd))});
    EXPECT_EQ(Sw(card.Transmit(H("00B0000001"))), 0x6986);  // any command ends the challenge
    EXPECT_EQ(Sw(card.Transmit(full)), 0x6985);
    // A record whose fill is not 80 00 .. is refused even with a good MAC.
    Bytes bad = record;
    bad[20] = 0x81;
    EXPECT_EQ(Sw(WriteKey(card, H("84D40000"), bad, kTransport)), 0x6A80);
    EXPECT_EQ(Sw(ExternalAuthenticate(card, 0, kTransport)), 0x9000);
    EXPECT_EQ(Sw(ExternalAuthenticate(card, 0, kMfKey)), 0x6300);
    // A cryptogram that does not come from the last challenge is refused.
    Challenge(card);
    EXPECT_EQ(Sw(card.Transmit(H("0082000008 0000000000000000"))), 0x6300);
}

TEST(KeyCardSim, WashEmptiesTheCardAndRestoresTheTransportKey) {
    KeyCard card(kTransport);
    Issue(card);
    card.Reset();
    ASSERT_EQ(Sw(ExternalAuthenticate(card, 0, kMfKey)), 0x9000);
    ASSERT_EQ(Sw(card.Transmit(H("800E000000"))), 0x9000);
    ASSERT_EQ(Sw(card.Transmit(H("80E00000073F008095F0FFFF"))), 0x9000);
    ASSERT_EQ(Sw(card.Transmit(Cat({H("80D4010015F9F0AA0A33"), B(kTransport)}))), 0x9000);
    card.Reset();
    EXPECT_EQ(Sw(SelectName(card, kDfName)), 0x6A82);
    EXPECT_EQ(Sw(ExternalAuthenticate(card, 0, kTransport)), 0x9000);
    // The key file is not empty any more: a plain write now needs the authentication just done,
    // and after a reset it is refused.
    card.Reset();
    EXPECT_EQ(Sw(card.Transmit(Cat({H("80D4010015F9F0AA0A33"), B(kWrong)}))), 0x6982);
    EXPECT_EQ(Sw(ExternalAuthenticate(card, 0, kTransport)), 0x9000);
}

TEST(PsamSim, SecuredUpdateBinaryUnderTheMaintenanceKeyOnly) {
    Psam psam(kTransport);
    ASSERT_EQ(Sw(ExternalAuthenticate(psam, 0, kTransport)), 0x9000);
    ASSERT_EQ(Sw(WriteKey(psam, H("84D40000"), KeyRecord(H("000000"), kMfKey), kTransport)), 0x9000);
    ASSERT_EQ(Sw(WriteKey(psam, H("84D40000"), KeyRecord(H("010000"), kMaintenance), kMfKey)), 0x9000);
    const Bytes terminal = H("000001020304");
    // By SFI with 3 data bytes (12 bytes sent, Lc 07), then the current file with 6 bytes.
    EXPECT_EQ(Sw(UpdateBinaryMac(psam, 0x96, 0x00, H("0A0B0C"), kMaintenance)), 0x9000);
    EXPECT_EQ(psam.Transmit(H("00B0960003")), H("0A0B0C9000"));
    ASSERT_EQ(Sw(SelectFid(psam, 0x0016)), 0x9000);
    EXPECT_EQ(Sw(UpdateBinaryMac(psam, 0x00, 0x00, terminal, kMaintenance)), 0x9000);
    // Wrong key, plain write, data past the end, no challenge: refused, file unchanged.
    EXPECT_EQ(Sw(UpdateBinaryMac(psam, 0x00, 0x00, H("FFFFFFFFFFFF"), kMfKey)), 0x6988);
    EXPECT_EQ(Sw(psam.Transmit(H("00D6000006FFFFFFFFFFFF"))), 0x6982);
    EXPECT_EQ(Sw(UpdateBinaryMac(psam, 0x00, 0x02, H("FFFFFFFFFFFF"), kMaintenance)), 0x6A84);
    EXPECT_EQ(Sw(psam.Transmit(H("04D600000AFFFFFFFFFFFF00000000"))), 0x6985);
    EXPECT_EQ(psam.Transmit(H("00B0960006")), Cat({terminal, H("9000")}));
}

TEST(PsamSim, DesInitAndCryptUseTheDiversifiedKey) {
    Psam psam(kTransport);
    ASSERT_EQ(Sw(ExternalAuthenticate(psam, 0, kTransport)), 0x9000);
    ASSERT_EQ(Sw(SelectFid(psam, 0xDF03)), 0x9000);
    // DF03 has no main key yet: its keys are protected by the MF's.
    ASSERT_EQ(Sw(WriteKey(psam, H("84D40000"), KeyRecord(H("000000"), kAppKey), kTransport)), 0x9000);
    ASSERT_EQ(Sw(WriteKey(psam, H("84D40000"), KeyRecord(H("271200"), kRootKey3), kAppKey)), 0x9000);
    const Bytes ucn = H("8600020123456789");
    crypto::Block d{};
    std::copy(ucn.begin(), ucn.end(), d.begin());
    const Key16 session = crypto::Diversify(kRootKey3, d);
    EXPECT_EQ(Sw(psam.Transmit(H("80FA000008 0102030405060708"))), 0x6985);  // no DES INIT yet
    ASSERT_EQ(Sw(psam.Transmit(Cat({H("801A271208"), ucn}))), 0x9000);
    EXPECT_EQ(psam.Transmit(H("80FA000008 0102030405060708")),
              Cat({crypto::TripleDesEncrypt(session, H("0102030405060708")), H("9000")}));
    const Bytes iv = H("1122334455667788");
    const Bytes body = H("04D6991C0C0001020304050607088000");
    crypto::Block ivBlock{};
    std::copy(iv.begin(), iv.end(), ivBlock.begin());
    EXPECT_EQ(psam.Transmit(Cat({H("80FA050018"), iv, body})),
              Cat({B(crypto::RetailMac(session, body, ivBlock)), H("9000")}));
    EXPECT_EQ(Sw(psam.Transmit(Cat({H("801A270108"), ucn}))), 0x6A88);  // no such key
}

TEST(UserCardSim, ExtraFilesOfOlderAndNewerCards) {
    const Bytes aid = H("D1560000401020300000001100000000");
    // A newer card reads 0014 and 0019 whole; an older one has neither.
    UserCard newer(aid, kTransport, 1, H("01020304"));
    ASSERT_EQ(Sw(SelectName(newer, aid)), 0x9000);
    EXPECT_EQ(Sw(newer.Transmit(H("00B09400FF"))), 0x9000);
    EXPECT_EQ(Sw(newer.Transmit(H("00B09900FF"))), 0x9000);
    UserCard older(aid, kTransport, 0, H("01020304"));
    ASSERT_EQ(Sw(SelectName(older, aid)), 0x9000);
    EXPECT_EQ(Sw(older.Transmit(H("00B09400FF"))), 0x6A82);
    EXPECT_EQ(Sw(older.Transmit(H("00B09900FF"))), 0x6A82);
    // A faulty card (version 2) has only 0014.
    UserCard faulty(aid, kTransport, 2, H("01020304"));
    ASSERT_EQ(Sw(SelectName(faulty, aid)), 0x9000);
    EXPECT_EQ(Sw(faulty.Transmit(H("00B09400FF"))), 0x9000);
    EXPECT_EQ(Sw(faulty.Transmit(H("00B09900FF"))), 0x6A82);

    // The vendor frame creates 0019 with 20 bytes, written under maintenance key 1 only; asking
    // for 255 bytes of it is refused, so the card still reads as an older card.
    EXPECT_EQ(Sw(older.Transmit(H("80E0001907A80014F0F0FFFF"))), 0x6982);  // not authenticated
    ASSERT_EQ(Sw(ExternalAuthenticate(older, 0, kTransport)), 0x9000);
    ASSERT_EQ(Sw(WriteKey(older, H("84D43900"), KeyRecord({}, kAppKey), kTransport)), 0x9000);
    ASSERT_EQ(Sw(WriteKey(older, H("84D43600"), KeyRecord({}, kMaintenance), kAppKey)), 0x9000);
    ASSERT_EQ(Sw(older.Transmit(H("80E0001907A80014F0F0FFFF"))), 0x9000);
    EXPECT_EQ(Sw(older.Transmit(H("80E0001907A80014F0F0FFFF"))), 0x6A89);
    EXPECT_EQ(older.Transmit(H("00B09900FF")), H("6C14"));
    EXPECT_EQ(Sw(UpdateBinaryMac(older, 0x99, 0x00, Bytes(20, 0x00), kAppKey)), 0x6988);
    EXPECT_EQ(Sw(UpdateBinaryMac(older, 0x99, 0x00, Bytes(20, 0x00), kMaintenance)), 0x9000);
    EXPECT_EQ(Sw(UpdateBinaryMac(older, 0x99, 0x00, Bytes(21, 0x00), kMaintenance)), 0x6A84);
    // The other vendors' frames: 64 bytes with SFI and identifier in the data.
    ASSERT_EQ(Sw(older.Transmit(H("80E082000A01004019001905F0F021"))), 0x6A89);  // 0019 is there
    ASSERT_EQ(Sw(older.Transmit(H("80E082000A01004014001405F0F021"))), 0x9000);
    EXPECT_EQ(older.Transmit(H("00B09400FF")), H("6C40"));
    ASSERT_EQ(Sw(older.Transmit(H("80E002000A0017200F0F0040010000"))), 0x9000);
    EXPECT_EQ(older.Transmit(H("00B09700FF")), H("6C40"));
}

}  // namespace
}  // namespace sim::cpucard::test
