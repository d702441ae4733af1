// An M1 user card's life with the keys its workflows give it: the sector keys derived on an
// enterprise user mother card (security mode 0) for the card in the field, and the wallet keys
// derived in a PSAM (mode 1) reading the same card. On each reader family: issue, credit,
// deduction, balance with either key source, wash back to the transport state, issue again.
#include "card_engine/m1_keys/m1_keys.h"
#include "card_engine/m1card/m1_card.h"
#include "card_engine/psam/tests/psam_rig.h"
#include "sim/mifare/mifare_card.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace psam_test {
namespace {

constexpr std::uint32_t kEnterprise = 300;
constexpr std::uint32_t kSerial = 20261212;
const std::array<std::uint8_t, 4> kUid = {0x5A, 0x17, 0xC3, 0x08};

struct Family {
    sim::ReaderFamily family;
    const char* name;
};

class M1CardLife : public PsamTest, public ::testing::WithParamInterface<Family> {
public:
    void SetUp() override {
        family = GetParam().family;
        PsamTest::SetUp();
        if (IsSkipped()) return;
        auto psam = BlankPsam();
        ASSERT_EQ(IssueByHsm(psam, kEnterprise, 0x01020304), 0);
        Put(sam, psam);
        UserMotherCard(kEnterprise);  // left in the contact reader
        card = std::make_shared<sim::mifare::MifareClassic1K>(kUid);
        Put(contactless, card);
        ForgetBoxes();
    }

    std::shared_ptr<sim::mifare::MifareClassic1K> card;
};

TEST_P(M1CardLife, IssueServeWashAndIssueAgainWithDerivedKeys) {
    M1SectorLayout layout{};
    ASSERT_EQ(ParseM1SectorDef("3579B,12,468ACDEF0", &layout), 0);
    std::uint8_t cardData[8];
    ASSERT_EQ(DetectM1UserCard(ctx, cardData), 0);
    EXPECT_EQ(std::memcmp(cardData, "\x5A\x17\xC3\x08\x5A\x17\xC3\x08", 8), 0);

    EnterpriseKeyTable keys;
    ASSERT_EQ(DeriveM1KeysByMotherCard(kEnterprise, ctx, keys, cardData), 0);
    std::uint32_t uid = 0;
    ASSERT_EQ(IssueM1Card(ctx, layout, kSerial, M1Key(kM1TransportKey), keys, "440301", "\xc0\xee", 0, 'A', &uid), 0);
    EXPECT_EQ(uid, 0x08C3175Au);
    // The wallet sector's trailer carries the derived keys.
    const sim::mifare::Block walletTrailer = card->BlockAt(5 * 4 + 3);
    EXPECT_TRUE(std::equal(walletTrailer.begin(), walletTrailer.begin() + 6, keys.slot[kM1SlotWalletA]));
    EXPECT_TRUE(std::equal(walletTrailer.begin() + 10, walletTrailer.end(), keys.slot[kM1SlotWalletB]));

    std::int32_t balance = -1, incomplete = 0;
    std::uint16_t serial = 0;
    const M1Key walletA = M1SlotKey(keys, kM1SlotWalletA);
    const M1Key idA = M1SlotKey(keys, kM1SlotIdA);
    ASSERT_EQ(M1CardByCreditLoad(&balance, &serial, ctx, layout, walletA, idA, 500, 1, kSerial, &incomplete), 0);
    ASSERT_EQ(M1CardByDeduction(&balance, &serial, ctx, layout, walletA, idA, 120, 2, kSerial, &incomplete), 0);
    EXPECT_EQ(balance, 500);
    EXPECT_EQ(serial, 2);
    EXPECT_EQ(incomplete, 0);
    EXPECT_EQ(GetM1Balance(ctx, walletA, layout), 380);

    // The PSAM gives the same wallet keys for this card: the balance reads the same.
    EnterpriseKeyTable byPsam;
    ASSERT_EQ(DeriveM1KeysByPsam(ctx, cardData, byPsam), 0);
    EXPECT_EQ(GetM1Balance(ctx, M1SlotKey(byPsam, kM1SlotWalletA), layout), 380);

    ASSERT_EQ(FormatM1Card(M1SlotKey(keys, kM1SlotIdB), M1SlotKey(keys, kM1SlotWalletB), ctx, layout,
                           M1SlotKey(keys, kM1SlotProtectedB), M1Key(kM1TransportKey), M1Key(kM1TransportKey)),
              0);
    const M1Block transport = M1Trailer(M1Key(kM1TransportKey), kM1AccessTransport, M1Key(kM1TransportKey));
    for (int s : {1, 2, 3, 5, 7, 9, 11}) {  // the protected and the work sectors
        const sim::mifare::Block t = card->BlockAt(s * 4 + 3);
        EXPECT_TRUE(std::equal(t.begin(), t.end(), transport.begin())) << "sector " << s;
    }
    ASSERT_EQ(IssueM1Card(ctx, layout, kSerial, M1Key(kM1TransportKey), keys, "440301", "\xc0\xee", 0, 'A', &uid), 0);
    EXPECT_EQ(GetM1Balance(ctx, walletA, layout), 0);
    EXPECT_TRUE(Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Families, M1CardLife,
                         ::testing::Values(Family{sim::ReaderFamily::W5181, "W5181"},
                                           Family{sim::ReaderFamily::EastRiver, "EastRiver"},
                                           Family{sim::ReaderFamily::D5, "D5"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace psam_test
