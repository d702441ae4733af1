// The card command methods of CPCSC against the simulated CPU cards, whose checks run on OpenSSL:
// secured key writes, EXTERNAL AUTHENTICATE and secured UPDATE BINARY under the right and a wrong
// key, DIVERSIFY, and a load and a purchase with the published e-purse vectors. Built twice: on
// the simulated readers in-process, and (NORIX_THROUGH_PCSCD) through a real pcscd.
#include "card_engine/reader/cpcsc.h"
#include "sim/cpucard/key_card.h"
#include "sim/cpucard/psam.h"
#include "sim/cpucard/user_card.h"
#include "card_engine/commands/tests/command_test_bytes.h"
#include "sim/crypto/des.h"
#include "sim/crypto/diversify.h"
#include "sim/readers/reader_rig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using sim::Bytes;
using namespace command_test;
using sim::ReaderRig;
namespace crypto = sim::crypto;

#if NORIX_THROUGH_PCSCD
// The build switch picks the rig's mode: with NORIX_THROUGH_PCSCD set, every test below talks to
// the simulated readers through pcscd, otherwise in-process.
constexpr ReaderRig::Mode kMode = ReaderRig::Mode::Pcscd;
#else
constexpr ReaderRig::Mode kMode = ReaderRig::Mode::InProcess;
#endif

// The reader names that Insert puts cards into; both belong to the W5181 family that SetUp adds to
// the rig.
const char* const kContact = "Watchdata W5181 Contact Reader";
const char* const kContactless = "Watchdata W5181 Contactless Reader";

// Every simulated card here is built around kTransport, kMain is the key written over it, and
// kWrong is a key that no card in these tests is given.
const Bytes kTransport = H("C80E3A91F25B7D06E4A9C13B8F5D2E70");
const Bytes kMain = H("9B27E05CD318A4F67E0B952C1DA83F60");
const Bytes kWrong = H("0000000000000000FFFFFFFFFFFFFFFF");

class OnSimCards : public ::testing::Test {
protected:
    // In pcscd mode the test is skipped, before any rig is built, when WhyNoPcscd gives a
    // non-empty reason; otherwise the W5181 readers are added before the rig is started.
    void SetUp() override {
        if (kMode == ReaderRig::Mode::Pcscd) {
            if (const std::string why = ReaderRig::WhyNoPcscd(); !why.empty()) GTEST_SKIP() << why;
        }
        rig = std::make_unique<ReaderRig>(kMode);
        rig->Readers().AddFamily(sim::ReaderFamily::W5181);
        rig->Start();
    }
    std::unique_ptr<ReaderRig> rig;
};

TEST_F(OnSimCards, SecuredWritesAndAuthenticationOnlyUnderTheRightKey) {
    auto keyCard = std::make_shared<sim::cpucard::KeyCard>(K(kTransport));
    rig->Insert(kContact, keyCard);
    CPCSC pc;
    ASSERT_EQ(pc.Connect(kSlotContact), 0xFFFFFFFFu);

    // -4 is the result when the card refuses a command, and the card's status words can still be
    // read from Sw1 and Sw2.
    EXPECT_EQ(pc.ExternalAuthenticate(0, 4, In<16>(kWrong)), -4);
    EXPECT_EQ((Bytes{pc.Sw1, pc.Sw2}), H("6300"));
    EXPECT_EQ(pc.ExternalAuthenticate(0, 4, In<16>(kTransport)), 0);
    // The MF key under a wrong protect key: refused, the transport key stays.
    EXPECT_EQ(pc.WriteKey(0x00, 0x00, 0x00, In<16>(kMain), In<16>(kWrong)), -4);
    EXPECT_EQ((Bytes{pc.Sw1, pc.Sw2}), H("6988"));
    // Main failing while transport still succeeds shows that the refused write left the key file
    // unchanged.
    EXPECT_EQ(pc.ExternalAuthenticate(0, 4, In<16>(kMain)), -4);
    EXPECT_EQ(pc.ExternalAuthenticate(0, 4, In<16>(kTransport)), 0);
    // Under the transport key it is written and replaces it.
    EXPECT_EQ(pc.WriteKey(0x00, 0x00, 0x00, In<16>(kMain), In<16>(kTransport)), 0);
    // After the accepted write the transport key no longer authenticates, so the new key replaced
    // key 0 rather than being added next to it.
    EXPECT_EQ(pc.ExternalAuthenticate(0, 4, In<16>(kTransport)), -4);
    EXPECT_EQ(pc.ExternalAuthenticate(0, 4, In<16>(kMain)), 0);

    // A key card's DF: keys to diversify, fetched after 61 10.
    const Bytes name = H("4E4F5249584B4341494432303133303D");
    // The new DF gets its own key file, and its key 0 is written as kMain under kMain; that is why
    // authenticating with kMain works after the DF is selected again by its name.
    ASSERT_EQ(pc.CreateDF(0xDF01, 0x067E, In<16>(name)), 0);
    ASSERT_TRUE(pc.SelectFile(0xDF01));
    ASSERT_EQ(pc.CreateKeyFile(0x047E), 0);
    ASSERT_EQ(pc.WriteKey(0x00, 0x00, 0x00, In<16>(kMain), In<16>(kMain)), 0);
    // This stores kTransport at index 4, the index DiversifyKey reads below.
    ASSERT_EQ(pc.WriteKey(0x0F, 0x04, 0x80, In<16>(kTransport), In<16>(kMain)), 0);
    ASSERT_TRUE(pc.SelectDfName(In<16>(name)));
    ASSERT_EQ(pc.ExternalAuthenticate(0, 4, In<16>(kMain)), 0);
    Bytes key;
    const Bytes d = H("0000000100000001");
    ASSERT_EQ(pc.DiversifyKey(0x04, In<8>(d), Out<16>(key)), 0);
    crypto::Block block{};
    std::copy(d.begin(), d.end(), block.begin());
    // The card's answer must equal crypto::Diversify of the key stored at index 4, kTransport,
    // over the same eight input bytes.
    EXPECT_EQ(key, B(crypto::Diversify(K(kTransport), block)));
    // No such key: the card's status, and nothing handed out as a key.
    EXPECT_EQ(pc.DiversifyKey(0x05, In<8>(d), Out<16>(key)), -4);
    EXPECT_EQ((Bytes{pc.Sw1, pc.Sw2}), H("6A88"));
    EXPECT_EQ(key, Bytes(16, 0xCC));
}

TEST_F(OnSimCards, SecuredUpdateBinaryWritesOnlyUnderTheMaintenanceKey) {
    auto psam = std::make_shared<sim::cpucard::Psam>(K(kTransport));
    rig->Insert(kContact, psam);
    CPCSC pc;
    ASSERT_EQ(pc.Connect(kSlotContact), 0xFFFFFFFFu);
    const Bytes maintenance = H("5D17B3E90A2C86F4E1D73B9A0C2F648E");
    ASSERT_EQ(pc.ExternalAuthenticate(0, 4, In<16>(kTransport)), 0);
    // The maintenance key is written as type 01 under the transport key, so the transport key and
    // the maintenance key now differ.
    ASSERT_EQ(pc.WriteKey(0x01, 0x00, 0x00, In<16>(maintenance), In<16>(kTransport)), 0);
    const Bytes terminal = H("000001020304");
    Bytes read(6);

    EXPECT_EQ(pc.UpdateBinaryMac(terminal, 0x16, 0, In<16>(kTransport)), -4);
    EXPECT_EQ((Bytes{pc.Sw1, pc.Sw2}), H("6988"));
    ASSERT_TRUE(pc.ReadBinarySfi(0x16, 6, read));
    // The refused update left the file unchanged: SFI 16 still reads back as six zero bytes.
    EXPECT_EQ(read, Bytes(6, 0));
    EXPECT_EQ(pc.UpdateBinaryMac(terminal, 0x16, 0, In<16>(maintenance)), 0);
    ASSERT_TRUE(pc.ReadBinarySfi(0x16, 6, read));
    EXPECT_EQ(read, terminal);
    ASSERT_TRUE(pc.SelectFile(0x0015));
    const Bytes info = H("8888002000010102030401010000");
    // UpdateBinaryMacLong takes no SFI, so it writes the file selected just above; the 14 bytes
    // are then read back through SFI 15.
    EXPECT_EQ(pc.UpdateBinaryMacLong(info, In<16>(maintenance)), 0);
    Bytes readInfo(14);
    ASSERT_TRUE(pc.ReadBinarySfi(0x15, 14, readInfo));
    EXPECT_EQ(readInfo, info);
}

TEST_F(OnSimCards, LoadAndPurchaseWithThePbocVectors) {
    const Bytes aid = H("D1560000401020300000001100000000");
    const Bytes purseKey = H("11223344556677888877665544332211");
    const Bytes tacKey = H("5555555555555555AAAAAAAAAAAAAAAA");
    auto user = std::make_shared<sim::cpucard::UserCard>(aid, K(kTransport), 1, H("A1B2C3D4"));
    // Requests for 4 random bytes always get 11223344, so the session key and every MAC below are
    // fixed; any other length gets 5A bytes.
    user->SetRandomSource([](std::size_t n) { return n == 4 ? H("11223344") : Bytes(n, 0x5A); });
    rig->Insert(kContactless, user);
    CPCSC pc;
    // The expected value holds the A1B2C3D4 given to UserCard with its bytes in reverse order.
    ASSERT_EQ(pc.Connect(kSlotContactless), 0xD4C3B2A1u);
    ASSERT_TRUE(pc.SelectDfName(In<16>(aid)));

    // Issue the purse keys the way the vendor-1 issue does.
    ASSERT_EQ(pc.ExternalAuthenticate(0, 4, In<16>(kTransport)), 0);
    // WriteKeyOfType(0x39, ...) sends a WriteKeyAtIndex frame with P1 39 and P2 00.
    ASSERT_EQ(pc.WriteKeyOfType(0x39, In<16>(kMain), In<16>(kTransport)), 0);
    ASSERT_EQ(pc.WriteKeyF0F0(0x01, 0xF4, 0x01, 0x00, In<16>(tacKey), In<16>(kMain)), 0);
    ASSERT_EQ(pc.WriteKeyF0F0(0x01, 0xFF, 0x01, 0x00, In<16>(purseKey), In<16>(kMain)), 0);
    ASSERT_EQ(pc.WriteKeyF0F0(0x01, 0xFE, 0x01, 0x00, In<16>(purseKey), In<16>(kMain)), 0);

    // Load 0x1000 at terminal 001122334455: the session key of the vectors (9B1D924E05595603).
    const Bytes terminal = H("001122334455");
    Bytes init;
    ASSERT_EQ(pc.InitForLoad(In<4>(H("00001000")), In<6>(terminal), Out<16>(init)), 0);
    // SessionKey takes the card's random 11223344 followed by 0000 and 8000, and the purse key.
    const crypto::Key8 sk = crypto::SessionKey(K(purseKey), {0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x80, 0x00});
    EXPECT_EQ(B(sk), H("9B1D924E05595603"));
    EXPECT_EQ(init,
              Cat({H("00000000 0000 0100 11223344"), B(crypto::PurseMac(sk, H("00000000 00001000 02 001122334455")))}));
    const Bytes dt = H("20111221214822");
    // MAC2 is a PurseMac over the amount 00001000, the byte 02, the terminal number and the seven
    // date-time bytes.
    const auto mac2 = crypto::PurseMac(sk, Cat({H("00001000 02"), terminal, dt}));
    Bytes wrongMac2 = B(mac2);
    // Flipping one bit of byte 3 makes the card answer 93 02, and the balance stays at zero.
    wrongMac2[3] ^= 0x10;
    EXPECT_EQ(pc.CreditForLoad(In<7>(dt), In<4>(wrongMac2)), -4);
    EXPECT_EQ((Bytes{pc.Sw1, pc.Sw2}), H("9302"));
    Bytes balance;
    ASSERT_EQ(pc.GetBalance(Out<4>(balance)), 0);
    EXPECT_EQ(balance, H("00000000"));
    // A fresh InitForLoad comes before the retry; the random is fixed, so the session key and
    // therefore mac2 are the same as before.
    ASSERT_EQ(pc.InitForLoad(In<4>(H("00001000")), In<6>(terminal), Out<16>(init)), 0);
    EXPECT_EQ(pc.CreditForLoad(In<7>(dt), In<4>(B(mac2))), 0);
    ASSERT_EQ(pc.GetBalance(Out<4>(balance)), 0);
    EXPECT_EQ(balance, H("00001000"));

    // Purchase 0x1000 with terminal transaction number 00000001: MAC1 F15CAB75, MAC2 56988A13.
    ASSERT_EQ(pc.InitForPurchase(In<4>(H("00001000")), In<6>(terminal), Out<15>(init)), 0);
    EXPECT_EQ(init, H("00001000 0000 000000 01 00 11223344"));
    Bytes receipt;
    // This MAC1 ends in 76 instead of 75, so the card refuses it with 93 02.
    EXPECT_EQ(
        pc.DebitForPurchase(In<4>(H("00000001")), In<7>(H("20120229135100")), In<4>(H("F15CAB76")), Out<8>(receipt)),
        -4);
    EXPECT_EQ((Bytes{pc.Sw1, pc.Sw2}), H("9302"));
    ASSERT_EQ(pc.InitForPurchase(In<4>(H("00001000")), In<6>(terminal), Out<15>(init)), 0);
    ASSERT_EQ(
        pc.DebitForPurchase(In<4>(H("00000001")), In<7>(H("20120229135100")), In<4>(H("F15CAB75")), Out<8>(receipt)),
        0);
    // The TAC is computed under tacKey over the amount, the byte 06, the terminal number, the
    // transaction number, the date and the time.
    const auto tac = crypto::Tac(K(tacKey), H("00001000 06 001122334455 00000001 20120229 135100"));
    EXPECT_EQ(receipt, Cat({B(tac), H("56988A13")}));
    ASSERT_EQ(pc.GetBalance(Out<4>(balance)), 0);
    // The balance is back to zero, since the 0x1000 loaded above has been spent.
    EXPECT_EQ(balance, H("00000000"));
}

}  // namespace
