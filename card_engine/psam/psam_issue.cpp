#include "card_engine/psam/psam_issue.h"

#include "card_engine/hsm/hsm_card_commands.h"
#include "card_engine/hsm/hsm_commands.h"
#include "card_engine/keycard/key_card_checks.h"
#include "card_engine/keycard/key_card_info.h"
#include "card_engine/message/show_message.h"
#include "card_engine/reader/cpcsc.h"

#include <string.h>  // explicit_bzero, strnlen

#include <span>

namespace {

using Key = std::span<const std::uint8_t, 16>;

Key AsKey(const KeyBytes& key) { return Key(key.data(), 16); }
Key AsKey(const std::uint8_t (&key)[16]) { return Key(key, 16); }

constexpr std::uint16_t kPsamDfSize = 0x426;
constexpr std::uint16_t kPsamKeyFileSize = 0x398;

// Key types of the PSAM's main control and maintenance keys.
constexpr std::uint8_t kTypeMain = 0x00;
constexpr std::uint8_t kTypeMaintenance = 0x01;

// The WRITE KEY head of every key the HSM loads into a PSAM: a 24-byte record and its MAC.
constexpr std::uint8_t kPsamKeyApduHead[5] = {0x84, 0xD4, 0x00, 0x00, 0x1C};

constexpr const char* kNoPsam = "无法检测到NORIX平台PSAM卡，请确定卡已插好！";
constexpr const char* kInsertPsamToWash = "请插入需要洗的PSAM卡....";

// Step names.
constexpr const char* kStepTransportAuth = "发PSM卡,传输密钥外部认证";
constexpr const char* kStepMfKey = "发PSM卡,写卡主控";
constexpr const char* kStepMaintenanceKey = "发PSM卡,写卡维护";
constexpr const char* kStepInfoFile = "发PSM卡,更新私有信息";
constexpr const char* kStepTerminalFile = "发PSM卡,更新公共信息";
constexpr const char* kStepSelectMf = "发PSM卡,选择主目录";
constexpr const char* kStepMfAuth = "创建PSAM卡空间的外部认证";
constexpr const char* kStepDeleteDf = "发PSM卡,删除应用目录";
constexpr const char* kStepCreateDf = "发PSM卡,创建应用目录";
constexpr const char* kStepSelectDf = "发PSM卡,选择应用目录";
constexpr const char* kStepKeyFile = "发PSM卡,创建密钥文件";
constexpr const char* kStepAppMainKey = "发PSM卡,写应用主控";
constexpr const char* kStepHsmWash = "对PSAM卡洗卡";
constexpr const char* kStepKeyCardWash = "对握奇的PSAM卡进行洗卡";
// The HSM wash loads the new MF main control key under this step name.
constexpr const char* kStepHsmWashKey = "发PSM卡,装装DES&MAC密钥";

// The keys of DF03 after its application main key, in the order they are written: each is
// enterprise key `slot`, written under the application main key.
struct AppKeyRow {
    const char* step;
    std::uint8_t type;
    std::uint8_t version;
    int slot;
    int code;
};
// clang-format off
constexpr AppKeyRow kAppKeys[] = {
    {"发PSM卡,写应用维护", 0x01, 0x00, 7, -15},
    {"发PSM卡,写消费密钥", 0x22, 0x01, 8, -16},
    {"发PSM卡,装DES密钥", 0x27, 0x01, 34, -17},
    {"发PSM卡,装M1卡充值密钥", 0x27, 0x11, 35, -17},
    {"发PSM卡,装CPU卡充值密钥", 0x27, 0x12, 13, -17},
    {"发PSM卡,装M1卡计算TAC密钥", 0x26, 0x01, 28, -18},
    {"发PSM卡,装装DES&MAC密钥", 0x28, 0x01, 33, -19},
};
// clang-format on
// Enterprise key 6 is the application main key of an HSM-issued PSAM.
constexpr int kHsmAppMainKey = 6;
constexpr int kMfMainKey = 4;
constexpr int kMaintenanceKey = 5;
// The HSM's diversifier of this Part: FormatDiversifier, two blocks.
constexpr int kBlocks = 2;

std::uint8_t ShortId(std::uint16_t fid) { return static_cast<std::uint8_t>(fid & 0x1F); }

// After the transport key's authentication failed: a card that answered and refused the transport
// key of blank PSAMs is no blank PSAM (issued before, or an issue stopped part-way), and the
// step's message says so after its own text.
void ExplainRefusedTransportKey(const CPCSC& pc) {
    if (pc.Sw1 == 0x63 || (pc.Sw1 == 0x69 && pc.Sw2 == 0x83))
        SetReasonForNextMessage("(原因:该卡不接受空白PSAM卡的传输密钥，不是空白卡(已发行过或上次发行中断)，"
                                "请先洗卡，或换一张空白PSAM卡)");
}

// Connects the PSAM in the contact reader: the connect value, or 0 after the message "no PSAM".
std::uint32_t ConnectPsam(CPCSC& pc, const CardOpContext& ctx) {
    const std::uint32_t connected = pc.Connect(ctx.KeyCardSlot);
    if (connected == 0) ShowMessage(kNoPsam);
    return connected;
}

// DELETE FILE DF03, then CREATE DF DF03 empty, with the key-card DF name. A PSAM that answers the
// deletion with "file not found" has no DF03, and so nothing to delete. 0, -10 or -11 after the
// APDU failure message under `step` (or the two steps of the issue).
int RecreateDf03(CPCSC& pc, const CardOpContext& ctx, const char* deleteStep, const char* createStep) {
    if (pc.DeleteFile(ctx.DfId3) != 0 && !(pc.Sw1 == 0x6A && pc.Sw2 == 0x82)) {
        pc.ShowApduError(deleteStep);
        return -10;
    }
    if (pc.CreateDF(ctx.DfId3, kPsamDfSize, kKeyCardDfName) != 0) {
        pc.ShowApduError(createStep);
        return -11;
    }
    return 0;
}

// DF03 as an issue leaves it before its keys: created afresh, selected, with its key file.
int PrepareDf03(CPCSC& pc, const CardOpContext& ctx) {
    if (const int result = RecreateDf03(pc, ctx, kStepDeleteDf, kStepCreateDf); result != 0) return result;
    if (!pc.SelectFile(ctx.DfId3)) {
        pc.ShowApduError(kStepSelectDf);
        return -12;
    }
    if (pc.CreateKeyFile(kPsamKeyFileSize) != 0) {
        pc.ShowApduError(kStepKeyFile);
        return -13;
    }
    return 0;
}

}  // namespace

void PsamInfoFileBytes(std::uint32_t terminalId, std::uint8_t out[14]) {
    const std::uint8_t bytes[14] = {0x88,
                                    0x88,
                                    0x00,
                                    0x20,
                                    0x00,
                                    0x01,
                                    static_cast<std::uint8_t>(terminalId >> 24),
                                    static_cast<std::uint8_t>(terminalId >> 16),
                                    static_cast<std::uint8_t>(terminalId >> 8),
                                    static_cast<std::uint8_t>(terminalId),
                                    0x01,
                                    0x01,
                                    0x00,
                                    0x00};
    for (int i = 0; i < 14; ++i) out[i] = bytes[i];
}

void PsamTerminalFileBytes(std::uint32_t terminalId, std::uint8_t out[6]) {
    out[0] = 0x00;
    out[1] = 0x00;
    for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<std::uint8_t>(terminalId >> (8 * (3 - i)));
}

int HsmLoadPsamKey(std::uint8_t keyType, std::uint8_t keyVersion, CPCSC& connection, const std::uint8_t* diversifier,
                   int loadKeyIndex, int nk, int protectKeyIndex, int np, const char* stepName) {
    const std::uint8_t recordHead[3] = {keyType, keyVersion, 0x00};
    return HsmLoadKey(stepName, connection, kPsamKeyApduHead, recordHead, 3, diversifier, loadKeyIndex, nk,
                      protectKeyIndex, np);
}

int IssuePsamHsm(std::uint32_t terminalId, const CardOpContext& ctx, std::uint32_t enterpriseId,
                 std::uint32_t* connectValue) {
    CPCSC pc;
    const std::uint32_t connected = ConnectPsam(pc, ctx);
    if (connected == 0) return 1;
    auto fail = [&](int code, const char* step) {
        pc.ShowApduError(step);
        return code;
    };
    std::uint8_t d[16];
    FormatDiversifier(d, enterpriseId);

    {
        const KeyBytes transportKey(kTransportKeyText);
        if (pc.ExternalAuthenticate(0, 4, AsKey(transportKey)) != 0) {
            ExplainRefusedTransportKey(pc);
            return fail(-1, kStepTransportAuth);
        }
    }
    // The MF main control key goes in under the HSM's own key 0, which is the PSAM transport key.
    const std::uint8_t mainHead[3] = {kTypeMain, 0x00, 0x00};
    if (HsmLoadKey(kStepMfKey, pc, kPsamKeyApduHead, mainHead, 3, d, kMfMainKey, kBlocks, 0, 0) != 0) return -2;
    const std::uint8_t maintenanceHead[3] = {kTypeMaintenance, 0x00, 0x00};
    if (HsmLoadKey(kStepMaintenanceKey, pc, kPsamKeyApduHead, maintenanceHead, 3, d, kMaintenanceKey, kBlocks,
                   kMfMainKey, kBlocks) != 0)
        return -3;

    std::uint8_t info[14];
    PsamInfoFileBytes(terminalId, info);
    if (HsmUpdateBinaryMac(d, kStepInfoFile, pc, ShortId(ctx.InfoFileId), kBlocks, kMaintenanceKey, info, sizeof info,
                           0) != 0)
        return -5;
    std::uint8_t terminal[6];
    PsamTerminalFileBytes(terminalId, terminal);
    if (const int result = HsmUpdateBinaryMac(d, kStepTerminalFile, pc, ShortId(ctx.PersonalFileId), kBlocks,
                                              kMaintenanceKey, terminal, sizeof terminal, 0);
        result != 0)
        return HsmFailureShown(result) ? -7 : fail(-7, kStepTerminalFile);

    if (!pc.SelectFile(ctx.MfId)) return fail(-8, kStepSelectMf);
    if (HsmExternalAuthenticate(0, pc, kStepMfAuth, d, kBlocks, kMfMainKey) != 0) return -9;
    if (const int result = PrepareDf03(pc, ctx); result != 0) return result;

    if (HsmLoadPsamKey(kTypeMain, 0x00, pc, d, kHsmAppMainKey, kBlocks, kMfMainKey, kBlocks, kStepAppMainKey) != 0)
        return -14;
    for (const AppKeyRow& row : kAppKeys) {
        if (HsmLoadPsamKey(row.type, row.version, pc, d, row.slot, kBlocks, kHsmAppMainKey, kBlocks, row.step) != 0)
            return row.code;
    }
    pc.Disconnect();
    if (connectValue != nullptr) *connectValue = connected;
    return 0;
}

int IssuePsamKeyCard(std::uint32_t* connectValue, std::uint32_t terminalId, const CardOpContext& ctx,
                     const EnterpriseKeyTable& keys) {
    ShowMessage("请取出NORIX平台企业母卡，然后在同一卡槽插入新的PSAM卡以发行机具安全模块卡....");
    CPCSC pc;
    const std::uint32_t connected = ConnectPsam(pc, ctx);
    if (connected == 0) return 1;
    auto fail = [&](int code, const char* step) {
        pc.ShowApduError(step);
        return code;
    };
    const KeyBytes transportKey(kTransportKeyText);
    const KeyBytes appMainKey(kAppMainKeyText);
    const Key mfKey = AsKey(keys.slot[kMfMainKey]);
    const Key maintenanceKey = AsKey(keys.slot[kMaintenanceKey]);

    if (pc.ExternalAuthenticate(0, 4, AsKey(transportKey)) != 0) {
        ExplainRefusedTransportKey(pc);
        return fail(-1, kStepTransportAuth);
    }
    if (pc.WriteKey(kTypeMain, 0x00, 0x00, mfKey, AsKey(transportKey)) != 0) return fail(-2, kStepMfKey);
    if (pc.WriteKey(kTypeMaintenance, 0x00, 0x00, maintenanceKey, mfKey) != 0) return fail(-3, kStepMaintenanceKey);

    std::uint8_t info[14];
    PsamInfoFileBytes(terminalId, info);
    if (!pc.SelectFile(ctx.InfoFileId)) return fail(-4, kStepInfoFile);
    if (pc.UpdateBinaryMacLong(info, maintenanceKey) != 0) return fail(-5, kStepInfoFile);
    std::uint8_t terminal[6];
    PsamTerminalFileBytes(terminalId, terminal);
    if (!pc.SelectFile(ctx.PersonalFileId)) return fail(-6, kStepTerminalFile);
    if (pc.UpdateBinaryMacLong(terminal, maintenanceKey) != 0) return fail(-7, kStepTerminalFile);

    if (!pc.SelectFile(ctx.MfId)) return fail(-8, kStepSelectMf);
    if (pc.ExternalAuthenticate(0, 4, mfKey) != 0) return fail(-9, kStepMfAuth);
    if (const int result = PrepareDf03(pc, ctx); result != 0) return result;

    // Key-card PSAMs open their application with the fixed application main key of the key cards.
    if (pc.WriteKey(kTypeMain, 0x00, 0x00, AsKey(appMainKey), mfKey) != 0) return fail(-14, kStepAppMainKey);
    for (const AppKeyRow& row : kAppKeys) {
        if (pc.WriteKey(row.type, row.version, 0x00, AsKey(keys.slot[row.slot]), AsKey(appMainKey)) != 0)
            return fail(row.code, row.step);
    }
    pc.Disconnect();
    if (connectValue != nullptr) *connectValue = connected;
    return 0;
}

int WashPsamHsm(const CardOpContext& ctx, std::uint32_t* connectValue, std::uint32_t enterpriseId) {
    ShowMessage(kInsertPsamToWash);
    CPCSC pc;
    const std::uint32_t connected = ConnectPsam(pc, ctx);
    if (connected == 0) return 1;
    std::uint8_t d[16];
    FormatDiversifier(d, enterpriseId);
    if (HsmExternalAuthenticate(0, pc, kStepMfAuth, d, kBlocks, kMfMainKey) != 0) return -1;
    // The HSM's own undiversified key 4 becomes the MF main control key.
    const std::uint8_t washHead[3] = {kTypeMain, 0x01, 0x00};
    if (HsmLoadKey(kStepHsmWashKey, pc, kPsamKeyApduHead, washHead, 3, d, kMfMainKey, 0, kMfMainKey, kBlocks) != 0)
        return -2;
    if (const int result = RecreateDf03(pc, ctx, kStepHsmWash, kStepHsmWash); result != 0) return result;
    pc.Disconnect();
    if (connectValue != nullptr) *connectValue = connected;
    return 0;
}

int VerifyPsamParent(const CardOpContext& ctx, std::uint32_t enterpriseId, char mfKeyText[33]) {
    ShowMessage("请插入待洗PSAM的上级企业母卡....");
    KeyCardInfo info;
    if (KeyCardDetect(ctx, info) != 0) return -11;
    if (info.enterpriseId != enterpriseId) {
        ShowMessage("企业母卡校验错误，请正确插入需要洗的PSAM卡的企业母卡!");
        return -12;
    }
    std::uint8_t idText[8];
    EnterpriseIdText(enterpriseId, IdOrder::MostFirst, idText);
    return DiversifyParentMfKey(ctx, idText, mfKeyText);
}

int WashWatchdataPsam(const CardOpContext& ctx, char* mfKeyText, std::uint32_t* connectValue) {
    // The key is taken once and its text wiped, whatever happens next.
    const KeyBytes mfKey(mfKeyText);
    if (mfKeyText != nullptr) explicit_bzero(mfKeyText, strnlen(mfKeyText, 33));
    if (!mfKey.valid()) {
        ShowMessage("洗卡密钥不是32位十六进制数，未对PSAM卡进行任何操作！");
        return -1;
    }
    ShowMessage(kInsertPsamToWash);
    CPCSC pc;
    const std::uint32_t connected = ConnectPsam(pc, ctx);
    if (connected == 0) return 1;
    if (pc.ExternalAuthenticate(0, 4, AsKey(mfKey)) != 0) {
        pc.ShowApduError(kStepKeyCardWash);
        return -1;
    }
    {
        const KeyBytes transportKey(kTransportKeyText);
        if (pc.WriteKey(kTypeMain, 0x00, 0x00, AsKey(transportKey), AsKey(mfKey)) != 0) {
            pc.ShowApduError(kStepKeyCardWash);
            return -2;
        }
    }
    if (const int result = RecreateDf03(pc, ctx, kStepKeyCardWash, kStepKeyCardWash); result != 0) return result;
    pc.Disconnect();
    if (connectValue != nullptr) *connectValue = connected;
    return 0;
}
