// The data operations on simulated vendor-1 user cards issued through the engine: detection, the
// limit password in its three key sources (the card checks each write's MAC; the block is
// recomputed here with OpenSSL), the transaction list, the personal data and the expiry date.
#include "card_engine/cpuuser/cpu_user_data.h"
#include "card_engine/reader/cpcsc.h"
#include "card_engine/util/convert.h"
#include "card_engine/cpuuser/cpu_user_records.h"
#include "card_engine/cpuuser/tests/cpu_user_rig.h"
#include "card_engine/log/log.h"
#include "card_engine/psam/psam_issue.h"
#include "card_engine/util/security_mode.h"
#include "platform/text/text.h"
#include "sim/cpucard/psam.h"
#include "sim/mifare/mifare_card.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace cpuuser_test {
namespace {

namespace crypto = sim::crypto;
using sim::cpucard::KeyRole;

constexpr std::uint32_t kUid = 0x44332211;  // the UID of kCardUid

// A card in front of another that answers chosen commands itself.
class FaultyCard : public sim::Card {
public:
    explicit FaultyCard(std::shared_ptr<sim::Card> inner) : inner_(std::move(inner)) {}
    Bytes Atr() const override { return inner_->Atr(); }
    Bytes Uid() const override { return inner_->Uid(); }
    void Reset() override { inner_->Reset(); }
    Bytes Transmit(const Bytes& command) override {
        if (fault) {
            if (auto reply = fault(command)) return *reply;
        }
        return inner_->Transmit(command);
    }
    std::function<std::optional<Bytes>(const Bytes&)> fault;

private:
    std::shared_ptr<sim::Card> inner_;
};

class CardData : public CpuUserTest {
protected:
    void TearDown() override {
        SetSecurityMode(kSecurityModeMotherCard);
        CpuUserTest::TearDown();
    }
    // A vendor-1 card of `version` issued with both applications through the HSM.
    void IssuedCard(int version) {
        PutUserCard(version);
        ASSERT_EQ(IssueHsm(1, 0, kKindBoth), 0) << ::testing::PrintToString(Boxes());
        Forget();
    }
    bool SentCommand(std::uint8_t cla, std::uint8_t ins) {
        for (const auto& c : Sent())
            if (c.size() > 1 && c[0] == cla && c[1] == ins) return true;
        return false;
    }
    std::string CardParseLogText() {
        LogCloseDaily();
        SetLogRoot(logRoot);  // closes the card-parse log
        std::ifstream in(std::filesystem::path(logRoot) / "card_parse.log", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return platform::GbkToUtf8(s.str());  // the log holds the system's GBK text
    }
};

// --- detection ---------------------------------------------------------------------------------

TEST_F(CardData, DetectionTellsPlatformCardsFromOthers) {
    PutUserCard(1);
    EXPECT_EQ(DetectPlatformApp(ctx), 1);
    char text[32] = "unchanged";
    EXPECT_EQ(DetectCardKind(ctx, text, sizeof text), 1);
    EXPECT_STREQ(text, "1,1144201745");

    // A Mifare card, and a CPU card with another directory, do not hold the platform application.
    Rig().Insert(kContactless,
                 std::make_shared<sim::mifare::MifareClassic1K>(std::array<std::uint8_t, 4>{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(DetectPlatformApp(ctx), 0);
    EXPECT_EQ(DetectCardKind(ctx, text, sizeof text), 2);
    EXPECT_STREQ(text, "2,67305985");
    Rig().Insert(kContactless, std::make_shared<sim::cpucard::UserCard>(H("D1560000401020300000002100000000"),
                                                                        TransportKey(), 1, kCardUid));
    EXPECT_EQ(DetectCardKind(ctx, text, sizeof text), 2);
    EXPECT_STREQ(text, "2,1144201745");
    EXPECT_TRUE(Boxes().empty());

    Rig().Remove(kContactless);
    std::strcpy(text, "unchanged");
    EXPECT_EQ(DetectCardKind(ctx, text, sizeof text), 0);
    EXPECT_STREQ(text, "unchanged");
    EXPECT_TRUE(Boxes().empty()) << "no message from the card-kind detection";
    EXPECT_EQ(DetectPlatformApp(ctx), -1);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"无法检测到新的用户卡，请确定卡已插好！"});
}

// --- limit password ----------------------------------------------------------------------------

// The block a terminal recomputes from the password: version, then the first 4 bytes of the retail
// MAC over serial (BCD), UID (most significant byte first), 80 and zeros.
Bytes ExpectedLimitBlock(const std::string& password, std::uint32_t version, std::uint32_t uid = kUid) {
    Bytes pw(password.begin(),
             password.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(6, password.size())));
    pw.resize(6, 0x00);
    const Bytes v = {std::uint8_t(version >> 24), std::uint8_t(version >> 16), std::uint8_t(version >> 8),
                     std::uint8_t(version)};
    const Key16 key = K(Cat({pw, v, pw}));
    const Bytes data =
        Cat({H("20130001"),
             {std::uint8_t(uid >> 24), std::uint8_t(uid >> 16), std::uint8_t(uid >> 8), std::uint8_t(uid)},
             H("8000000000000000")});
    const crypto::Block mac = crypto::RetailMac(key, data);
    return Cat({v, Bytes(mac.begin(), mac.begin() + 4)});
}

Bytes LimitBlockOnCard(sim::cpucard::UserCard& card) {
    const Bytes f = FileData(card, 0x0019);
    return Bytes(f.begin() + 28, f.begin() + 36);
}

TEST_F(CardData, LimitPasswordInEachKeySourceIsTheBlockTerminalsRecompute) {
    struct Source {
        std::uint32_t mode;
        const char* name;
    };
    for (const Source& source : {Source{kSecurityModeHsm, "HSM"}, Source{kSecurityModePsam, "PSAM"},
                                 Source{kSecurityModeMotherCard, "user mother card"}}) {
        SCOPED_TRACE(source.name);
        IssuedCard(1);
        if (source.mode == kSecurityModePsam) {
            // A PSAM of the enterprise, issued through the HSM, in the SAM reader.
            Rig().Insert(kContact, std::make_shared<sim::cpucard::Psam>(K(H(kTransportKeyText))));
            std::uint32_t connectValue = 0;
            ASSERT_EQ(IssuePsamHsm(0x01020304, ctx, kEnterprise, &connectValue), 0)
                << ::testing::PrintToString(Boxes());
            auto psam = Rig().Readers().Remove(kContact);
            Rig().Insert(kSam, psam);
        } else if (source.mode == kSecurityModeMotherCard) {
            PutUserMotherCard();
        }
        Forget();
        SetSecurityMode(source.mode);
        uid = 0;
        ASSERT_EQ(SetLimitPassword(&uid, 2, ctx, kAidText, "abc", kAppId, kEnterprise), 0)
            << ::testing::PrintToString(Boxes());
        EXPECT_EQ(uid, kUid);
        // The card took the write only with a MAC under its key 33 (maintenance key 2).
        EXPECT_EQ(LimitBlockOnCard(*card), ExpectedLimitBlock("abc", 2));
        EXPECT_EQ(FileData(*card, 0x0019)[27], 0x00);
        EXPECT_EQ(FileData(*card, 0x0019)[36], 0x00);
        EXPECT_TRUE(Boxes().empty());
    }
}

// The limit password's write through the PSAM when a step fails: the card gives no challenge,
// the PSAM refuses DES INIT or DES CRYPT (or answers DES CRYPT with too few bytes for a MAC), the
// card refuses the secured write. Each has its code, and the file stays as it was.
TEST_F(CardData, EncryptBinWithPsamFailures) {
    struct Row {
        const char* name;
        std::uint8_t userIns;  // a user card command refused (0 none) ...
        std::uint8_t samIns;   // ... or a PSAM command answered with `samReply`
        Bytes samReply;
        int code;
        std::vector<std::string> boxes;
    };
    // clang-format off
    const Row rows[] = {
        {"no challenge from the card", 0x84, 0, {}, -2, {}},
        {"DES INIT refused", 0, 0x1A, H("6985"), -1, {"使用维护密钥加密BIN文件失败，INIT_DES失败!"}},
        {"DES CRYPT refused", 0, 0xFA, H("6985"), -1, {"使用维护密钥加密BIN文件失败，DES加密失败!"}},
        {"DES CRYPT answered with 2 bytes", 0, 0xFA, H("0102 9000"), -1, {"使用维护密钥加密BIN文件失败，DES加密失败!"}},
        {"the secured write refused", 0xD6, 0, {}, -3, {"RunAPDU 失败!"}},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IssuedCard(1);
        auto psam = std::make_shared<FaultyCard>(std::make_shared<sim::cpucard::Psam>(K(H(kTransportKeyText))));
        Rig().Insert(kContact, psam);
        std::uint32_t connectValue = 0;
        ASSERT_EQ(IssuePsamHsm(0x01020304, ctx, kEnterprise, &connectValue), 0) << ::testing::PrintToString(Boxes());
        Rig().Insert(kSam, Rig().Readers().Remove(kContact));
        const Bytes before = FileData(*card, 0x0019);
        card->fault = [&row](const Bytes& c) -> std::optional<Bytes> {
            if (row.userIns != 0 && c.size() > 1 && c[1] == row.userIns) return H("6985");
            return std::nullopt;
        };
        psam->fault = [&row](const Bytes& c) -> std::optional<Bytes> {
            if (row.samIns != 0 && c.size() > 1 && c[0] == 0x80 && c[1] == row.samIns) return row.samReply;
            return std::nullopt;
        };
        Forget();
        CPCSC user;
        ASSERT_NE(user.Connect(ctx.UserCardSlot), 0u);
        ASSERT_TRUE(user.SelectDfName(std::span<const std::uint8_t, 16>(App(*card).name.data(), 16)));
        std::uint8_t cardNumber[8];
        MakeUserCardNumber(static_cast<std::int32_t>(kAppId), cardNumber);
        const std::uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(EncryptBinWithPsam(cardNumber, ctx, user, block), row.code);
        EXPECT_EQ(Boxes(), row.boxes);
        EXPECT_EQ(FileData(*card, 0x0019), before) << "nothing written";
        card->fault = nullptr;
    }
}

TEST_F(CardData, LimitPasswordIsCutToSixCharacters) {
    IssuedCard(1);
    SetSecurityMode(kSecurityModeHsm);
    for (const std::string& password : {std::string("123456"), std::string("1234567890"), std::string("")}) {
        SCOPED_TRACE(password);
        ASSERT_EQ(SetLimitPassword(&uid, 0x01020304, ctx, kAidText, password.c_str(), kAppId, kEnterprise), 0);
        EXPECT_EQ(LimitBlockOnCard(*card), ExpectedLimitBlock(password, 0x01020304));
    }
    EXPECT_EQ(ExpectedLimitBlock("1234567890", 7), ExpectedLimitBlock("123456", 7));
}

TEST_F(CardData, LimitPasswordFailures) {
    IssuedCard(1);
    PutUserMotherCard();
    // A refused write: 103 and one message, the step's; in the HSM form the HSM command's own.
    card->fault = [](const Bytes& c) -> std::optional<Bytes> {
        if (c.size() > 2 && c[0] == 0x04 && c[1] == 0xD6) return H("6988");
        return std::nullopt;
    };
    EXPECT_EQ(SetLimitPassword(&uid, 1, ctx, kAidText, "pw", kAppId, kEnterprise), 103);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"[发用户卡写EF 16]处理出错,错误码:69 88"});
    Forget();
    SetSecurityMode(kSecurityModeHsm);
    EXPECT_EQ(SetLimitPassword(&uid, 1, ctx, kAidText, "pw", kAppId, kEnterprise), 103);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"[置用户限额密码]加载密钥写卡密钥指令失败，错误代码为:69 88."});
    card->fault = nullptr;

    // The HSM's reply cut off: its message alone, never the card's last status (90 00).
    Forget();
    Hsm().SetFaults({.closeMidReply = true});
    EXPECT_EQ(SetLimitPassword(&uid, 1, ctx, kAidText, "pw", kAppId, kEnterprise), 103);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"[置用户限额密码]通信失败(接收加密机接口服务器数据失败)！"});
    Hsm().SetFaults({});

    // The PSAM form without a PSAM.
    Forget();
    SetSecurityMode(kSecurityModePsam);
    EXPECT_EQ(SetLimitPassword(&uid, 1, ctx, kAidText, "pw", kAppId, kEnterprise), 103);

    // No card: the UID 0 is stored, and the application counts as missing.
    Rig().Remove(kContactless);
    Forget();
    uid = 77;
    EXPECT_EQ(SetLimitPassword(&uid, 1, ctx, kAidText, "pw", kAppId, kEnterprise), -2);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"该CPU用户卡没有装载指定的应用目录，设置密码失败！"});
}

// Older vendor-1 cards get a file 0019 of 20 bytes at issue, and the block belongs at offset 28:
// such a card refuses the write.
TEST_F(CardData, LimitPasswordDoesNotFitTheFileOfOlderCards) {
    IssuedCard(0);
    PutUserMotherCard();
    EXPECT_EQ(SetLimitPassword(&uid, 1, ctx, kAidText, "pw", kAppId, kEnterprise), 103);
    EXPECT_EQ(FileData(*card, 0x0019), Bytes(20, 0x00));
}

// --- the AID texts -----------------------------------------------------------------------------

TEST_F(CardData, MalformedAidTextsAreAMissingApplicationWithNothingSent) {
    IssuedCard(1);
    PutUserMotherCard();
    SetSecurityMode(kSecurityModeHsm);
    const std::string aid31(kAidText, 31);
    const std::string aid33 = std::string(kAidText) + "0";
    const std::string aid600(600, '0');
    for (const std::string& aid : {aid31, aid33, aid600}) {
        SCOPED_TRACE(aid.size());
        char list[64] = "";
        EXPECT_EQ(SetLimitPassword(&uid, 1, ctx, aid.c_str(), "pw", kAppId, kEnterprise), -2);
        EXPECT_EQ(ReadCpuTradeList(&uid, aid.c_str(), ctx, 1, list, sizeof list), 2);
        EXPECT_EQ(SetPersonalInfo(ctx, "N", "C", 1, "O", 1, 2, aid.c_str(), kEnterprise, kAppId, &uid), 3);
        EXPECT_EQ(SetPersonalInfoByMotherCard("N", "C", 1, "O", 1, 2, ctx, 1, aid.c_str(), kAppId, &uid), 3);
        EXPECT_EQ(SetExpiryDate(aid.c_str(), ctx, 1, kAppId, &uid, 20151231), 3);
        EXPECT_STREQ(list, "");
    }
    EXPECT_TRUE(Sent(kContactless).empty());
    EXPECT_TRUE(Sent(kContact).empty());
    EXPECT_EQ(Boxes().size(), 15u);
}

// --- trade list --------------------------------------------------------------------------------

Bytes TradeRecord(std::uint16_t serial, std::uint32_t amount) {
    return Cat(
        {{std::uint8_t(serial >> 8), std::uint8_t(serial)},
         H("000000"),
         {std::uint8_t(amount >> 24), std::uint8_t(amount >> 16), std::uint8_t(amount >> 8), std::uint8_t(amount)},
         H("06 000012345678 20130601 123045")});
}

TEST_F(CardData, TradeListLinesAndEnd) {
    IssuedCard(1);
    auto& records = App(*card).FindFile(0x0018)->records;
    struct Row {
        std::vector<Bytes> records;
        std::string list;
    };
    const std::string line = "5,500,06,305419896,2013-06-01 12:30:45\r\n";
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += line;
    // clang-format off
    const std::vector<Row> rows = {
        {{}, "***\r\n"},
        {{TradeRecord(5, 500), TradeRecord(5, 500), TradeRecord(5, 500)}, line + line + line + "***\r\n"},
        {std::vector<Bytes>(12, TradeRecord(5, 500)), ten},
        // The amount prints as a signed 32-bit number.
        {{TradeRecord(65535, 0x80000000u)}, "65535,-2147483648,06,305419896,2013-06-01 12:30:45\r\n***\r\n"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.list);
        records = row.records;
        char list[1024] = "";
        uid = 0;
        EXPECT_EQ(ReadCpuTradeList(&uid, kAidText, ctx, 1, list, sizeof list), 0);
        EXPECT_EQ(std::string(list), row.list);
        EXPECT_EQ(uid, kUid);
    }
    EXPECT_EQ(CardParseLogText(),
              "卡版本属于澜州电讯岚芯通2011版本\n"
              "卡版本属于澜州电讯岚芯通2011版本\n"
              "卡版本属于澜州电讯岚芯通2011版本\n"
              "卡版本属于澜州电讯岚芯通2011版本\n");
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(CardData, TradeListAppendsWithinItsBufferAndStopsAtAFailedRead) {
    IssuedCard(0);
    App(*card).FindFile(0x0018)->records = std::vector<Bytes>(3, TradeRecord(5, 500));
    // Appended to what is there, cut to the buffer.
    char small[48] = "x;";
    EXPECT_EQ(ReadCpuTradeList(&uid, kAidText, ctx, 1, small, sizeof small), 0);
    EXPECT_EQ(std::string(small), "x;5,500,06,305419896,2013-06-01 12:30:45\r\n5,500");

    // The second record cannot be read: 3, the first line stays.
    card->fault = [](const Bytes& c) -> std::optional<Bytes> {
        if (c.size() == 5 && c[1] == 0xB2 && c[2] == 2) return H("6581");
        return std::nullopt;
    };
    char list[1024] = "";
    Forget();
    EXPECT_EQ(ReadCpuTradeList(&uid, kAidText, ctx, 5, list, sizeof list), 3);
    EXPECT_EQ(std::string(list), "5,500,06,305419896,2013-06-01 12:30:45\r\n");
    EXPECT_EQ(Boxes(), std::vector<std::string>{"[请CPU卡消费流水记录失败！]处理出错,错误码:65 81"});
    // Vendor 5 asks for 23 bytes a record.
    EXPECT_EQ(Sent()[Sent().size() - 2], H("00B201C417"));

    // A record one byte short of its 23 bytes of fields is no record: 3, the lines before it stay.
    card->fault = nullptr;
    Bytes cut = TradeRecord(6, 600);
    cut.pop_back();
    App(*card).FindFile(0x0018)->records = {TradeRecord(5, 500), cut};
    list[0] = '\0';
    Forget();
    EXPECT_EQ(ReadCpuTradeList(&uid, kAidText, ctx, 1, list, sizeof list), 3);
    EXPECT_EQ(std::string(list), "5,500,06,305419896,2013-06-01 12:30:45\r\n");
    EXPECT_EQ(Boxes(), std::vector<std::string>{"[请CPU卡消费流水记录失败！]处理出错,错误码:90 00"});

    Rig().Remove(kContactless);
    EXPECT_EQ(ReadCpuTradeList(&uid, kAidText, ctx, 1, list, sizeof list), 1);
}

TEST_F(CardData, TradeListOfACardWithoutTheApplicationIsLogged) {
    Rig().Insert(kContactless, std::make_shared<sim::cpucard::UserCard>(H("D1560000401020300000002100000000"),
                                                                        TransportKey(), 0, kCardUid));
    char list[64] = "";
    EXPECT_EQ(ReadCpuTradeList(&uid, kAidText, ctx, 1, list, sizeof list), 2);
    EXPECT_EQ(CardParseLogText(), "该卡不存在应用目录!\n");
}

// --- personal data and expiry date ---------------------------------------------------------------

TEST_F(CardData, PersonalDataThroughTheHsmOnNewerAndOlderCards) {
    for (int version : {1, 0}) {
        SCOPED_TRACE(version);
        IssuedCard(version);
        uid = 0;
        // Newer cards: maintenance key 32; older cards: 33. The card checks the MAC with it.
        ASSERT_EQ(SetPersonalInfo(ctx, "LI SI", "X123", 2, "OTHER", 0x11, 0x22, kAidText, kEnterprise, kAppId, &uid), 0)
            << ::testing::PrintToString(Boxes());
        EXPECT_EQ(uid, kUid);
        std::uint8_t expected[kPersonalInfoSize];
        BuildPersonalInfoRecord("LI SI", expected, "X123", 2, "OTHER", 0x11, 0x22);
        EXPECT_EQ(FileData(*card, 0x0016), Bytes(expected, expected + kPersonalInfoSize));
        EXPECT_EQ(FileData(*card, 0x0016)[0], 0x11);
        EXPECT_EQ(FileData(*card, 0x0016)[54], 2);
    }
    Rig().Remove(kContactless);
    EXPECT_EQ(SetPersonalInfo(ctx, "N", "C", 1, "O", 1, 2, kAidText, kEnterprise, kAppId, &uid), 2);
}

TEST_F(CardData, PersonalDataAndExpiryWithTheMotherCardsKey) {
    PutUserMotherCard();
    for (int version : {1, 0}) {
        SCOPED_TRACE(version);
        IssuedCard(version);
        ASSERT_EQ(SetPersonalInfoByMotherCard("LI SI", "X123", 2, "OTHER", 0x11, 0x22, ctx, 1, kAidText, kAppId, &uid),
                  0)
            << ::testing::PrintToString(Boxes());
        std::uint8_t expected[kPersonalInfoSize];
        BuildPersonalInfoRecord("LI SI", expected, "X123", 2, "OTHER", 0x11, 0x22);
        EXPECT_EQ(FileData(*card, 0x0016), Bytes(expected, expected + kPersonalInfoSize));
        // Older vendor-1 cards are opened with the application main key first.
        EXPECT_EQ(SentCommand(0x00, 0x82), version == 0);

        Forget();
        const Bytes before = FileData(*card, 0x0015);
        ASSERT_EQ(SetExpiryDate(kAidText, ctx, 1, kAppId, &uid, 20151231), 0) << ::testing::PrintToString(Boxes());
        Bytes after = before;
        after[24] = 0x20;
        after[25] = 0x15;
        after[26] = 0x12;
        after[27] = 0x31;
        EXPECT_EQ(FileData(*card, 0x0015), after);
        EXPECT_EQ(uid, kUid);
    }
}

TEST_F(CardData, MotherCardWriteFailures) {
    IssuedCard(0);
    // No user mother card: no key.
    EXPECT_EQ(SetPersonalInfoByMotherCard("N", "C", 1, "O", 1, 2, ctx, 1, kAidText, kAppId, &uid), 1);
    EXPECT_EQ(Boxes().back(), "生成安全认证指令失败,无法改写个性化信息内容！");
    Forget();
    EXPECT_EQ(SetExpiryDate(kAidText, ctx, 1, kAppId, &uid, 20151231), 1);
    EXPECT_EQ(Boxes().back(), "安全认证失败,无法改卡有效截止日期信息内容！");

    // An older vendor-1 card that refuses the external authentication.
    PutUserMotherCard();
    card->fault = [](const Bytes& c) -> std::optional<Bytes> {
        if (c.size() > 2 && c[0] == 0x00 && c[1] == 0x82) return H("6300");
        return std::nullopt;
    };
    Forget();
    EXPECT_EQ(SetPersonalInfoByMotherCard("N", "C", 1, "O", 1, 2, ctx, 1, kAidText, kAppId, &uid), 5);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"握奇旧版本卡外部认证失败,无法改写个性化信息内容！"});
    Forget();
    EXPECT_EQ(SetExpiryDate(kAidText, ctx, 1, kAppId, &uid, 20151231), 5);
    EXPECT_TRUE(Boxes().empty()) << "the expiry date fails here without a message";
    // Another vendor's card is not authenticated: its write goes through.
    EXPECT_EQ(SetExpiryDate(kAidText, ctx, 2, kAppId, &uid, 20151231), 0);

    // A refused write.
    card->fault = [](const Bytes& c) -> std::optional<Bytes> {
        if (c.size() > 2 && c[0] == 0x04 && c[1] == 0xD6) return H("6581");
        return std::nullopt;
    };
    Forget();
    EXPECT_EQ(SetExpiryDate(kAidText, ctx, 2, kAppId, &uid, 20151231), 9);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"[修改卡有效截止日期写EF 15]处理出错,错误码:65 81"});
    Forget();
    EXPECT_EQ(SetPersonalInfoByMotherCard("N", "C", 1, "O", 1, 2, ctx, 2, kAidText, kAppId, &uid), 4);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"[发用户卡写EF 16]处理出错,错误码:65 81"});
}

}  // namespace
}  // namespace cpuuser_test
