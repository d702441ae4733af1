// The user card's e-purse at command level: a load and a purchase with the published PBOC
// vectors, the card's own MAC1/MAC2 checks, and a purchase through the PSAM.
#include "sim/cpucard/psam.h"
#include "sim/cpucard/tests/card_commands.h"
#include "sim/cpucard/user_card.h"
#include "sim/crypto/diversify.h"

#include <gtest/gtest.h>

namespace sim::cpucard::test {
namespace {

// Drives the user card's purse with raw APDUs. A load and a purchase must give fixed MACs, TACs
// and records. Wrong MACs, broken command orders, too-large amounts and missing keys must leave
// the balance and both counters as they were. The get-response reply style is checked, as is a
// purchase whose MAC1 comes from a PSAM and whose MAC2 the PSAM checks. The PurseSim fixture
// issues the keys through IssuePurse and fixes the card's random source, so the challenge and MACs
// repeat from run to run.
const Bytes kAid = H("D1560000401020300000001100000000");
const Key16 kTransport = K("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
const Key16 kMain = K("9B27E05CD318A4F67E0B952C1DA83F60");
const Key16 kMaintenance = K("2222222222222222BBBBBBBBBBBBBBBB");
const Key16 kPurseKey = K("11223344556677888877665544332211");  // the vectors' load and purchase key
const Key16 kTac = K("5555555555555555AAAAAAAAAAAAAAAA");
// Six-byte terminal number sent in each initialise and stored in each transaction record.
const Bytes kTerminal = H("001122334455");

// Issues the purse keys the way the vendor-1 issue does: main key under the transport key, the
// others under the main key.
void IssuePurse(UserCard& card, const Key16& loadKey, const Key16& purchaseKey) {
    ASSERT_EQ(Sw(SelectName(card, kAid)), 0x9000);
    ASSERT_EQ(Sw(ExternalAuthenticate(card, 0, kTransport)), 0x9000);
    // Replaces the transport key, so every later key write must be protected by kMain.
    ASSERT_EQ(Sw(WriteKey(card, H("84D43900"), KeyRecord({}, kMain), kTransport)), 0x9000);
    // The first record byte is the key type that UseOf's default scheme maps to a role: F6
    // maintenance, F4 TAC, FF credit (load) and FE purchase.
    ASSERT_EQ(Sw(WriteKey(card, H("84D40101"), KeyRecord(H("F6F0F0FF33"), kMaintenance), kMain)), 0x9000);
    ASSERT_EQ(Sw(WriteKey(card, H("84D40101"), KeyRecord(H("F4F0F00100"), kTac), kMain)), 0x9000);
    ASSERT_EQ(Sw(WriteKey(card, H("84D40101"), KeyRecord(H("FFF0F00100"), loadKey), kMain)), 0x9000);
    ASSERT_EQ(Sw(WriteKey(card, H("84D40101"), KeyRecord(H("FEF0F00100"), purchaseKey), kMain)), 0x9000);
}

// Initialise asks for four random bytes, which become 11223344; any other length is filled with
// 5A.
Bytes FixedRandom(std::size_t n) { return n == 4 ? H("11223344") : Bytes(n, 0x5A); }

// Takes the first eight bytes, so the input must have at least eight.
crypto::Block Blk(const Bytes& b) {
    crypto::Block out{};
    std::copy_n(b.begin(), 8, out.begin());
    return out;
}

class PurseSim : public ::testing::Test {
protected:
    void SetUp() override {
        IssuePurse(card, kPurseKey, kPurseKey);
        card.SetRandomSource(FixedRandom);
    }
    // Version 1, so the application also has files 0014 and 0019.
    UserCard card{kAid, kTransport, 1, H("A1B2C3D4")};
};

TEST_F(PurseSim, LoadAndPurchaseMatchPublishedVectors) {
    // Load 0x1000 fen as the vectors do (transaction type 01).
    const Bytes init = card.Transmit(Cat({H("805000010B01 00001000"), kTerminal, H("10")}));
    ASSERT_EQ(Sw(init), 0x9000);
    // Balance 0, online counter 0, key index 01 with 00, the fixed random, then MAC1.
    EXPECT_EQ(Data(init), H("00000000 0000 0100 11223344 2988AE5A"));
    // Date 20111221, time 214822 and MAC2, with Le 04 for the TAC.
    const Bytes credit = card.Transmit(H("805200000B 20111221 214822 3A845BF0 04"));
    ASSERT_EQ(Sw(credit), 0x9000);
    // TAC input: new balance, serial 0 (the counter before the load), amount, type 01, terminal,
    // date and time.
    const Bytes tacData = H("00001000 0000 00001000 01 001122334455 20111221 214822");
    EXPECT_EQ(Data(credit), B(crypto::Tac(kTac, tacData)));
    EXPECT_EQ(card.Transmit(H("805C000204")), H("00001000 9000"));
    EXPECT_EQ(card.GetPurse().onlineCounter, 1);

    // Purchase 0x1000 with terminal transaction number 00000001 (type 06).
    const Bytes initPurchase = card.Transmit(Cat({H("805001020B01 00001000"), kTerminal, H("0F")}));
    ASSERT_EQ(Sw(initPurchase), 0x9000);
    EXPECT_EQ(Data(initPurchase), H("00001000 0000 000000 0100 11223344"));
    // Terminal transaction number 00000001, date, time and MAC1. The number's last two bytes, 00
    // 01, go into the session key.
    const Bytes debit = card.Transmit(H("805401000F 00000001 20120229 135100 F15CAB75 08"));
    ASSERT_EQ(Sw(debit), 0x9000);
    const Bytes purchaseTac = H("00001000 06 001122334455 00000001 20120229 135100");
    // TAC first, then MAC2, which covers the amount only.
    EXPECT_EQ(Data(debit), Cat({B(crypto::Tac(kTac, purchaseTac)), H("56988A13")}));
    EXPECT_EQ(card.GetPurse().balance, 0u);
    EXPECT_EQ(card.GetPurse().offlineCounter, 1);

    // Both transactions are recorded, newest first.
    EXPECT_EQ(card.Transmit(H("00B201C417")), H("0000 000000 00001000 06 001122334455 20120229 135100 9000"));
    EXPECT_EQ(card.Transmit(H("00B202C417")), H("0000 000000 00001000 01 001122334455 20111221 214822 9000"));
    EXPECT_EQ(Sw(card.Transmit(H("00B203C417"))), 0x6A83);
}

TEST_F(PurseSim, WrongMacsAndBrokenSequencesLeaveThePurseUnchanged) {
    ASSERT_EQ(Sw(card.Transmit(Cat({H("805000010B01 00001000"), kTerminal, H("10")}))), 0x9000);
    ASSERT_EQ(Sw(card.Transmit(H("805200000B 20111221 214822 3A845BF0 04"))), 0x9000);
    const Purse before = card.GetPurse();

    struct Case {
        const char* what;
        Bytes init;
        Bytes second;
        std::uint16_t sw;
    };
    // clang-format off
    const Case cases[] = {
        {"wrong MAC2 on load", Cat({H("805000010B01 00000100"), kTerminal, H("10")}),
         H("805200000B 20111221 214822 00000000 04"), 0x9302},
        {"wrong MAC1 on purchase", Cat({H("805001020B01 00000100"), kTerminal, H("0F")}),
         H("805401000F 00000001 20120229 135100 F15CAB75 08"), 0x9302},
        {"credit without its initialisation", H("805C000204"), H("805200000B 20111221 214822 3A845BF0 04"), 0x6985},
        {"debit after a load initialisation", Cat({H("805000010B01 00000100"), kTerminal, H("10")}),
         H("805401000F 00000001 20120229 135100 F15CAB75 08"), 0x6985},
        {"purchase above the balance", Cat({H("805001020B01 00001001"), kTerminal, H("0F")}), H("805C000204"), 0x9000},
        {"key index without a key", Cat({H("805000010B02 00000100"), kTerminal, H("10")}), H("805C000204"), 0x9000},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first command's status is not checked here. For the last two cases it fails, and
        // that is checked after the loop.
        card.Transmit(c.init);
        EXPECT_EQ(Sw(card.Transmit(c.second)), c.sw);
        EXPECT_EQ(card.GetPurse().balance, before.balance);
        EXPECT_EQ(card.GetPurse().onlineCounter, before.onlineCounter);
        EXPECT_EQ(card.GetPurse().offlineCounter, before.offlineCounter);
    }
    // 0x1001 is one above the 0x1000 balance: insufficient funds.
    EXPECT_EQ(Sw(card.Transmit(Cat({H("805001020B01 00001001"), kTerminal, H("0F")}))), 0x9401);
    // Index 02 has no credit key: key index not supported.
    EXPECT_EQ(Sw(card.Transmit(Cat({H("805000010B02 00000100"), kTerminal, H("10")}))), 0x9403);
    // A malformed command between initialisation and credit ends the transaction (a live one
    // would judge the MAC and answer 93 02).
    ASSERT_EQ(Sw(card.Transmit(Cat({H("805000010B01 00000100"), kTerminal, H("10")}))), 0x9000);
    EXPECT_EQ(Sw(card.Transmit(H("805200"))), 0x6700);
    EXPECT_EQ(Sw(card.Transmit(H("805200000B 20111221 214822 00000000 04"))), 0x6985);
    // A reset between initialisation and credit ends the transaction.
    ASSERT_EQ(Sw(card.Transmit(Cat({H("805000010B01 00000100"), kTerminal, H("10")}))), 0x9000);
    // Reset clears the pending transaction through ResetSession, and the application has to be
    // selected again.
    card.Reset();
    ASSERT_EQ(Sw(SelectName(card, kAid)), 0x9000);
    EXPECT_EQ(Sw(card.Transmit(H("805200000B 20111221 214822 3A845BF0 04"))), 0x6985);
}

TEST_F(PurseSim, GetResponseStyleHandsDataOutAfter61xx) {
    card.SetResponseStyle(ResponseStyle::GetResponse);
    // In this style the reply is held back and 61xx gives its length: 10 for the 16 bytes.
    EXPECT_EQ(card.Transmit(Cat({H("805000010B01 00001000"), kTerminal, H("10")})), H("6110"));
    EXPECT_EQ(card.Transmit(H("00C0000010")), H("00000000 0000 0100 11223344 2988AE5A 9000"));
    EXPECT_EQ(card.Transmit(H("805200000B 20111221 214822 3A845BF0 04")), H("6104"));
    // Asking for 8 when 4 wait gives 6C04 with the exact length, and the data stays to be fetched
    // again.
    EXPECT_EQ(Sw(card.Transmit(H("00C0000008"))), 0x6C04);
    EXPECT_EQ(Sw(card.Transmit(H("00C0000004"))), 0x9000);
    // The credit took effect when the card answered 6104, before the TAC was fetched.
    EXPECT_EQ(card.GetPurse().balance, 0x1000u);
}

TEST(PurseWithPsam, PurchaseThroughThePsamAndItsMac2Check) {
    const Key16 transport = K("C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF");
    const Key16 purchaseMaster = K("8888888888888888 1234567890ABCDEF");
    const Bytes ucn = H("8600020123456789");
    UserCard card(kAid, kTransport, 1, H("A1B2C3D4"));
    // The card's purchase key is the PSAM's purchase master diversified by the card number. The
    // MAC1 the PSAM makes therefore matches the one the card checks.
    IssuePurse(card, kPurseKey, crypto::Diversify(purchaseMaster, Blk(ucn)));
    // Its status is not checked; the balance is set directly below.
    card.Transmit(Cat({H("805000020B01 00002710"), kTerminal, H("10")}));
    Psam psam(transport);
    ASSERT_EQ(Sw(ExternalAuthenticate(psam, 0, transport)), 0x9000);
    ASSERT_EQ(Sw(WriteKey(psam, H("84D40000"), KeyRecord(H("010000"), kMaintenance), transport)), 0x9000);
    // Writes the terminal number into the PSAM's file by SFI 0x16, which needs the maintenance
    // key.
    ASSERT_EQ(Sw(UpdateBinaryMac(psam, 0x96, 0x00, kTerminal, kMaintenance)), 0x9000);
    ASSERT_EQ(Sw(SelectFid(psam, 0xDF03)), 0x9000);
    // DF03 has no main key yet, so this write is protected by the transport key.
    ASSERT_EQ(Sw(WriteKey(psam, H("84D40000"), KeyRecord(H("000000"), kMain), transport)), 0x9000);
    ASSERT_EQ(Sw(WriteKey(psam, H("84D40000"), KeyRecord(H("220100"), purchaseMaster), kMain)), 0x9000);
    // Put money on the card directly, then buy twice through the PSAM.
    card.Application()->purse->balance = 1000;
    const Bytes dt = H("20130601 123045");
    auto purchase = [&](const Bytes& amount) {
        const Bytes init = card.Transmit(Cat({H("805001020B01"), amount, kTerminal, H("0F")}));
        EXPECT_EQ(Sw(init), 0x9000);
        // The card's purchase reply has the random at bytes 11 to 14 and the offline counter at 4
        // to 5. The PSAM gets them, then amount, type 06, date and time, 01 00 and the card
        // number. Lc 1C = 28 = 4+2+4+1+7+2+8.
        const Bytes samInit =
            psam.Transmit(Cat({H("807000001C"), Bytes(init.begin() + 11, init.begin() + 15),
                               Bytes(init.begin() + 4, init.begin() + 6), amount, H("06"), dt, H("01 00"), ucn}));
        EXPECT_EQ(Sw(samInit), 0x9000);
        // The PSAM answers a four-byte terminal transaction number, then MAC1. The debit takes the
        // number, date and time, then MAC1.
        const Bytes debit = card.Transmit(Cat({H("805401000F"), Bytes(samInit.begin(), samInit.begin() + 4), dt,
                                               Bytes(samInit.begin() + 4, samInit.begin() + 8), H("08")}));
        EXPECT_EQ(Sw(debit), 0x9000);
        // The debit reply is the TAC in bytes 0 to 3 and MAC2 in 4 to 7.
        return Bytes(debit.begin() + 4, debit.begin() + 8);  // MAC2
    };
    const Bytes mac2 = purchase(H("00000064"));
    // 1000 - 0x64 (100) = 900.
    EXPECT_EQ(card.GetPurse().balance, 900u);
    EXPECT_EQ(psam.Transmit(Cat({H("8072000004"), mac2})), H("9000"));

    // A wrong MAC2 is refused, and the purchase cannot be confirmed a second time.
    Bytes wrong = purchase(H("00000032"));
    // 900 - 0x32 (50) = 850.
    EXPECT_EQ(card.GetPurse().balance, 850u);
    const Bytes right = wrong;
    wrong[0] ^= 0x01;
    EXPECT_EQ(Sw(psam.Transmit(Cat({H("8072000004"), wrong}))), 0x9302);
    // After the refusal the PSAM no longer has a purchase to confirm, so even the right MAC2 gets
    // 6985.
    EXPECT_EQ(Sw(psam.Transmit(Cat({H("8072000004"), right}))), 0x6985);
    // A fresh PSAM's number is 1, and each of the two MAC1 requests advanced it by one.
    EXPECT_EQ(psam.TransactionNumber(), 3u);
}

}  // namespace
}  // namespace sim::cpucard::test
