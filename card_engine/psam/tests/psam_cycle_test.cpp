// A PSAM's life in both forms, as the workflows drive it: issued from a blank card (with the
// enterprise mother card swapped out for it, or through the HSM), its keys and files read back
// from the simulated card and compared with keys computed apart from the engine; then serving a
// CPU e-purse load and purchase and the M1 sector keys from the SAM reader; then its parent
// checked, washed and issued again. Built twice: on the simulated readers in-process, and
// (NORIX_THROUGH_PCSCD) through a real pcscd.
#include "card_engine/epurse/epurse.h"
#include "card_engine/m1_keys/m1_keys.h"
#include "card_engine/psam/psam_issue.h"
#include "card_engine/psam/tests/psam_rig.h"
#include "card_engine/keycard/tests/platform_keys.h"
#include "sim/card/test_bytes.h"
#include "sim/cpucard/user_card.h"
#include "sim/crypto/diversify.h"

#include <gtest/gtest.h>

#include <cstring>

namespace psam_test {
namespace {

using keycard_test::KeyFromText;
using keycard_test::OracleDiversify;
using sim::test_bytes::H;

constexpr std::uint32_t kEnterprise = 300;
constexpr std::uint32_t kTerminal = 0x01020304;
const char* const kIssuePrompt = "请取出NORIX平台企业母卡，然后在同一卡槽插入新的PSAM卡以发行机具安全模块卡....";
const char* const kParentPrompt = "请插入待洗PSAM的上级企业母卡....";
const char* const kWashPrompt = "请插入需要洗的PSAM卡....";

// The user card of the e-purse check: serial 20130001, card number "8600020" "20130001" 4.
const char* const kAidText = "d15600010180000000000001a0b0c0d0";
const Bytes kAid = H("D15600010180000000000001A0B0C0D0");
constexpr std::uint32_t kSerial = 20130001;
const sim::crypto::Block kCardNumber = {0x86, 0x00, 0x02, 0x02, 0x01, 0x30, 0x00, 0x14};
// M1 card data: UID 11 22 33 44 written twice.
constexpr std::uint8_t kCardData[8] = {0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44};

class PsamCycle : public PsamTest {
protected:
    // The keys and files of an issued PSAM: enterprise keys from `keys`, the application main
    // key `appMain`.
    void ExpectIssued(TestPsam& psam, const KeySet& keys, const Key16& appMain) {
        EXPECT_EQ(psam.MfKey(0x00), keys[4]) << "MF main control key";
        EXPECT_EQ(psam.MfKey(0x01), keys[5]) << "MF maintenance key";
        EXPECT_EQ(psam.Mf().FindFile(0x0015)->data, H("88880020000101020304 01010000"));
        EXPECT_EQ(psam.Mf().FindFile(0x0016)->data, H("000001020304"));
        ASSERT_NE(psam.Df03(), nullptr);
        EXPECT_EQ(psam.Df03()->name, Bytes(kKeyCardDfName, kKeyCardDfName + 16));
        EXPECT_EQ(psam.AppKey(0x00, 0x00), appMain) << "application main key";
        const struct {
            std::uint8_t type, version;
            int slot;
        } rows[] = {{0x01, 0x00, 7},  {0x22, 0x01, 8},  {0x27, 0x01, 34}, {0x27, 0x11, 35},
                    {0x27, 0x12, 13}, {0x26, 0x01, 28}, {0x28, 0x01, 33}};
        for (const auto& r : rows)
            EXPECT_EQ(psam.AppKey(r.type, r.version), keys[r.slot])
                << "type " << int(r.type) << " version " << int(r.version);
        EXPECT_EQ(psam.Df03()->keys.size(), 8u);
    }

    // A washed PSAM: MF main control key `mfKey`, an empty DF03 of the key-card name.
    void ExpectWashed(TestPsam& psam, const Key16& mfKey) {
        EXPECT_EQ(psam.MfKey(0x00), mfKey);
        ASSERT_NE(psam.Df03(), nullptr);
        EXPECT_EQ(psam.Df03()->name, Bytes(kKeyCardDfName, kKeyCardDfName + 16));
        EXPECT_TRUE(psam.Df03()->keys.empty());
    }

    // The PSAM in the SAM reader serves a load of 500 and a purchase of 300 on a user card whose
    // keys are the exported keys diversified by its card number, and gives the wallet and detail
    // sector keys of an M1 card.
    void ExpectServes(std::shared_ptr<TestPsam> psam, const KeySet& keys) {
        Put(sam, psam);
        auto user = std::make_shared<sim::cpucard::UserCard>(kAid, KeyFromText(keycard_test::kOracleTransportKey), 1,
                                                             H("11223344"));
        sim::cpucard::Directory* app = user->Application();
        app->PutKey({0xFF, 0x01, {}, OracleDiversify(keys[13], kCardNumber)});
        app->PutKey({0xFE, 0x01, {}, OracleDiversify(keys[8], kCardNumber)});
        app->PutKey({0xF4, 0x01, {}, OracleDiversify(keys[23], kCardNumber)});
        app->purse->balance = 1200;
        Put(contactless, user);

        std::array<std::uint8_t, 6> terminal{};
        std::int32_t balance = -1;
        std::uint16_t counter = 0;
        EXPECT_EQ(CreditLoadPsam(terminal, &balance, ctx, kAidText, kSerial, 500, &counter), 0);
        EXPECT_EQ(Bytes(terminal.begin(), terminal.end()), H("000001020304"));
        EXPECT_EQ(balance, 1200);
        DeductionReceipt receipt;
        EXPECT_EQ(ReversePsam(&balance, &counter, ctx, kAidText, kSerial, 300, &receipt), 0);
        EXPECT_EQ(balance, 1700);
        EXPECT_EQ(user->GetPurse().balance, 1400u);

        EnterpriseKeyTable table;
        ASSERT_EQ(DeriveM1KeysByPsam(ctx, kCardData, table), 0);
        sim::crypto::Block constant{};
        std::memcpy(constant.data(), kDefaultM1KeyConstant, 8);
        sim::crypto::Block data{};
        std::memcpy(data.data(), kCardData, 8);
        for (int slot : {34, 35}) {
            const auto expected = OracleEncrypt(OracleDiversify(keys[slot], data), constant);
            EXPECT_EQ(Bytes(table.slot[slot], table.slot[slot] + 6), Bytes(expected.begin(), expected.begin() + 6))
                << "slot " << slot;
        }
        EXPECT_TRUE(Boxes().empty());
        TakeOut(sam);
        TakeOut(contactless);
    }
};

TEST_F(PsamCycle, KeyCardFormIssuesServesWashesAndIssuesAgain) {
    const KeySet keys = ExportedKeys(kEnterprise);
    const Key16 fixedAppMain = KeyFromText(keycard_test::kOracleAppMainKey);
    auto mother = MotherCard(kEnterprise);
    auto psam = BlankPsam();

    ASSERT_EQ(IssueByKeyCard(mother, psam, kEnterprise, kTerminal), 0);
    EXPECT_EQ(connectValue, 0xFFFFFFFFu);
    EXPECT_EQ(Boxes(), std::vector<std::string>{kIssuePrompt});
    ExpectIssued(*psam, keys, fixedAppMain);
    ForgetBoxes();
    ExpectServes(psam, keys);

    ASSERT_EQ(WashByKeyCard(mother, psam, kEnterprise), 0);
    EXPECT_EQ(connectValue, 0xFFFFFFFFu);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{kParentPrompt, kWashPrompt}));
    ExpectWashed(*psam, KeyFromText(keycard_test::kOracleTransportKey));
    ForgetBoxes();

    ASSERT_EQ(IssueByKeyCard(mother, psam, kEnterprise, kTerminal), 0);
    ExpectIssued(*psam, keys, fixedAppMain);
}

TEST_F(PsamCycle, HsmFormIssuesServesWashesAndIssuesAgain) {
    const KeySet keys = HsmKeys(kEnterprise);
    auto psam = BlankPsam();

    ASSERT_EQ(IssueByHsm(psam, kEnterprise, kTerminal), 0);
    EXPECT_EQ(connectValue, 0xFFFFFFFFu);
    EXPECT_TRUE(Boxes().empty());
    ExpectIssued(*psam, keys, keys[6]);
    ExpectServes(psam, keys);

    ASSERT_EQ(WashByHsm(psam, kEnterprise), 0);
    EXPECT_EQ(connectValue, 0xFFFFFFFFu);
    EXPECT_EQ(Boxes(), std::vector<std::string>{kWashPrompt});
    // The HSM's own key 4, which is the PSAM transport key: the card can be issued again.
    ExpectWashed(*psam, KeyFromText(keycard_test::kOracleTransportKey));
    ForgetBoxes();

    ASSERT_EQ(IssueByHsm(psam, kEnterprise, kTerminal), 0);
    ExpectIssued(*psam, keys, keys[6]);
}

// Both forms put the same enterprise keys into the PSAM (only the application main key
// differs), so a PSAM issued through the HSM is washed with its enterprise mother card too.
TEST_F(PsamCycle, AnHsmIssuedPsamIsWashedWithItsMotherCard) {
    auto mother = MotherCard(kEnterprise);
    auto psam = BlankPsam();
    ASSERT_EQ(IssueByHsm(psam, kEnterprise, kTerminal), 0);
    ASSERT_EQ(WashByKeyCard(mother, psam, kEnterprise), 0);
    ExpectWashed(*psam, KeyFromText(keycard_test::kOracleTransportKey));
}

}  // namespace
}  // namespace psam_test
