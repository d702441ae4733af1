// The way a user issues an enterprise mother card, through a real pcscd: the root card issued
// from a blank card, the enterprise keys taken from it, and the blank card that the user puts
// into the same reader when the box asks for it issued with them.
#include "card_engine/keycard/key_card_checks.h"
#include "card_engine/keycard/key_card_issue.h"
#include "card_engine/keycard/tests/key_card_rig.h"

#include <gtest/gtest.h>

#include <cstring>

namespace keycard_test {
namespace {

using KeyTreeThroughPcscd = KeyCardTest;

TEST_F(KeyTreeThroughPcscd, RootCardThenEnterpriseMotherCardInTheSameReader) {
    const KeySet enterprise = DiversifyAll(DefaultRootKeySet(), IdText(300, true), false);
    Put(Blank());
    RootKeyTable rootKeys;
    DefaultRootKeys(rootKeys);
    std::uint32_t connectValue = 0;
    ASSERT_EQ(WriteRootCard(&connectValue, ctx, rootKeys, 2013), 0);
    EXPECT_EQ(connectValue, 0xFFFFFFFFu);

    EnterpriseKeyTable table;
    ASSERT_EQ(TransferEnterpriseKeys(table, ctx, 300), 0);
    ExpectTable(table, enterprise, "enterprise keys");

    const KeyCardInfo info = MotherInfo(kEnterpriseMotherCard, 300, 20261201, 20311130, 2013);
    Script().Then(SwapTo(Blank()));
    connectValue = 0;
    ASSERT_EQ(IssueEnterpriseMotherCard(&connectValue, info, ctx, table), 0);
    EXPECT_EQ(connectValue, 0xFFFFFFFFu);
    KeyCardInfo read;
    ASSERT_EQ(KeyCardDetect(ctx, read), 0);
    EXPECT_EQ(read, info);
    EXPECT_EQ(ValidateKeyCard(ctx, 300, kEnterpriseMotherCard), 2013u);
    EXPECT_EQ(Boxes(),
              (std::vector<std::string>{"请插入NORIX平台根卡....",
                                        "请取出NORIX平台根密钥卡，然后在同一卡槽插入新的密钥卡以发行企业母卡...."}));
}

}  // namespace
}  // namespace keycard_test
