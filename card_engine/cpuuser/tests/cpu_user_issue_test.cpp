// The CPU user card issue on simulated vendor-1 cards of versions 0, 1 and 2, which decode every
// key by its record head and check every MAC: the keys must land where the oracle says, and an
// e-purse load and purchase on the issued card must pass the card's MAC checks and give the TAC
// that the oracle computes from the TAC key. Built twice: in-process, and (NORIX_THROUGH_PCSCD)
// through a real pcscd.
#include "card_engine/cpuuser/cpu_user_issue.h"
#include "card_engine/cpuuser/cpu_user_records.h"
#include "card_engine/cpuuser/tests/cpu_user_rig.h"
#include "card_engine/epurse/epurse.h"
#include "sim/crypto/des.h"

#include <cstring>
#include <string>

namespace cpuuser_test {
namespace {

using sim::cpucard::KeyRole;
namespace crypto = sim::crypto;

enum class Form { Hsm, Local };

// The first four bytes of each command to the card, as text, without the GET CHALLENGEs (and
// the reader's own UID read).
std::vector<std::string> Heads(const std::vector<Bytes>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) {
        if (c.size() >= 2 && c[0] == 0x00 && (c[1] == 0x84 || c[1] == 0x12)) continue;
        char text[9];
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X", c[0], c[1], c[2], c[3]);
        out.emplace_back(text);
    }
    return out;
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<std::string> kOpen = {"00A40400", "00B09400", "00B09900", "00820000"};
const std::vector<std::string> kWalletKeys = {"84D40101", "84D40101", "84D40102", "84D40102"};
const std::vector<std::string> kFilesV1 = {"04D69500", "04D69600", "04D69400", "04D69480", "04D69900", "04D69980"};

class Issue : public CpuUserTest, public ::testing::WithParamInterface<Form> {
protected:
    void SetUp() override {
        CpuUserTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (GetParam() == Form::Local) {
            PutUserMotherCard();
            ExportKeys(table);
        }
    }
    int Run(int mark, int kind, int vendor = 1) {
        return GetParam() == Form::Hsm ? IssueHsm(vendor, mark, kind) : IssueLocal(vendor, mark, kind, table);
    }
    std::int8_t Check(const Bytes& number = kCardNumber) { return CheckUserCardApp(kAidText, ctx, number.data()); }

    // A load of 500 and a purchase of 200 with the oracle's load and purchase keys; the TAC of the
    // purchase must be the oracle's TAC over what was sent.
    void LoadAndPurchase() {
        const Bytes terminal = H("000000003039");
        const Key16 loadKey = UserCardKey(13);
        const Key16 purchaseKey = UserCardKey(8);
        std::int32_t balance = -1;
        std::uint16_t counter = 0;
        ASSERT_EQ(CreditLoadKeyCard(std::span<const std::uint8_t, 6>(terminal.data(), 6), loadKey, ctx, kAidText, 500,
                                    &balance, &counter),
                  0)
            << "MAC1 is checked with the oracle's load key, MAC2 by the card with the key it was given";
        Forget();
        DeductionReceipt receipt;
        ASSERT_EQ(ReverseKeyCard(std::span<const std::uint8_t, 6>(terminal.data(), 6), purchaseKey, ctx, kAidText, 200,
                                 &balance, &counter, &receipt),
                  0);
        EXPECT_EQ(card->GetPurse().balance, 300u);
        Bytes debit;
        for (const auto& c : Sent())
            if (c.size() > 1 && c[0] == 0x80 && c[1] == 0x54) debit = c;
        ASSERT_EQ(debit.size(), 21u);
        const Bytes number(debit.begin() + 5, debit.begin() + 9);
        const Bytes dateTime(debit.begin() + 9, debit.begin() + 16);
        const auto tac = crypto::Tac(UserCardKey(23), Cat({H("000000C8 06"), terminal, number, dateTime}));
        EXPECT_EQ(receipt.tac, std::uint32_t(tac[0]) << 24 | tac[1] << 16 | tac[2] << 8 | tac[3])
            << "the TAC key went where the card takes it from";
    }

    void ExpectAllKeys(int version) {
        EXPECT_EQ(CardKey(*card, KeyRole::Main), kAppMainKey);
        EXPECT_EQ(CardKey(*card, KeyRole::Maintenance, 1), UserCardKey(version == 1 ? 32 : 33));
        if (version == 1) {
            EXPECT_EQ(CardKey(*card, KeyRole::Maintenance, 2), UserCardKey(33));
        }
        EXPECT_EQ(CardKey(*card, KeyRole::Tac, 1), UserCardKey(23));
        EXPECT_EQ(CardKey(*card, KeyRole::Tac, 2), UserCardKey(24));
        EXPECT_EQ(CardKey(*card, KeyRole::ExternalAuth, 1), UserCardKey(2));
        EXPECT_EQ(CardKey(*card, KeyRole::Credit, 1), UserCardKey(13));
        EXPECT_EQ(CardKey(*card, KeyRole::Credit, 2), UserCardKey(14));
        EXPECT_EQ(CardKey(*card, KeyRole::Purchase, 1), UserCardKey(8));
        EXPECT_EQ(CardKey(*card, KeyRole::Purchase, 2), UserCardKey(9));
    }

    EnterpriseKeyTable table;
};

INSTANTIATE_TEST_SUITE_P(Forms, Issue, ::testing::Values(Form::Hsm, Form::Local),
                         [](const auto& info) { return info.param == Form::Hsm ? "Hsm" : "Local"; });

TEST_P(Issue, FreshNewerCardGetsBothApplicationsAndItsPurseWorks) {
    PutUserCard(1);
    ASSERT_EQ(Check(), 0);
    Forget();
    ASSERT_EQ(Run(0, kKindBoth), 0) << ::testing::PrintToString(Boxes());
    EXPECT_EQ(uid, 0x44332211u);
    EXPECT_TRUE(Boxes().empty());
    // Both forms send the same commands in the same order.
    EXPECT_EQ(
        Heads(Sent()),
        Concat(
            {kOpen, {"84D43900", "84D40101", "84D40102", "84D40101", "84D40102", "84D40101"}, kWalletKeys, kFilesV1}));
    ExpectAllKeys(1);
    EXPECT_EQ(FileData(*card, 0x0015), PublicRecord('C'));
    EXPECT_EQ(FileData(*card, 0x0016), PersonalRecord());
    EXPECT_EQ(FileData(*card, 0x0019), Bytes(256, 0x00));
    EXPECT_EQ(Check(), 'C');
    LoadAndPurchase();
}

TEST_P(Issue, FreshOlderCardGetsFile0019OfTwentyBytes) {
    PutUserCard(0);
    ASSERT_EQ(Run(0, kKindBoth), 0) << ::testing::PrintToString(Boxes());
    EXPECT_EQ(Heads(Sent()), Concat({kOpen,
                                     {"84D43900", "84D43600", "84D40101", "84D40102", "84D40101"},
                                     kWalletKeys,
                                     {"04D69500", "04D69600", "80E00019", "04D69900", "04D69900"}}));
    ExpectAllKeys(0);
    EXPECT_EQ(App(*card).FindFile(0x0014), nullptr);
    EXPECT_EQ(FileData(*card, 0x0019), Bytes(20, 0x00));
    EXPECT_EQ(FileData(*card, 0x0015), PublicRecord('C'));
    LoadAndPurchase();
}

TEST_P(Issue, IdFirstThenWalletEndsWithBoth) {
    PutUserCard(1);
    ASSERT_EQ(Run(0, kKindId), 0);
    EXPECT_EQ(FileData(*card, 0x0015), PublicRecord('A'));
    EXPECT_EQ(CardKey(*card, KeyRole::Credit, 1), Key16{}) << "no wallet keys with the ID application";
    EXPECT_EQ(FileData(*card, 0x0014), Bytes(256, 0x00));

    ASSERT_EQ(Check(), 'A');
    Forget();
    // The second issue opens the application with its main key and adds only the wallet.
    ASSERT_EQ(Run('A', kKindWallet), 0) << ::testing::PrintToString(Boxes());
    EXPECT_EQ(Heads(Sent()), Concat({kOpen, kWalletKeys, kFilesV1}));
    ExpectAllKeys(1);
    EXPECT_EQ(FileData(*card, 0x0015), PublicRecord('C'));
    LoadAndPurchase();
}

TEST_P(Issue, WalletFirstOnOlderCardThenIdSeesAnOlderCard) {
    PutUserCard(0);
    ASSERT_EQ(Run(0, kKindWallet), 0);
    EXPECT_EQ(FileData(*card, 0x0015), PublicRecord('B'));
    EXPECT_EQ(CardKey(*card, KeyRole::ExternalAuth, 1), Key16{});

    // File 0019 now exists with 20 bytes; READ BINARY of FF bytes is refused, so the card still
    // counts as an older card and the ID application can be added.
    ASSERT_EQ(Check(), 'B');
    Forget();
    ASSERT_EQ(Run('B', kKindId), 0) << ::testing::PrintToString(Boxes());
    EXPECT_EQ(Heads(Sent()), Concat({kOpen, {"84D40101", "04D69500", "04D69600"}}));
    ExpectAllKeys(0);
    EXPECT_EQ(FileData(*card, 0x0015), PublicRecord('C'));
}

TEST_P(Issue, RepeatedIdIssueOnACardWithBothKeepsBoth) {
    PutUserCard(1);
    ASSERT_EQ(Run(0, kKindBoth), 0);
    Forget();
    ASSERT_EQ(Run('C', kKindId), 0);
    EXPECT_EQ(Heads(Sent()), Concat({kOpen, {"04D69500", "04D69600"}}));
    EXPECT_EQ(FileData(*card, 0x0015), PublicRecord('C'));
}

TEST_P(Issue, MarkFfIsAFreshCard) {
    PutUserCard(1);
    App(*card).FindFile(0x0015)->data.assign(30, 0xFF);
    ASSERT_EQ(Check(), 0);
    ASSERT_EQ(Run(0xFF, kKindId), 0) << ::testing::PrintToString(Boxes());
    EXPECT_EQ(CardKey(*card, KeyRole::Main), kAppMainKey);
    EXPECT_EQ(FileData(*card, 0x0015), PublicRecord('A'));
}

TEST_P(Issue, AnotherCardNumberIsRefusedBeforeAnythingIsWritten) {
    PutUserCard(1);
    ASSERT_EQ(Run(0, kKindId), 0);
    Forget();
    EXPECT_EQ(Check(H("8600020201300022")), -10);
    EXPECT_EQ(Heads(Sent()), (std::vector<std::string>{"00A40400", "00B09500"}));
    EXPECT_EQ(Boxes(),
              std::vector<std::string>{
                  "该CPU用户卡在指定的应用目录上曾装载过应用，但本次需要装载的应用序列号与卡上的不符，发卡失败！"});
}

// File 0015 answered with fewer bytes than its record (10 of 30, with 90 00): the mark and the
// card number are not in it, so the check is a failed read of the file, never a blank card.
TEST_P(Issue, APublicFileAnsweredShortIsAFailedRead) {
    PutUserCard(1);
    ASSERT_EQ(Run(0, kKindId), 0);
    card->fault = [](const Bytes& c) -> std::optional<Bytes> {
        if (c.size() > 2 && c[0] == 0x00 && c[1] == 0xB0 && c[2] == 0x95) return H("00000000000000000000 9000");
        return std::nullopt;
    };
    Forget();
    EXPECT_EQ(Check(), kCheckNoPublicFile);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"该CPU用户卡在指定的应用目录中没有公共应用基本信息文件，发卡失败！"});
}

TEST_P(Issue, CardWithOnlyOneOfTheTwoFilesStops) {
    PutUserCard(2);
    EXPECT_EQ(Run(0, kKindBoth), 3);
    EXPECT_EQ(Heads(Sent()), (std::vector<std::string>{"00A40400", "00B09400", "00B09900"}));
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].rfind("[该CPU卡版本有问题，请联系卡制造商联系处理!]处理出错", 0), 0u) << Boxes()[0];
    EXPECT_EQ(CardKey(*card, KeyRole::Main), TransportKey());
}

TEST_P(Issue, ExternalAuthenticationKeyRefusedOnAWalletCardHasItsOwnCode) {
    PutUserCard(1);
    ASSERT_EQ(Run(0, kKindWallet), 0);
    card->fault = [](const Bytes& c) -> std::optional<Bytes> {
        if (c.size() > 4 && c[0] == 0x84 && c[1] == 0xD4) return H("6A80");
        return std::nullopt;
    };
    Forget();
    EXPECT_EQ(Run('B', kKindId), 67);
    EXPECT_EQ(FileData(*card, 0x0015), PublicRecord('B')) << "the files stay as they were";
}

TEST_P(Issue, RefusedKeyWriteStopsWithItsStepCode) {
    PutUserCard(1);
    // The card refuses the second TAC key (the fifth key write).
    int keyWrites = 0;
    card->fault = [&keyWrites](const Bytes& c) -> std::optional<Bytes> {
        if (c.size() > 4 && c[0] == 0x84 && c[1] == 0xD4 && ++keyWrites == 5) return H("6988");
        return std::nullopt;
    };
    EXPECT_EQ(Run(0, kKindBoth), 52);
    EXPECT_EQ(CardKey(*card, KeyRole::Tac, 1), UserCardKey(23)) << "an issue is not undone";
    EXPECT_FALSE(Boxes().empty());
}

TEST_P(Issue, MalformedAidOrArgumentsAreRefusedWithNothingSent) {
    PutUserCard(1);
    const std::string aid31(kAidText, 31);
    const std::string aid33 = std::string(kAidText) + "0";
    const std::string aid600(600, 'A');
    for (const std::string& aid : {aid31, aid33, aid600, std::string("D156000040102030000000110000000G")}) {
        SCOPED_TRACE(aid.size());
        EXPECT_EQ(CheckUserCardApp(aid.c_str(), ctx, kCardNumber.data()), -2);
        const int code = GetParam() == Form::Hsm ? IssueHsm(1, 0, kKindBoth, kAppId, aid.c_str())
                                                 : IssueLocal(1, 0, kKindBoth, table, aid.c_str());
        EXPECT_EQ(code, 2);
    }
    EXPECT_EQ(GetParam() == Form::Hsm ? IssueHsm(1, 0, 4) : IssueLocal(1, 0, 4, table), 5);
    EXPECT_EQ(GetParam() == Form::Hsm ? IssueHsm(1, 0, 0) : IssueLocal(1, 0, 0, table), 5);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(CardKey(*card, KeyRole::Main), TransportKey());
}

// The card number keeps eight digits of the application id: a larger id would share its card
// number and keys with another one.
TEST_F(CpuUserTest, HsmIssueRefusesApplicationIdsOfNineDigits) {
    PutUserCard(1);
    EXPECT_EQ(IssueHsm(1, 0, kKindBoth, 100000000), 5);
    EXPECT_EQ(IssueHsm(1, 0, kKindBoth, 120130001), 5);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Boxes().size(), 2u);
    EXPECT_EQ(IssueHsm(1, 0, kKindBoth, 99999999), 0) << "the largest id with eight digits";
}

// A failed HSM command stops the issue with the step's code and shows one message, the HSM
// command's: never a second one with the card's last status (90 00) as an error.
TEST_F(CpuUserTest, HsmFailureOfAKeyLoadStopsTheIssueWithOneMessage) {
    struct Case {
        const char* what;
        sim::hsm::HsmSimFaults faults;
        std::string box;
    };
    const Case cases[] = {
        {"refused", {.errorCode = 0x21}, "[发CPU用户卡,替换维护密钥]加密机加密指令失败,加密机返回的错误代码是:21."},
        {"reply cut off", {.closeMidReply = true}, "[发CPU用户卡,替换维护密钥]通信失败(接收加密机接口服务器数据失败)！"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PutUserCard(1);
        Forget();
        Hsm().SetFaults(c.faults);
        EXPECT_EQ(IssueHsm(1, 0, kKindBoth), 42) << "the main key is written locally, the maintenance key by the HSM";
        EXPECT_EQ(CardKey(*card, KeyRole::Main), kAppMainKey);
        EXPECT_EQ(CardKey(*card, KeyRole::Maintenance, 1), Key16{});
        EXPECT_EQ(Boxes(), std::vector<std::string>{c.box});
        Hsm().SetFaults({});
    }
}

}  // namespace
}  // namespace cpuuser_test
