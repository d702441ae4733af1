// PSAM issue and wash when a step fails: each step's code and message, the card left as far as
// the issue got and brought back by the wash, the HSM's own keys that must agree with the PSAM
// transport key, and the checks made before anything is written.
#include "card_engine/psam/psam_issue.h"
#include "card_engine/psam/tests/psam_rig.h"
#include "card_engine/keycard/tests/platform_keys.h"
#include "sim/card/test_bytes.h"

#include <gtest/gtest.h>

#include <cstring>

namespace psam_test {
namespace {

using keycard_test::KeyFromText;
using sim::test_bytes::H;

constexpr std::uint32_t kEnterprise = 300;
constexpr std::uint32_t kTerminal = 0x01020304;
const char* const kIssuePrompt = "请取出NORIX平台企业母卡，然后在同一卡槽插入新的PSAM卡以发行机具安全模块卡....";
const char* const kParentPrompt = "请插入待洗PSAM的上级企业母卡....";
const char* const kWashPrompt = "请插入需要洗的PSAM卡....";
const char* const kNoPsam = "无法检测到NORIX平台PSAM卡，请确定卡已插好！";

std::string Refused(const std::string& step, const char* sw = "69 85") { return "[" + step + "]处理出错,错误码:" + sw; }
// The transport key refused by a card that is no blank PSAM: the step's text, then why.
const std::string kNotBlank = Refused("发PSM卡,传输密钥外部认证", "63 00") +
                              "(原因:该卡不接受空白PSAM卡的传输密钥，不是空白卡(已发行过或上次发行中断)，"
                              "请先洗卡，或换一张空白PSAM卡)";

Key16 Transport() { return KeyFromText(keycard_test::kOracleTransportKey); }

bool AnySent(const std::vector<Bytes>& sent, const Bytes& head) {
    for (const Bytes& c : sent)
        if (c.size() >= head.size() && std::equal(head.begin(), head.end(), c.begin())) return true;
    return false;
}

class PsamFaults : public PsamTest {
protected:
    // The PSAM, whatever a failed issue left on it, issued again by key card: washed first when
    // its MF main control key is no longer the transport key.
    void ExpectReissuable(std::shared_ptr<TestPsam> psam, std::shared_ptr<TestKeyCard> mother) {
        psam->fault = nullptr;
        ForgetBoxes();
        if (psam->MfKey(0x00) != Transport()) {
            ASSERT_EQ(WashByKeyCard(mother, psam, kEnterprise), 0);
        }
        ASSERT_EQ(IssueByKeyCard(mother, psam, kEnterprise, kTerminal), 0);
        EXPECT_EQ(psam->MfKey(0x00), ExportedKeys(kEnterprise)[4]);
        EXPECT_EQ(psam->AppKey(0x28, 0x01), ExportedKeys(kEnterprise)[33]);
    }
};

// Each step of the key-card issue refused in turn (the PSAM answers 69 85): the step's code, the
// swap prompt and the step's failure message, and the card brought back by a wash.
TEST_F(PsamFaults, KeyCardIssueStopsAtEachStepWithItsCodeAndTheCardIsWashedBack) {
    const struct {
        const char* what;
        Bytes head;
        int nth;
        int code;
        const char* step;
    } rows[] = {
        {"transport key", H("0082"), 1, -1, "发PSM卡,传输密钥外部认证"},
        {"MF main control key", H("84D4"), 1, -2, "发PSM卡,写卡主控"},
        {"MF maintenance key", H("84D4"), 2, -3, "发PSM卡,写卡维护"},
        {"select EF 0015", H("00A40000020015"), 1, -4, "发PSM卡,更新私有信息"},
        {"write EF 0015", H("04D6"), 1, -5, "发PSM卡,更新私有信息"},
        {"select EF 0016", H("00A40000020016"), 1, -6, "发PSM卡,更新公共信息"},
        {"write EF 0016", H("04D6"), 2, -7, "发PSM卡,更新公共信息"},
        {"select MF", H("00A40000023F00"), 1, -8, "发PSM卡,选择主目录"},
        {"new MF key", H("0082"), 2, -9, "创建PSAM卡空间的外部认证"},
        {"delete DF03", H("00E4"), 1, -10, "发PSM卡,删除应用目录"},
        {"create DF03", H("80E0DF03"), 1, -11, "发PSM卡,创建应用目录"},
        {"select DF03", H("00A4000002DF03"), 1, -12, "发PSM卡,选择应用目录"},
        {"key file", H("80E00000073F"), 1, -13, "发PSM卡,创建密钥文件"},
        {"application main key", H("84D4"), 3, -14, "发PSM卡,写应用主控"},
        {"application maintenance key", H("84D4"), 4, -15, "发PSM卡,写应用维护"},
        {"purchase key", H("84D4"), 5, -16, "发PSM卡,写消费密钥"},
        {"DES key", H("84D4"), 6, -17, "发PSM卡,装DES密钥"},
        {"M1 charge key", H("84D4"), 7, -17, "发PSM卡,装M1卡充值密钥"},
        {"CPU load key", H("84D4"), 8, -17, "发PSM卡,装CPU卡充值密钥"},
        {"M1 TAC key", H("84D4"), 9, -18, "发PSM卡,装M1卡计算TAC密钥"},
        {"DES and MAC key", H("84D4"), 10, -19, "发PSM卡,装装DES&MAC密钥"},
    };
    auto mother = MotherCard(kEnterprise);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto psam = BlankPsam();
        psam->fault = RefuseNth(row.head, row.nth);
        EXPECT_EQ(IssueByKeyCard(mother, psam, kEnterprise, kTerminal), row.code);
        EXPECT_EQ(connectValue, 0u) << "no connect value on failure";
        EXPECT_EQ(Boxes(), (std::vector<std::string>{kIssuePrompt, Refused(row.step)}));
        if (psam->MfKey(0x00) != Transport()) {
            // Stopped part-way: a retry without a wash says what the card is.
            psam->fault = nullptr;
            ForgetBoxes();
            EXPECT_EQ(IssueByKeyCard(mother, psam, kEnterprise, kTerminal), -1);
            EXPECT_EQ(Boxes(), (std::vector<std::string>{kIssuePrompt, kNotBlank}));
        }
        ExpectReissuable(psam, mother);
        ForgetBoxes();
    }
}

// A PSAM without DF03 (its deletion answered "file not found") is issued all the same, and so is
// one whose issue stopped between deleting DF03 and creating it again: the wash brings it back.
TEST_F(PsamFaults, AnAbsentDf03IsNothingToDelete) {
    auto mother = MotherCard(kEnterprise);
    auto noDf = BlankPsam();
    std::erase_if(noDf->Mf().children, [](const auto& d) { return d->fid == 0xDF03; });
    EXPECT_EQ(IssueByKeyCard(mother, noDf, kEnterprise, kTerminal), 0);
    EXPECT_EQ(noDf->AppKey(0x27, 0x01), ExportedKeys(kEnterprise)[34]);
    auto byHsm = BlankPsam();
    std::erase_if(byHsm->Mf().children, [](const auto& d) { return d->fid == 0xDF03; });
    EXPECT_EQ(IssueByHsm(byHsm, kEnterprise, kTerminal), 0);

    // Issue stopped with DF03 deleted: both washes create it again.
    for (bool hsmWash : {false, true}) {
        SCOPED_TRACE(hsmWash ? "HSM wash" : "key-card wash");
        ForgetBoxes();
        auto psam = BlankPsam();
        psam->fault = RefuseNth(H("80E0DF03"), 1);
        ASSERT_EQ(IssueByKeyCard(mother, psam, kEnterprise, kTerminal), -11);
        ASSERT_EQ(psam->Df03(), nullptr);
        psam->fault = nullptr;
        EXPECT_EQ(hsmWash ? WashByHsm(psam, kEnterprise) : WashByKeyCard(mother, psam, kEnterprise), 0);
        ASSERT_NE(psam->Df03(), nullptr);
        ExpectReissuable(psam, mother);
    }
}

// The HSM form: an HSM refusal or an unusable reply ends the step with the HSM exchange's
// message and sends nothing to the card; a card refusal shows the card's status; one failure
// shows one message; a refused challenge shows none, but for the public information update,
// which then shows its own.
TEST_F(PsamFaults, HsmIssueFailures) {
    const std::string mfStep = "发PSM卡,写卡主控";
    struct Row {
        const char* what;
        sim::hsm::HsmSimFaults hsm;
        Bytes refuse;  // a PSAM command refused, by its head ...
        int nth;       // ... and its number
        int code;
        std::vector<std::string> boxes;  // the step's own box of -7 is checked by its beginning only
    };
    // clang-format off
    const Row rows[] = {
        {"HSM refuses", {.errorCode = 0x10}, {}, 0, -2,
         {"[" + mfStep + "]加密机加密指令失败,加密机返回的错误代码是:10."}},
        // A record length that is not the command's 24 bytes is never copied into an APDU.
        {"key record length not the command's", {.patchOffset = 10, .patchValue = 0x30}, {}, 0, -2,
         {"[" + mfStep + "]通信失败(接收加密机接口服务器数据失败)！"}},
        {"reply shorter than its key record", {.replyLength = 20}, {}, 0, -2,
         {"[" + mfStep + "]通信失败(接收加密机接口服务器数据失败)！"}},
        {"card refuses the MF key", {}, H("84D4"), 1, -2, {"[" + mfStep + "]加载密钥写卡密钥指令失败，错误代码为:69 85."}},
        {"challenge refused", {}, H("0084"), 2, -2, {}},
        {"card refuses EF 0015", {}, H("04D6"), 1, -5,
         {"[发PSM卡,更新私有信息]加载密钥写卡密钥指令失败，错误代码为:69 85."}},
        {"card refuses EF 0016", {}, H("04D6"), 2, -7,
         {"[发PSM卡,更新公共信息]加载密钥写卡密钥指令失败，错误代码为:69 85."}},
        {"challenge refused for EF 0016", {}, H("0084"), 5, -7, {"[发PSM卡,更新公共信息]处理出错"}},
        {"card refuses the new MF key", {}, H("0082"), 2, -9,
         {"[创建PSAM卡空间的外部认证]加载密钥写卡密钥指令失败，错误代码为:69 85."}},
        {"card refuses to delete DF03", {}, H("00E4"), 1, -10, {Refused("发PSM卡,删除应用目录")}},
        {"card refuses the application main key", {}, H("84D4"), 3, -14,
         {"[发PSM卡,写应用主控]加载密钥写卡密钥指令失败，错误代码为:69 85."}},
        {"card refuses the M1 TAC key", {}, H("84D4"), 9, -18,
         {"[发PSM卡,装M1卡计算TAC密钥]加载密钥写卡密钥指令失败，错误代码为:69 85."}},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ForgetBoxes();
        ForgetCommands();
        Hsm().SetFaults(row.hsm);
        auto psam = BlankPsam();
        if (!row.refuse.empty()) psam->fault = RefuseNth(row.refuse, row.nth);
        EXPECT_EQ(IssueByHsm(psam, kEnterprise, kTerminal), row.code);
        EXPECT_EQ(connectValue, 0u) << "no connect value on failure";
        std::vector<std::string> boxes = Boxes();
        if (row.code == -7 && boxes.size() == 1 && row.boxes.size() == 1)
            boxes[0] = boxes[0].substr(0, row.boxes[0].size());
        EXPECT_EQ(boxes, row.boxes);
        if (row.refuse.empty()) {
            EXPECT_FALSE(AnySent(Sent(contact), H("84D4"))) << "nothing loaded into the card";
        }

        // Whatever the issue left, the HSM wash brings the card back and it is issued again.
        Hsm().SetFaults({});
        psam->fault = nullptr;
        ForgetBoxes();
        if (psam->MfKey(0x00) != Transport()) {
            ASSERT_EQ(WashByHsm(psam, kEnterprise), 0);
        }
        EXPECT_EQ(IssueByHsm(psam, kEnterprise, kTerminal), 0);
        EXPECT_EQ(psam->AppKey(0x00, 0x00), HsmKeys(kEnterprise)[6]);
    }
}

// The HSM's own keys 0 and 4 are the PSAM transport key: key 0 protects the MF main control key
// that the HSM issue loads, and key 4 becomes the MF key of a PSAM the HSM washes. When they
// differ, the HSM issue is refused by the blank card, and a PSAM washed by the HSM cannot be
// issued again in either form.
TEST_F(PsamFaults, HsmRawKeysZeroAndFourMustBeThePsamTransportKey) {
    const Key16 other = KeyFromText("00112233445566778899AABBCCDDEEFF");

    sim::hsm::KeyStore keyZero = sim::hsm::DefaultKeyStore();
    keyZero.undiversified[0] = other;
    StartHsm(keyZero);
    auto blank = BlankPsam();
    EXPECT_EQ(IssueByHsm(blank, kEnterprise, kTerminal), -2);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"[发PSM卡,写卡主控]加载密钥写卡密钥指令失败，错误代码为:69 88."});
    EXPECT_EQ(blank->MfKey(0x00), Transport()) << "the blank card keeps its transport key";

    sim::hsm::KeyStore keyFour = sim::hsm::DefaultKeyStore();
    keyFour.undiversified[4] = other;
    StartHsm(keyFour);
    ForgetBoxes();
    auto psam = BlankPsam();
    ASSERT_EQ(IssueByHsm(psam, kEnterprise, kTerminal), 0);
    ASSERT_EQ(WashByHsm(psam, kEnterprise), 0);
    EXPECT_EQ(psam->MfKey(0x00), other);
    ForgetBoxes();
    EXPECT_EQ(IssueByHsm(psam, kEnterprise, kTerminal), -1);
    EXPECT_EQ(Boxes(), std::vector<std::string>{kNotBlank});
    ForgetBoxes();
    EXPECT_EQ(IssueByKeyCard(MotherCard(kEnterprise), psam, kEnterprise, kTerminal), -1);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{kIssuePrompt, kNotBlank}));
}

// The key-card wash: the mother card is checked before anything is asked of the PSAM; a wrong
// key or a key text that is no key changes nothing; the key text is wiped on every way out.
TEST_F(PsamFaults, KeyCardWashChecksAndFailures) {
    auto mother = MotherCard(kEnterprise);
    auto psam = BlankPsam();
    ASSERT_EQ(IssueByKeyCard(mother, psam, kEnterprise, kTerminal), 0);
    const Key16 issuedMfKey = ExportedKeys(kEnterprise)[4];

    // Another enterprise's mother card: refused before its keys are used.
    ForgetBoxes();
    ForgetCommands();
    Put(contact, MotherCard(301));
    ForgetCommands();
    char key[36];
    std::memset(key, 'x', sizeof key);
    EXPECT_EQ(VerifyPsamParent(ctx, kEnterprise, key), -12);
    EXPECT_EQ(Boxes(),
              (std::vector<std::string>{kParentPrompt, "企业母卡校验错误，请正确插入需要洗的PSAM卡的企业母卡!"}));
    EXPECT_FALSE(AnySent(Sent(contact), H("80F6"))) << "no diversification";
    EXPECT_EQ(std::string(key, sizeof key), std::string(sizeof key, 'x')) << "no key text";

    // No key card: -11.
    TakeOut(contact);
    ForgetBoxes();
    EXPECT_EQ(VerifyPsamParent(ctx, kEnterprise, key), -11);

    // The mother card's key: the PSAM's MF main control key.
    Put(contact, mother);
    ASSERT_EQ(VerifyPsamParent(ctx, kEnterprise, key), 0);
    EXPECT_EQ(std::string(key), keycard_test::KeyToText(issuedMfKey));

    const int before = psam->commands;
    struct Row {
        const char* what;
        std::string text;
        bool psamIn;
        int code;
        std::vector<std::string> boxes;
    } rows[] = {
        {"no key text",
         "C80E3A91F25B7D06E4A9C13B8F5D2E7G",
         true,
         -1,
         {"洗卡密钥不是32位十六进制数，未对PSAM卡进行任何操作！"}},
        {"a short key text", "C80E3A91", true, -1, {"洗卡密钥不是32位十六进制数，未对PSAM卡进行任何操作！"}},
        {"no PSAM", keycard_test::KeyToText(issuedMfKey), false, 1, {kWashPrompt, kNoPsam}},
        {"the wrong key",
         keycard_test::KeyToText(Transport()),
         true,
         -1,
         {kWashPrompt, Refused("对握奇的PSAM卡进行洗卡", "63 00")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ForgetBoxes();
        if (row.psamIn) Put(contact, psam);
        else TakeOut(contact);
        std::memset(key, 0, sizeof key);
        std::memcpy(key, row.text.data(), row.text.size());
        EXPECT_EQ(WashWatchdataPsam(ctx, key, &connectValue), row.code);
        EXPECT_EQ(Boxes(), row.boxes);
        EXPECT_EQ(std::string(key, sizeof key), std::string(sizeof key, '\0')) << "key text wiped";
        EXPECT_EQ(psam->MfKey(0x00), issuedMfKey) << "the PSAM is unchanged";
        EXPECT_EQ(psam->Df03()->keys.size(), 8u);
    }
    EXPECT_LE(psam->commands - before, 3) << "only the refused authentication reached the PSAM";

    // The HSM wash with another enterprise's key is refused by the card.
    ForgetBoxes();
    EXPECT_EQ(WashByHsm(psam, 301), -1);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{
                           kWashPrompt, "[创建PSAM卡空间的外部认证]加载密钥写卡密钥指令失败，错误代码为:63 00."}));
    EXPECT_EQ(psam->MfKey(0x00), issuedMfKey);

    // No PSAM for the issue or the HSM wash.
    TakeOut(contact);
    ForgetBoxes();
    EXPECT_EQ(IssuePsamHsm(kTerminal, ctx, kEnterprise, &connectValue), 1);
    EXPECT_EQ(WashPsamHsm(ctx, &connectValue, kEnterprise), 1);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{kNoPsam, kWashPrompt, kNoPsam}));
}

// The HSM wash when a step fails: the PSAM refuses to be opened (-1), the HSM refuses or the PSAM
// refuses the new MF key (-2), DF03 is not deleted (-10) or not created (-11). Each shows its box
// after the prompt and gives no connect value; the MF key changes only once the HSM's key is in.
TEST_F(PsamFaults, HsmWashFailures) {
    const std::string washStep = "对PSAM卡洗卡";
    const std::string keyStep = "发PSM卡,装装DES&MAC密钥";
    struct Row {
        const char* what;
        sim::hsm::HsmSimFaults hsm;
        Bytes refuse;  // a PSAM command refused, by its head ...
        int nth;       // ... and its number
        int code;
        std::string box;  // after the prompt
    };
    // clang-format off
    const Row rows[] = {
        {"PSAM refuses the authentication", {}, H("0082"), 1, -1,
         "[创建PSAM卡空间的外部认证]加载密钥写卡密钥指令失败，错误代码为:69 85."},
        {"HSM refuses the wash key", {.errorCode = 0x10}, {}, 0, -1,
         "[创建PSAM卡空间的外部认证]加密机加密指令失败,加密机返回的错误代码是:10."},
        {"PSAM refuses the wash key", {}, H("84D4"), 1, -2, "[" + keyStep + "]加载密钥写卡密钥指令失败，错误代码为:69 85."},
        {"DF03 not deleted", {}, H("00E4"), 1, -10, Refused(washStep)},
        {"DF03 not created", {}, H("80E0"), 1, -11, Refused(washStep)},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto psam = BlankPsam();
        ASSERT_EQ(IssueByHsm(psam, kEnterprise, kTerminal), 0);
        const auto mfKey = psam->MfKey(0x00);
        Hsm().SetFaults(row.hsm);
        if (!row.refuse.empty()) psam->fault = RefuseNth(row.refuse, row.nth);
        ForgetBoxes();
        EXPECT_EQ(WashByHsm(psam, kEnterprise), row.code);
        EXPECT_EQ(connectValue, 0u) << "no connect value on failure";
        EXPECT_EQ(Boxes(), (std::vector<std::string>{kWashPrompt, row.box}));

        Hsm().SetFaults({});
        psam->fault = nullptr;
        if (row.code == -1 || row.code == -2) {
            EXPECT_EQ(psam->MfKey(0x00), mfKey) << "the MF key is as it was";
        } else {
            EXPECT_NE(psam->MfKey(0x00), mfKey) << "the MF key is the HSM's own key 4";
        }
    }
}

TEST(PsamFiles, TerminalIdMostSignificantByteFirst) {
    std::uint8_t info[14], terminal[6];
    PsamInfoFileBytes(0x01020304, info);
    PsamTerminalFileBytes(0x01020304, terminal);
    EXPECT_EQ(Bytes(info, info + 14), H("8888002000010102030401010000"));
    EXPECT_EQ(Bytes(terminal, terminal + 6), H("000001020304"));
    PsamTerminalFileBytes(0xFFFFFFFE, terminal);
    EXPECT_EQ(Bytes(terminal, terminal + 6), H("0000FFFFFFFE"));
}

}  // namespace
}  // namespace psam_test
