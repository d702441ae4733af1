// Key-card issue, wash and key export on simulated key cards, with the card swaps a user makes
// when the message boxes ask for them. The key tables are checked against keys computed apart
// from the engine and the simulated cards (the test's own copy of the platform keys, the
// diversification on OpenSSL).
#include "card_engine/keycard/key_card_checks.h"
#include "card_engine/keycard/key_card_issue.h"
#include "card_engine/keycard/tests/key_card_rig.h"
#include "card_engine/keycard/tests/platform_keys.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace keycard_test {
namespace {

const char* const kInsertRoot = "请插入NORIX平台根卡....";
const char* const kSwapForMother = "请取出NORIX平台根密钥卡，然后在同一卡槽插入新的密钥卡以发行企业母卡....";
const char* const kSwapForUserMother = "请取出NORIX平台企业母卡，然后在同一卡槽插入新的密钥卡以发行企业用户母卡....";
const char* const kInsertToWash = "请插入需要洗的密钥卡....";

bool Starts(const Bytes& command, std::initializer_list<std::uint8_t> head) {
    return command.size() >= head.size() && std::equal(head.begin(), head.end(), command.begin());
}

// Refuses the n-th command (counted from 1) that starts with `head`, with status `sw`.
std::function<std::optional<Bytes>(const Bytes&)> RefuseNth(const Bytes& h, int n, Bytes sw = {0x69, 0x85}) {
    auto seen = std::make_shared<int>(0);
    return [h, n, sw, seen](const Bytes& c) -> std::optional<Bytes> {
        if (c.size() >= h.size() && std::equal(h.begin(), h.end(), c.begin()) && ++*seen == n) return sw;
        return std::nullopt;
    };
}

// The user card number of serial 20130303: "8600020" + "20130303" + its check digit 4.
constexpr std::int32_t kUserCardSerial = 20130303;
constexpr sim::crypto::Block kUserCardNumber = {0x86, 0x00, 0x02, 0x02, 0x01, 0x30, 0x30, 0x34};

class KeyCardIssue : public KeyCardTest {
protected:
    // A blank card opens with the transport key and has no key-card application.
    bool IsBlank() {
        KeyCardInfo info;
        const bool noApp = KeyCardDetect(ctx, info) == -2;
        ForgetBoxes();
        return noApp;
    }

    // The three cards of enterprise 300 issued through the engine, the user putting each new
    // card into the reader when asked.
    struct Tree {
        std::shared_ptr<TestKeyCard> root, mother, userMother;
    };
    Tree IssueTree() {
        Tree t{Blank(), Blank(), Blank()};
        Put(t.root);
        RootKeyTable rootKeys;
        DefaultRootKeys(rootKeys);
        std::uint32_t cv = 0;
        EXPECT_EQ(WriteRootCard(&cv, ctx, rootKeys, 2013), 0);
        EnterpriseKeyTable table;
        EXPECT_EQ(TransferEnterpriseKeys(table, ctx, 300), 0);
        Script().Then(SwapTo(t.mother));
        EXPECT_EQ(IssueEnterpriseMotherCard(&cv, MotherInfo(1, 300, 20200101, 20301231, 2013), ctx, table), 0);
        KeyCardInfo info;
        EXPECT_EQ(ExportEnterpriseKeys(ctx, info, table, 300), 0);
        info.kind = kUserMotherCard;
        Script().Then(SwapTo(t.userMother));
        EXPECT_EQ(IssueUserMotherCard(&cv, info, ctx, table), 0);
        ForgetBoxes();
        return t;
    }
};

TEST_F(KeyCardIssue, IssuesTheKeyTreeFromBlankCards) {
    const KeySet root = DefaultRootKeySet();
    const KeySet enterprise = DiversifyAll(root, IdText(300, true), false);
    const KeySet userMother = DiversifyAll(enterprise, IdText(300, false), /*fixedSix=*/true);
    const KeySet userCard = DiversifyAll(userMother, kUserCardNumber, /*fixedSix=*/true);

    // The root card.
    Put(Blank());
    RootKeyTable rootKeys;
    DefaultRootKeys(rootKeys);
    std::uint32_t connectValue = 0;
    ASSERT_EQ(WriteRootCard(&connectValue, ctx, rootKeys, 2013), 0);
    EXPECT_EQ(connectValue, 0xFFFFFFFFu);
    EXPECT_EQ(Boxes(), std::vector<std::string>{kInsertRoot});
    KeyCardInfo expectedRoot;
    expectedRoot.kind = kRootCard;
    expectedRoot.rootMark = 1;
    expectedRoot.validFrom = 20121119;
    expectedRoot.validTo = 21121119;
    expectedRoot.applicationId = 2013;
    KeyCardInfo read;
    ASSERT_EQ(KeyCardDetect(ctx, read), 0);
    EXPECT_EQ(read, expectedRoot);

    // The enterprise keys from the root card, then the blank card that replaces it.
    ForgetBoxes();
    EnterpriseKeyTable enterpriseTable;
    ASSERT_EQ(TransferEnterpriseKeys(enterpriseTable, ctx, 300), 0);
    ExpectTable(enterpriseTable, enterprise, "enterprise keys");
    KeyCardInfo motherInfo = MotherInfo(kEnterpriseMotherCard, 300, 20261201, 20311130, 2013);
    SetInfoText(motherInfo.issuingUnit, "\xC4\xCF\xB1\xB1\xB5\xA5\xCE\xBB NORTH UNIT, A NAME TOO LONG FOR ITS FIELD");
    SetInfoText(motherInfo.customerName, "\xBF\xCD\xBB\xA7");
    SetInfoText(motherInfo.customerAddress, "1 Harbour Road");
    motherInfo.customerType = 13;
    motherInfo.operatorId = 7;
    Script().Then(SwapTo(Blank()));
    connectValue = 0;
    ASSERT_EQ(IssueEnterpriseMotherCard(&connectValue, motherInfo, ctx, enterpriseTable), 0);
    EXPECT_EQ(connectValue, 0xFFFFFFFFu);
    EXPECT_EQ(Boxes(), std::vector<std::string>{kSwapForMother});
    EXPECT_EQ(0, std::memcmp(enterpriseTable.slot[6], KeyFromText(kOracleAppMainKey).data(), 16));
    ASSERT_EQ(KeyCardDetect(ctx, read), 0);
    EXPECT_EQ(read, motherInfo);

    // The user mother card's keys from the enterprise mother card, then the blank card.
    ForgetBoxes();
    EnterpriseKeyTable userMotherTable;
    KeyCardInfo fromMother;
    ASSERT_EQ(ExportEnterpriseKeys(ctx, fromMother, userMotherTable, 300), 0);
    EXPECT_EQ(fromMother, motherInfo);
    ExpectTable(userMotherTable, userMother, "user mother keys");
    KeyCardInfo userInfo = fromMother;
    userInfo.kind = kUserMotherCard;
    userInfo.operatorId = 8;
    userInfo.applicationId = 2014;
    Script().Then(SwapTo(Blank()));
    ASSERT_EQ(IssueUserMotherCard(&connectValue, userInfo, ctx, userMotherTable), 0);
    EXPECT_EQ(Boxes(), std::vector<std::string>{kSwapForUserMother});
    ASSERT_EQ(KeyCardDetect(ctx, read), 0);
    EXPECT_EQ(read, userInfo);

    // A user card's keys from the user mother card, all of them and one.
    ForgetBoxes();
    EnterpriseKeyTable userCardTable;
    ASSERT_EQ(ExportUserMotherKeys(ctx, userCardTable, kUserCardNumber.data(), 300), 0);
    ExpectTable(userCardTable, userCard, "user card keys");
    std::uint8_t loadKey[16] = {};
    ASSERT_EQ(DiversifyByUserMotherCard(ctx, kUserCardSerial, loadKey, 13), 0);
    EXPECT_EQ(0, std::memcmp(loadKey, userCard[13].data(), 16));
    EXPECT_TRUE(Boxes().empty());
}

// What each issued card stores, read from the simulated card itself: its MF key, the key-card
// application under its own DF id with the application main key, the maintenance key, the 38
// keys to diversify and the protect key, and the information file.
TEST_F(KeyCardIssue, IssuedCardsHoldTheLayoutOfTheirKind) {
    using sim::cpucard::Directory;
    const KeySet root = DefaultRootKeySet();
    const KeySet enterprise = DiversifyAll(root, IdText(300, true), false);
    const KeySet userMother = DiversifyAll(enterprise, IdText(300, false), /*fixedSix=*/true);
    const Tree tree = IssueTree();

    struct Expected {
        const char* what;
        std::shared_ptr<TestKeyCard> card;
        Key16 mfKey;
        std::uint16_t dfId, otherDfId;
        Key16 maintenanceKey;
        KeySet keys;  // the keys to diversify
        std::int8_t kind;
    };
    KeySet enterpriseHeld = enterprise, userMotherHeld = userMother;
    enterpriseHeld[6] = userMotherHeld[6] = KeyFromText(kOracleAppMainKey);
    // clang-format off
    const Expected cards[] = {
        {"root card", tree.root, KeyFromText(kOracleRootMfKey), 0xDF02, 0xDF01,
         KeyFromText(kOracleRootMaintenanceKey), root, kRootCard},
        {"enterprise mother card", tree.mother, enterprise[4], 0xDF01, 0xDF02, enterprise[7], enterpriseHeld,
         kEnterpriseMotherCard},
        {"user mother card", tree.userMother, userMother[4], 0xDF01, 0xDF02, userMother[7], userMotherHeld,
         kUserMotherCard},
    };
    // clang-format on
    auto expectKey = [](Directory& dir, std::uint8_t type, std::uint8_t index, std::uint8_t usage, const Key16& value,
                        const std::string& what) {
        const sim::cpucard::Key* key = dir.FindKey(type, index);
        ASSERT_NE(key, nullptr) << what;
        EXPECT_EQ(KeyToText(key->value), KeyToText(value)) << what;
        ASSERT_GE(key->attributes.size(), 3u) << what;
        EXPECT_EQ(key->attributes[2], usage) << what;
    };
    for (const Expected& e : cards) {
        Directory& mf = e.card->Mf();
        ASSERT_EQ(mf.keys.size(), 1u) << e.what;
        expectKey(mf, 0x00, 0, 0x00, e.mfKey, std::string(e.what) + ": MF main control key");
        EXPECT_EQ(mf.FindChild(e.otherDfId), nullptr) << e.what;
        Directory* df = mf.FindChild(e.dfId);
        ASSERT_NE(df, nullptr) << e.what;
        EXPECT_EQ(std::string(df->name.begin(), df->name.end()), "NORIXKCAID201303") << e.what;
        EXPECT_EQ(df->keys.size(), 3u + kKeyCount) << e.what;
        expectKey(*df, 0x00, 0, 0x00, KeyFromText(kOracleAppMainKey), std::string(e.what) + ": application main key");
        expectKey(*df, 0x01, 0, 0x00, e.maintenanceKey, std::string(e.what) + ": maintenance key");
        expectKey(*df, 0x2E, 0, 0x00, KeyFromText(kOracleProtectKey), std::string(e.what) + ": protect key");
        for (std::size_t i = 0; i < kKeyCount; ++i)
            expectKey(*df, 0x0F, static_cast<std::uint8_t>(i), 0x80, e.keys[i],
                      std::string(e.what) + ": key " + std::to_string(i));
        const sim::cpucard::ElementaryFile* record = df->FindFile(0x0015);
        ASSERT_NE(record, nullptr) << e.what;
        ASSERT_GE(record->data.size(), kKeyCardInfoSize) << e.what;
        EXPECT_EQ(record->data[36], static_cast<std::uint8_t>(e.kind)) << e.what;
        EXPECT_EQ(record->data[38], e.kind == kRootCard ? 1 : 0) << e.what;
    }
}

TEST_F(KeyCardIssue, ARootCardFromTheRootKeyFileSetting) {
    // A platform of its own: root keys from a key file.
    KeySet fileKeys{};
    const std::string path = ::testing::TempDir() + "keycard_root_keys_" + std::to_string(::getpid()) + ".txt";
    {
        std::ofstream file(path);
        for (std::size_t i = 0; i < kKeyCount; ++i) {
            for (std::size_t j = 0; j < 16; ++j) fileKeys[i][j] = static_cast<std::uint8_t>(0xA0 + i + j);
            file << "root " << i << " " << KeyToText(fileKeys[i]) << "\n";
        }
    }
    ::setenv(kRootKeyFileVariable, path.c_str(), 1);
    RootKeyTable rootKeys;
    std::string error;
    const bool loaded = LoadRootKeys(rootKeys, error);
    ::unsetenv(kRootKeyFileVariable);
    std::remove(path.c_str());
    ASSERT_TRUE(loaded) << error;

    Put(Blank());
    std::uint32_t connectValue = 0;
    ASSERT_EQ(WriteRootCard(&connectValue, ctx, rootKeys, 9), 0);
    EnterpriseKeyTable table;
    ASSERT_EQ(TransferEnterpriseKeys(table, ctx, 1), 0);  // id text 01000000
    ExpectTable(table, DiversifyAll(fileKeys, IdText(1, true), false), "enterprise 1 of the file's root keys");
}

TEST_F(KeyCardIssue, ExportsRefuseAnotherEnterpriseOrKind) {
    const std::uint8_t number[8] = {0x86, 0x00, 0x02, 0x01, 0x23, 0x45, 0x67, 0x85};
    EnterpriseKeyTable table;
    KeyCardInfo info;
    std::uint8_t key[16];

    IssueMother(MotherInfo(kEnterpriseMotherCard, 7, 20200101, 20301231, 1));
    EXPECT_EQ(ExportEnterpriseKeys(ctx, info, table, 8), 1);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"企业母卡验证不符，请使用正确的企业母卡发行企业的用户母卡或PSAM卡！"});
    EXPECT_EQ(info.enterpriseId, 7u);  // the record as read

    ForgetBoxes();
    EXPECT_EQ(ExportUserMotherKeys(ctx, table, number, 7), 2);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"NORIX平台企业用户母卡校验失败（密钥卡类型错误）！"});

    ForgetBoxes();
    IssueMother(MotherInfo(kUserMotherCard, 7, 20200101, 20301231, 1));
    EXPECT_EQ(ExportUserMotherKeys(ctx, table, number, 8), 1);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"NORIX平台企业用户母卡校验失败！"});

    ForgetBoxes();
    TakeOut();
    EXPECT_EQ(ExportUserMotherKeys(ctx, table, number, 7), -1);
    EXPECT_EQ(ExportEnterpriseKeys(ctx, info, table, 7), 1);
    EXPECT_EQ(TransferEnterpriseKeys(table, ctx, 7), 1);
    EXPECT_EQ(DiversifyByUserMotherCard(ctx, 1, key, 8), 1);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"无法检测到NORIX平台企业用户母卡，请确定卡已插好！",
                                                 "无法检测到NORIX平台企业母卡，请确定卡已插好！",
                                                 "无法检测到NORIX平台根密钥卡，请确定卡已插好！",
                                                 "无法检测到NORIX平台企业用户母卡，请确定卡已插好！"}));

    // A blank card does not open.
    ForgetBoxes();
    Put(Blank());
    EXPECT_EQ(TransferEnterpriseKeys(table, ctx, 7), -2);
    EXPECT_EQ(ExportEnterpriseKeys(ctx, info, table, 7), -2);
    EXPECT_EQ(ExportUserMotherKeys(ctx, table, number, 7), -2);
    EXPECT_EQ(DiversifyByUserMotherCard(ctx, 1, key, 8), -2);
}

TEST_F(KeyCardIssue, AKeyThatFailsStopsTheExportWithItsOwnCode) {
    const std::uint8_t number[8] = {};
    struct Case {
        const char* what;
        std::int8_t kind;
        int key;  // the key whose DIVERSIFY the card refuses
        int result;
        std::function<int(const CardOpContext&, EnterpriseKeyTable&)> run;
    };
    // clang-format off
    const Case cases[] = {
        {"transfer, key 1", 0, 1, -4,
         [](const CardOpContext& c, EnterpriseKeyTable& t) { return TransferEnterpriseKeys(t, c, 300); }},
        {"enterprise export, key 5", 1, 5, -8,
         [](const CardOpContext& c, EnterpriseKeyTable& t) {
             KeyCardInfo info;
             return ExportEnterpriseKeys(c, info, t, 300);
         }},
        {"user mother export, key 0 (as a failed read)", 2, 0, -3,
         [&](const CardOpContext& c, EnterpriseKeyTable& t) { return ExportUserMotherKeys(c, t, number, 300); }},
        {"user mother export, key 37", 2, 37, -40,
         [&](const CardOpContext& c, EnterpriseKeyTable& t) { return ExportUserMotherKeys(c, t, number, 300); }},
    };
    // clang-format on
    for (const Case& c : cases) {
        auto card = IssueMother(MotherInfo(c.kind, 300, 20200101, 20301231, 1));
        card->fault = [key = c.key](const Bytes& command) -> std::optional<Bytes> {
            if (Starts(command, {0x80, 0xF6, 0x80, static_cast<std::uint8_t>(key)})) return Bytes{0x6A, 0x88};
            return std::nullopt;
        };
        EnterpriseKeyTable table;
        EXPECT_EQ(c.run(ctx, table), c.result) << c.what;
        ASSERT_EQ(Boxes().size(), 1u) << c.what;
        EXPECT_NE(Boxes()[0].find("处理出错,错误码:6a 88"), std::string::npos) << Boxes()[0];
        ForgetBoxes();
    }
}

TEST_F(KeyCardIssue, IssueStopsAtTheFailingStepWithItsCode) {
    struct Case {
        const char* what;
        Bytes head;
        int n;
        int result;
    };
    // clang-format off
    const Case cases[] = {
        {"transport key refused", {0x00, 0x82}, 1, -1},
        {"MF key", {0x84, 0xD4}, 1, -2},
        {"DF not created", {0x80, 0xE0, 0xDF, 0x02}, 1, -4},
        {"DF not selected", {0x00, 0xA4, 0x00, 0x00, 0x02, 0xDF, 0x02}, 1, -5},
        {"key file", {0x80, 0xE0, 0x00, 0x00, 0x07, 0x3F}, 1, -6},
        {"application main key", {0x84, 0xD4}, 2, -6},
        {"application maintenance key", {0x84, 0xD4}, 3, -7},
        {"root key 6", {0x84, 0xD4}, 10, -2},
        {"protect key", {0x84, 0xD4}, 42, -3},
        {"information file not created", {0x80, 0xE0, 0x00, 0x15}, 1, -6},
        {"information file not selected", {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x15}, 1, -4},
        {"record not written", {0x00, 0xD6}, 1, -7},
    };
    // clang-format on
    RootKeyTable rootKeys;
    DefaultRootKeys(rootKeys);
    for (const Case& c : cases) {
        auto card = Blank();
        card->fault = RefuseNth(c.head, c.n);
        Put(card);
        std::uint32_t connectValue = 0;
        EXPECT_EQ(WriteRootCard(&connectValue, ctx, rootKeys, 1), c.result) << c.what;
        EXPECT_EQ(connectValue, 0u) << c.what;
        EXPECT_EQ(Boxes(), (std::vector<std::string>{kInsertRoot, "[创建NORIX平台根卡]处理出错,错误码:69 85"}))
            << c.what;
        ForgetBoxes();
    }

    // No card.
    TakeOut();
    std::uint32_t connectValue = 0;
    EXPECT_EQ(WriteRootCard(&connectValue, ctx, rootKeys, 1), 1);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{kInsertRoot, "无法检测到NORIX平台根卡，请确定卡已插好！"}));
    ForgetBoxes();
    EnterpriseKeyTable table;
    EXPECT_EQ(IssueEnterpriseMotherCard(&connectValue, KeyCardInfo{}, ctx, table), 1);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{kSwapForMother, "无法检测到NORIX平台新的密钥卡，请确定卡已插好！"}));
}

// Where the system gives the reason, the message says it after the operation's own text: the
// readers' service missing (and which provider was asked) rather than only "no card"; a key
// card that is not blank rather than only its status words. The reason goes with that one message.
TEST_F(KeyCardIssue, FailuresSayTheirReasonAfterTheirOwnText) {
    RootKeyTable rootKeys;
    DefaultRootKeys(rootKeys);
    std::uint32_t connectValue = 0;
    ::unsetenv("NORIX_PCSC_PROVIDER");
    const std::shared_ptr<platform::PcscApi> readers = platform::CurrentPcscApi();
    platform::SetPcscApi(platform::MakeNoServiceApi());
    EXPECT_EQ(WriteRootCard(&connectValue, ctx, rootKeys, 1), 1);
    platform::SetPcscApi(readers);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{
                           kInsertRoot, "无法检测到NORIX平台根卡，请确定卡已插好！(原因:读卡器服务不可用，卡片本身未必有问题。"
                                        "NORIX_PCSC_PROVIDER=pcsclite所指的PC/SC服务无法连接，请启动pcscd，或设置"
                                        "NORIX_PCSC_PROVIDER=sim使用卡台)"}));
    ForgetBoxes();

    // With the service back and no card, the message is the operation's alone.
    TakeOut();
    EXPECT_EQ(WriteRootCard(&connectValue, ctx, rootKeys, 1), 1);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{kInsertRoot, "无法检测到NORIX平台根卡，请确定卡已插好！"}));
    ForgetBoxes();

    // A root card offered for a second root card refuses the blank cards' transport key.
    IssueRoot(1);
    ForgetBoxes();
    EXPECT_EQ(WriteRootCard(&connectValue, ctx, rootKeys, 1), -1);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{
                           kInsertRoot, "[创建NORIX平台根卡]处理出错,错误码:63 00(原因:该卡不接受空白密钥卡的传输密钥，"
                                        "不是空白卡(已发行过或上次发行中断)，请先洗卡，或换一张空白密钥卡)"}));
}

TEST_F(KeyCardIssue, AHalfIssuedCardIsWashedOnceItsMfKeyIsTheIssuedOne) {
    struct Case {
        const char* what;
        Bytes head;  // the command the card refuses during the issue
        int n;
        int issueResult;
        int washResult;  // with the root card's MF key
    };
    // clang-format off
    const Case cases[] = {
        {"stopped before the MF key", {0x84, 0xD4}, 1, -2, -1},
        {"stopped at the DF", {0x80, 0xE0, 0xDF, 0x02}, 1, -4, 0},
        {"stopped among the root keys", {0x84, 0xD4}, 20, -2, 0},
        {"stopped at the record", {0x00, 0xD6}, 1, -7, 0},
    };
    // clang-format on
    RootKeyTable rootKeys;
    DefaultRootKeys(rootKeys);
    for (const Case& c : cases) {
        auto card = Blank();
        card->fault = RefuseNth(c.head, c.n);
        Put(card);
        std::uint32_t connectValue = 0;
        ASSERT_EQ(WriteRootCard(&connectValue, ctx, rootKeys, 1), c.issueResult) << c.what;
        card->fault = nullptr;
        EXPECT_EQ(WashKeyCard(ctx, kOracleRootMfKey, &connectValue), c.washResult) << c.what;
        ForgetBoxes();
        // Either way the card is blank now and issues.
        EXPECT_TRUE(IsBlank()) << c.what;
        EXPECT_EQ(WriteRootCard(&connectValue, ctx, rootKeys, 1), 0) << c.what;
        ForgetBoxes();
    }
}

TEST_F(KeyCardIssue, BadKeyTextsAreRefusedBeforeTheCardIsTouched) {
    auto card = Blank();
    Put(card);
    RootKeyTable rootKeys;
    DefaultRootKeys(rootKeys);
    rootKeys.key[12][31] = 'G';
    std::uint32_t connectValue = 0;
    EXPECT_EQ(WriteRootCard(&connectValue, ctx, rootKeys, 1), -2);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"NORIX平台根密钥12不是32位十六进制数，未发行根卡！"});
    EXPECT_EQ(card->commands, 0);

    ForgetBoxes();
    for (const char* bad : {"", "7B2E19C4A85D03F6E7B2C94A18D5F03", "7B2E19C4A85D03F6E7B2C94A18D5F0366"}) {
        EXPECT_EQ(WashKeyCard(ctx, bad, &connectValue), -1) << bad;
    }
    EXPECT_EQ(WashKeyCard(ctx, nullptr, &connectValue), -1);
    EXPECT_EQ(card->commands, 0);
    EXPECT_EQ(connectValue, 0u);

    // Still a blank card.
    DefaultRootKeys(rootKeys);
    ForgetBoxes();
    EXPECT_EQ(WriteRootCard(&connectValue, ctx, rootKeys, 1), 0);
}

TEST_F(KeyCardIssue, WashesEveryKindBackToABlankCardThatIssuesAgain) {
    const Tree tree = IssueTree();
    std::uint32_t connectValue = 0;
    char washKey[33];

    // The user mother card, with its parent the enterprise mother card asked for first.
    Put(tree.mother);
    ASSERT_EQ(KeyCardCheckParent(ctx, kUserMotherCard, 300, washKey), 0);
    Script().Then(SwapTo(tree.userMother));
    ASSERT_EQ(WashKeyCard(ctx, washKey, &connectValue), 0);
    EXPECT_EQ(connectValue, 0xFFFFFFFFu);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"请插入企业母卡....", kInsertToWash}));
    ForgetBoxes();
    EXPECT_TRUE(IsBlank());

    // The enterprise mother card, with the root card.
    Put(tree.root);
    ASSERT_EQ(KeyCardCheckParent(ctx, kEnterpriseMotherCard, 300, washKey), 0);
    Script().Then(SwapTo(tree.mother));
    connectValue = 0;
    ASSERT_EQ(WashKeyCard(ctx, washKey, &connectValue), 0);
    EXPECT_EQ(connectValue, 0xFFFFFFFFu);
    ForgetBoxes();
    EXPECT_TRUE(IsBlank());

    // The root card needs no parent.
    Put(tree.root);
    ASSERT_EQ(WashKeyCard(ctx, kOracleRootMfKey, &connectValue), 0);
    EXPECT_EQ(Boxes(), std::vector<std::string>{kInsertToWash});
    ForgetBoxes();
    EXPECT_TRUE(IsBlank());

    // All three issue again.
    RootKeyTable rootKeys;
    DefaultRootKeys(rootKeys);
    EXPECT_EQ(WriteRootCard(&connectValue, ctx, rootKeys, 2013), 0);
    EnterpriseKeyTable table;
    EXPECT_EQ(TransferEnterpriseKeys(table, ctx, 300), 0);
    Script().Then(SwapTo(tree.mother));
    EXPECT_EQ(IssueEnterpriseMotherCard(&connectValue, MotherInfo(1, 300, 20200101, 20301231, 1), ctx, table), 0);
    Script().Then(SwapTo(tree.userMother));
    EXPECT_EQ(IssueUserMotherCard(&connectValue, MotherInfo(2, 300, 20200101, 20301231, 1), ctx, table), 0);
}

TEST_F(KeyCardIssue, AFailedWashIsAFailureAndSaysWhereTheCardStands) {
    const KeySet enterprise = DiversifyAll(DefaultRootKeySet(), IdText(300, true), false);
    auto root = IssueRoot(5);
    std::uint32_t connectValue = 0;

    // The card refuses the erase: it keeps its directories, keys and MF key.
    root->fault = RefuseNth({0x80, 0x0E}, 1, {0x65, 0x81});
    EXPECT_EQ(WashKeyCard(ctx, kOracleRootMfKey, &connectValue), -3);
    EXPECT_EQ(connectValue, 0u);
    ASSERT_EQ(Boxes().size(), 2u);
    EXPECT_EQ(Boxes()[1],
              "[密钥卡洗卡时删除相关目录和文件]处理出错,错误码:65 81\n"
              "洗卡未完成：卡上的目录和密钥未被删除，该卡仍是原来的密钥卡，不是空白卡。");
    ForgetBoxes();
    root->fault = nullptr;
    KeyCardInfo info;
    ASSERT_EQ(KeyCardDetect(ctx, info), 0);
    EXPECT_EQ(info.applicationId, 5u);
    EnterpriseKeyTable table;
    ASSERT_EQ(TransferEnterpriseKeys(table, ctx, 300), 0);
    ExpectTable(table, enterprise, "keys after the failed wash");

    // A wrong MF key: refused, nothing changes.
    EXPECT_EQ(WashKeyCard(ctx, kOracleTransportKey, &connectValue), -1);
    EXPECT_EQ(Boxes().back().rfind("[密钥卡洗卡时外部认证失败]处理出错,错误码:63", 0), 0u) << Boxes().back();
    ForgetBoxes();
    ASSERT_EQ(KeyCardDetect(ctx, info), 0);

    // Washed once the card erases.
    EXPECT_EQ(WashKeyCard(ctx, kOracleRootMfKey, &connectValue), 0);
    ForgetBoxes();
    EXPECT_TRUE(IsBlank());

    // A blank card is not washed: its MF key is still the transport key.
    EXPECT_EQ(WashKeyCard(ctx, kOracleRootMfKey, &connectValue), -1);

    // The rebuilding after the erase fails.
    ForgetBoxes();
    for (const Bytes& head : {Bytes{0x80, 0xE0}, Bytes{0x80, 0xD4}}) {
        auto card = IssueRoot(5);
        card->fault = RefuseNth(head, 1);
        EXPECT_EQ(WashKeyCard(ctx, kOracleRootMfKey, &connectValue), -6);
        EXPECT_EQ(Boxes().back(), "[对握奇的密钥卡进行洗卡]处理出错,错误码:69 85");
        ForgetBoxes();
    }
    // No card.
    TakeOut();
    EXPECT_EQ(WashKeyCard(ctx, kOracleRootMfKey, &connectValue), 1);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{kInsertToWash, "无法检测到NORIX平台密钥卡，请确定卡已插好！"}));
}

}  // namespace
}  // namespace keycard_test
