// Key-card information and checks on simulated key cards: detection, validation against a kind,
// an enterprise and today's date, the plain query, the enterprise check and the parent card's
// wash key.
#include "card_engine/keycard/key_card_checks.h"
#include "card_engine/keycard/tests/key_card_rig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace keycard_test {
namespace {

TEST(EnterpriseIdTextTest, BytesInEitherOrderAsLowerCaseText) {
    struct Case {
        std::uint32_t id;
        const char* leastFirst;
        const char* mostFirst;
    };
    for (const Case& c : {Case{300, "2c010000", "0000012c"}, Case{1, "01000000", "00000001"},
                          Case{0xA1B2C3D4, "d4c3b2a1", "a1b2c3d4"}, Case{0, "00000000", "00000000"}}) {
        std::uint8_t text[8];
        EnterpriseIdText(c.id, IdOrder::LeastFirst, text);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 8), c.leastFirst) << c.id;
        EnterpriseIdText(c.id, IdOrder::MostFirst, text);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 8), c.mostFirst) << c.id;
    }
}

using KeyCardChecks = KeyCardTest;

TEST_F(KeyCardChecks, DetectReadsTheRecordOrSaysWhatIsMissing) {
    KeyCardInfo info = MotherInfo(kEnterpriseMotherCard, 300, 20250101, 20291231, 55);
    SetInfoText(info.customerName, "ACME");
    IssueMother(info);
    KeyCardInfo read;
    ASSERT_EQ(KeyCardDetect(ctx, read), 0);
    EXPECT_EQ(read, info);
    EXPECT_TRUE(Boxes().empty());

    TakeOut();
    EXPECT_EQ(KeyCardDetect(ctx, read), -1);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"无法检测到密钥卡，请确定卡已插好！"});

    // A blank card has no key-card application.
    ForgetBoxes();
    Put(Blank());
    KeyCardInfo untouched = read;
    EXPECT_EQ(KeyCardDetect(ctx, read), -2);
    EXPECT_EQ(read, untouched);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].rfind("[密钥卡]处理出错,错误码:", 0), 0u) << Boxes()[0];
}

TEST_F(KeyCardChecks, ValidationChecksKindEnterpriseAndToday) {
    struct Case {
        const char* what;
        KeyCardInfo card;
        std::uint32_t enterprise;
        std::int32_t kind;
        std::uint32_t result;
    };
    const std::uint32_t yesterday = 20261211, tomorrow = 20261213;
    // clang-format off
    const Case cases[] = {
        {"valid to today", MotherInfo(1, 300, 20260101, kToday, 41), 300, 1, 41},
        {"valid from today", MotherInfo(1, 300, kToday, 20301231, 42), 300, 1, 42},
        {"valid from tomorrow", MotherInfo(1, 300, tomorrow, 20301231, 43), 300, 1, 0},
        {"valid to yesterday", MotherInfo(1, 300, 20200101, yesterday, 44), 300, 1, 0},
        {"kind 0 ignores the enterprise", MotherInfo(0, 0, 20200101, 20301231, 45), 999, 0, 45},
        {"kind 1 of another enterprise", MotherInfo(1, 301, 20200101, 20301231, 46), 300, 1, 0},
        {"kind 1 asked for as kind 2", MotherInfo(1, 300, 20200101, 20301231, 47), 300, 2, 0},
        {"kind 2 of its enterprise", MotherInfo(2, 300, 20200101, 20301231, 48), 300, 2, 48},
        {"kind 2 asked for as kind 0", MotherInfo(2, 300, 20200101, 20301231, 49), 300, 0, 0},
        {"a kind that does not exist", MotherInfo(1, 300, 20200101, 20301231, 50), 300, 7, 0},
        {"valid, application id 0", MotherInfo(1, 300, 20200101, 20301231, 0), 300, 1, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        IssueMother(c.card);
        EXPECT_EQ(ValidateKeyCard(ctx, c.enterprise, c.kind), c.result) << c.what;
        EXPECT_TRUE(Boxes().empty()) << c.what;
    }
}

TEST_F(KeyCardChecks, ValidationAsksOnceForAMissingCardAndTriesAgain) {
    auto card = IssueMother(MotherInfo(2, 300, 20200101, 20301231, 77));
    TakeOut();
    EXPECT_EQ(ValidateKeyCard(ctx, 300, 2), 0u);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"无法检测到用户母卡，请将用户母卡插入卡读写器,再重试！"});

    // The user puts the card in while the box is up: the second try finds it.
    ForgetBoxes();
    Script().Then(SwapTo(card));
    EXPECT_EQ(ValidateKeyCard(ctx, 300, 2), 77u);
    EXPECT_EQ(Boxes().size(), 1u);

    // A kind without a name of its own asks for a key card.
    ForgetBoxes();
    TakeOut();
    EXPECT_EQ(ValidateKeyCard(ctx, 300, 9), 0u);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"无法检测到密钥卡，请将密钥卡插入卡读写器,再重试！"});
}

TEST_F(KeyCardChecks, QueryAndEnterpriseCheck) {
    IssueMother(MotherInfo(1, 300, 20200101, 20201231, 55));  // out of date: still answered
    std::uint32_t enterprise = 0, application = 0;
    std::int32_t kind = -1;
    ASSERT_EQ(QueryKeyCardInfo(ctx, &enterprise, &application, &kind), 1);
    EXPECT_EQ(enterprise, 300u);
    EXPECT_EQ(application, 55u);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(CheckKeyCardEnterprise(ctx, 300), 0);
    EXPECT_EQ(CheckKeyCardEnterprise(ctx, 301), 1);
    EXPECT_TRUE(Boxes().empty());

    // No card: both quiet.
    TakeOut();
    EXPECT_EQ(QueryKeyCardInfo(ctx, &enterprise, &application, &kind), 0);
    EXPECT_EQ(CheckKeyCardEnterprise(ctx, 300), 1);
    EXPECT_TRUE(Boxes().empty());

    // A blank card: the application does not open.
    Put(Blank());
    EXPECT_EQ(CheckKeyCardEnterprise(ctx, 300), -2);
    EXPECT_EQ(Boxes().size(), 1u);

    // The record cannot be read.
    auto card = IssueMother(MotherInfo(1, 300, 20200101, 20301231, 55));
    card->fault = [](const Bytes& c) -> std::optional<Bytes> {
        if (c == Bytes{0x00, 0xB0, 0x00, 0x00, 0x9C}) return Bytes{0x69, 0x82};
        return std::nullopt;
    };
    EXPECT_EQ(CheckKeyCardEnterprise(ctx, 300), -3);
    // READ BINARY does not record its status: the message shows the SELECT's before it.
    EXPECT_EQ(Boxes(), std::vector<std::string>{"[密钥卡]处理出错,错误码:90 00"});
    ForgetBoxes();
    EXPECT_EQ(QueryKeyCardInfo(ctx, &enterprise, &application, &kind), 0);
}

TEST_F(KeyCardChecks, ParentCardGivesTheWashKeyOfItsChild) {
    const KeySet root = DefaultRootKeySet();
    IssueRoot(1);
    char washKey[33] = {};

    // An enterprise mother card is washed: its parent is the root card, the id text least
    // significant byte first.
    ASSERT_EQ(KeyCardCheckParent(ctx, 1, 300, washKey), 0);
    EXPECT_EQ(washKey, KeyToText(OracleDiversify(root[4], IdText(300, true))));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"请插入NORIX平台根卡...."});

    // A user mother card: its parent is the enterprise mother card, most significant first.
    // (Any key card answers the diversification with its key 4; the root card serves here.)
    ForgetBoxes();
    ASSERT_EQ(KeyCardCheckParent(ctx, 2, 300, washKey), 0);
    EXPECT_EQ(washKey, KeyToText(OracleDiversify(root[4], IdText(300, false))));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"请插入企业母卡...."});

    ForgetBoxes();
    TakeOut();
    EXPECT_EQ(KeyCardCheckParent(ctx, 1, 300, washKey), 1);
    EXPECT_EQ(Boxes(),
              (std::vector<std::string>{"请插入NORIX平台根卡....", "无法检测到被洗卡的上级密钥卡，请确定卡已插好！"}));

    ForgetBoxes();
    Put(Blank());
    EXPECT_EQ(KeyCardCheckParent(ctx, 1, 300, washKey), -2);

    // A card that answers the diversification with data and 90 00 instead of 61 10.
    ForgetBoxes();
    auto card = IssueRoot(1);
    card->fault = [](const Bytes& c) -> std::optional<Bytes> {
        if (c.size() > 2 && c[0] == 0x80 && c[1] == 0xF6) {
            Bytes reply(16, 0x11);
            reply.push_back(0x90);
            reply.push_back(0x00);
            return reply;
        }
        return std::nullopt;
    };
    std::memset(washKey, 'X', 32);
    EXPECT_EQ(KeyCardCheckParent(ctx, 1, 300, washKey), -3);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"请插入NORIX平台根卡....", "[密钥卡]处理出错,错误码:90 00"}));
    EXPECT_EQ(std::string(washKey, 32), std::string(32, 'X'));
}

}  // namespace
}  // namespace keycard_test
