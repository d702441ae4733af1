#include "card_engine/keycard/key_card_issue.h"

#include "card_engine/keycard/key_card_checks.h"
#include "card_engine/message/show_message.h"
#include "card_engine/reader/cpcsc.h"
#include "card_engine/util/convert.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstdio>
#include <span>

namespace {

using Key = std::span<const std::uint8_t, 16>;

Key AsKey(const KeyBytes& key) { return Key(key.data(), 16); }
Key AsKey(const std::uint8_t (&key)[16]) { return Key(key, 16); }

// Key types of the key-card layout.
constexpr std::uint8_t kTypeMain = 0x00;
constexpr std::uint8_t kTypeMaintenance = 0x01;
constexpr std::uint8_t kTypeDiversify = 0x0F;
constexpr std::uint8_t kTypeProtect = 0x2E;
constexpr std::uint8_t kUsageDiversify = 0x80;

constexpr std::uint16_t kKeyCardDfSize = 0x67E;
constexpr std::uint16_t kKeyFileSize = 0x47E;
constexpr std::uint16_t kBlankKeyFileSize = 0x80;

// What one issue writes: the texts it shows and the keys of the new card.
struct IssuePlan {
    const char* prompt;  // shown before the card is connected
    const char* noCard;  // shown when there is none
    const char* step;    // step name of the APDU failure messages
    std::uint16_t dfId;  // the key-card application's DF
    Key mfKey;           // the new MF main control key
    Key appMaintenanceKey;
    const std::uint8_t (*keys)[16];  // the 38 keys to diversify
    const KeyCardInfo& info;
};

// The issue sequence shared by the root card and the two kinds of mother card.
int IssueKeyCard(std::uint32_t* connectValue, const CardOpContext& ctx, const IssuePlan& plan) {
    ShowMessage(plan.prompt);
    CPCSC pc;
    const std::uint32_t connected = pc.Connect(ctx.KeyCardSlot);
    if (connected == 0) {
        ShowMessage(plan.noCard);
        return 1;
    }
    const KeyBytes transportKey(kTransportKeyText);
    const KeyBytes appMainKey(kAppMainKeyText);
    const KeyBytes protectKey(kProtectKeyText);
    auto fail = [&](int code) {
        pc.ShowApduError(plan.step);
        return code;
    };

    if (pc.ExternalAuthenticate(0, 4, AsKey(transportKey)) != 0) {
        // The card answered and refused the transport key of blank key cards: it is no blank card.
        if (pc.Sw1 == 0x63 || (pc.Sw1 == 0x69 && pc.Sw2 == 0x83))
            SetReasonForNextMessage("(原因:该卡不接受空白密钥卡的传输密钥，不是空白卡(已发行过或上次发行中断)，"
                                    "请先洗卡，或换一张空白密钥卡)");
        return fail(-1);
    }
    if (pc.WriteKey(kTypeMain, 0, 0, plan.mfKey, AsKey(transportKey)) != 0) return fail(-2);
    if (pc.CreateDF(plan.dfId, kKeyCardDfSize, kKeyCardDfName) != 0) return fail(-4);
    if (!pc.SelectFile(plan.dfId, nullptr)) return fail(-5);
    if (pc.CreateKeyFile(kKeyFileSize) != 0) return fail(-6);
    if (pc.WriteKey(kTypeMain, 0, 0, AsKey(appMainKey), plan.mfKey) != 0) return fail(-6);
    if (pc.WriteKey(kTypeMaintenance, 0, 0, plan.appMaintenanceKey, AsKey(appMainKey)) != 0) return fail(-7);
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        if (pc.WriteKey(kTypeDiversify, static_cast<std::uint8_t>(i), kUsageDiversify, AsKey(plan.keys[i]),
                        AsKey(appMainKey)) != 0)
            return fail(-2);
    }
    if (pc.WriteKey(kTypeProtect, 0, 0, AsKey(protectKey), AsKey(appMainKey)) != 0) return fail(-3);
    if (pc.CreateInfoFile(ctx.InfoFileId) != 0) return fail(-6);
    if (!pc.SelectFile(ctx.InfoFileId, nullptr)) return fail(-4);
    std::uint8_t record[kKeyCardInfoSize];
    EncodeKeyCardInfo(plan.info, record);
    if (pc.WriteInfoFile(record) != 0) return fail(-7);

    pc.Disconnect();
    if (connectValue != nullptr) *connectValue = connected;
    return 0;
}

// A mother card from a table exported from its parent.
int IssueMotherCard(std::uint32_t* connectValue, const KeyCardInfo& info, const CardOpContext& ctx,
                    EnterpriseKeyTable& keys, const char* prompt, const char* step) {
    // Every key card opens its application with the one fixed application main key.
    const KeyBytes appMainKey(kAppMainKeyText);
    std::copy(appMainKey.data(), appMainKey.data() + 16, keys.slot[6]);
    const IssuePlan plan{prompt,
                         "无法检测到NORIX平台新的密钥卡，请确定卡已插好！",
                         step,
                         ctx.DfId1,
                         AsKey(keys.slot[4]),
                         AsKey(keys.slot[7]),
                         keys.slot,
                         info};
    return IssueKeyCard(connectValue, ctx, plan);
}

// Diversifies the 38 keys of the opened key card by `data` into `out`. 0, or -(i + 3) when key i
// failed (with the APDU failure message under `step`).
int DiversifyAllKeys(CPCSC& pc, const std::uint8_t data[8], EnterpriseKeyTable& out, const char* step) {
    const std::span<const std::uint8_t, 8> diversifier(data, 8);
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        if (pc.DiversifyKey(static_cast<std::uint8_t>(i), diversifier, out.slot[i]) != 0) {
            pc.ShowApduError(step);
            return -static_cast<int>(i + 3);
        }
    }
    return 0;
}

}  // namespace

int WriteRootCard(std::uint32_t* connectValue, const CardOpContext& ctx, const RootKeyTable& rootKeys,
                  std::uint32_t applicationId) {
    // The table is checked whole before the card is touched, so a bad key text leaves a blank
    // card blank.
    EnterpriseKeyTable keys;
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        const KeyBytes key(rootKeys.key[i]);
        if (!key.valid()) {
            char text[128];
            std::snprintf(text, sizeof text, "NORIX平台根密钥%zu不是32位十六进制数，未发行根卡！", i);
            ShowMessage(text);
            return -2;
        }
        std::copy(key.data(), key.data() + 16, keys.slot[i]);
    }
    KeyCardInfo info;
    info.kind = kRootCard;
    info.rootMark = 1;
    info.validFrom = 20121119;
    info.validTo = 21121119;
    info.applicationId = applicationId;

    const KeyBytes rootMfKey(kRootMfKeyText);
    const KeyBytes rootMaintenanceKey(kRootAppMaintenanceKeyText);
    const IssuePlan plan{"请插入NORIX平台根卡....",
                         "无法检测到NORIX平台根卡，请确定卡已插好！",
                         "创建NORIX平台根卡",
                         ctx.DfId2,
                         AsKey(rootMfKey),
                         AsKey(rootMaintenanceKey),
                         keys.slot,
                         info};
    return IssueKeyCard(connectValue, ctx, plan);
}

int IssueEnterpriseMotherCard(std::uint32_t* connectValue, const KeyCardInfo& info, const CardOpContext& ctx,
                              EnterpriseKeyTable& keys) {
    return IssueMotherCard(connectValue, info, ctx, keys,
                           "请取出NORIX平台根密钥卡，然后在同一卡槽插入新的密钥卡以发行企业母卡....", "生成企业密钥卡");
}

int IssueUserMotherCard(std::uint32_t* connectValue, const KeyCardInfo& info, const CardOpContext& ctx,
                        EnterpriseKeyTable& keys) {
    return IssueMotherCard(connectValue, info, ctx, keys,
                           "请取出NORIX平台企业母卡，然后在同一卡槽插入新的密钥卡以发行企业用户母卡....",
                           "传输用户相母卡");
}

int WashKeyCard(const CardOpContext& ctx, const char* mfKeyText, std::uint32_t* connectValue) {
    const KeyBytes mfKey(mfKeyText);
    if (!mfKey.valid()) {
        ShowMessage("洗卡密钥不是32位十六进制数，未对密钥卡进行任何操作！");
        return -1;
    }
    ShowMessage("请插入需要洗的密钥卡....");
    CPCSC pc;
    const std::uint32_t connected = pc.Connect(ctx.KeyCardSlot);
    if (connected == 0) {
        ShowMessage("无法检测到NORIX平台密钥卡，请确定卡已插好！");
        return 1;
    }
    if (pc.ExternalAuthenticate(0, 4, AsKey(mfKey)) != 0) {
        pc.ShowApduError("密钥卡洗卡时外部认证失败");
        return -1;
    }
    if (pc.EraseDF() != 0) {
        // Going on would put the transport key back over a card that still holds its
        // directories and keys, and call that a blank card. Stop while the card can still be
        // opened with its own MF key and washed again.
        char error[192];
        pc.FormatApduError(error, "密钥卡洗卡时删除相关目录和文件");
        char text[384];
        std::snprintf(text, sizeof text, "%s\n洗卡未完成：卡上的目录和密钥未被删除，该卡仍是原来的密钥卡，不是空白卡。",
                      error);
        ShowMessage(text);
        return -3;
    }
    const KeyBytes transportKey(kTransportKeyText);
    if (pc.CreateKeyFile(kBlankKeyFileSize) != 0 || pc.WriteKeyPlain(AsKey(transportKey)) != 0) {
        pc.ShowApduError("对握奇的密钥卡进行洗卡");
        return -6;
    }
    pc.Disconnect();
    if (connectValue != nullptr) *connectValue = connected;
    return 0;
}

int TransferEnterpriseKeys(EnterpriseKeyTable& out, const CardOpContext& ctx, std::uint32_t enterpriseId) {
    CPCSC pc;
    if (pc.Connect(ctx.KeyCardSlot) == 0) {
        ShowMessage("无法检测到NORIX平台根密钥卡，请确定卡已插好！");
        return 1;
    }
    std::uint8_t idText[8];
    EnterpriseIdText(enterpriseId, IdOrder::LeastFirst, idText);
    if (KeyCardOpenApp(pc) != 0) return -2;
    return DiversifyAllKeys(pc, idText, out, "传输企业密钥");
}

int ExportEnterpriseKeys(const CardOpContext& ctx, KeyCardInfo& info, EnterpriseKeyTable& out,
                         std::uint32_t enterpriseId) {
    CPCSC pc;
    if (pc.Connect(ctx.KeyCardSlot) == 0) {
        ShowMessage("无法检测到NORIX平台企业母卡，请确定卡已插好！");
        return 1;
    }
    std::uint8_t idText[8];
    EnterpriseIdText(enterpriseId, IdOrder::MostFirst, idText);
    if (KeyCardOpenApp(pc) != 0) return -2;
    if (KeyCardReadInfo(pc, ctx, info) != 0) return -4;
    if (info.enterpriseId != enterpriseId) {
        ShowMessage("企业母卡验证不符，请使用正确的企业母卡发行企业的用户母卡或PSAM卡！");
        return 1;
    }
    return DiversifyAllKeys(pc, idText, out, "导出企业密钥");
}

int ExportUserMotherKeys(const CardOpContext& ctx, EnterpriseKeyTable& out, const std::uint8_t data[8],
                         std::uint32_t enterpriseId) {
    CPCSC pc;
    if (pc.Connect(ctx.KeyCardSlot) == 0) {
        ShowMessage("无法检测到NORIX平台企业用户母卡，请确定卡已插好！");
        return -1;
    }
    if (KeyCardOpenApp(pc) != 0) return -2;
    if (const int checked = CheckUserMotherCard(pc, ctx, enterpriseId); checked != 0) return checked;
    return DiversifyAllKeys(pc, data, out, "分散用户卡密钥");
}

int DiversifyByUserMotherCard(const CardOpContext& ctx, std::int32_t serial, std::uint8_t out[16],
                              std::uint8_t keyIndex) {
    std::uint8_t cardNumber[8];
    MakeUserCardNumber(serial, cardNumber);
    CPCSC pc;
    if (pc.Connect(ctx.KeyCardSlot) == 0) {
        ShowMessage("无法检测到NORIX平台企业用户母卡，请确定卡已插好！");
        return 1;
    }
    if (KeyCardOpenApp(pc) != 0) return -2;
    if (pc.DiversifyKey(keyIndex, cardNumber, std::span<std::uint8_t, 16>(out, 16)) != 0) {
        pc.ShowApduError("分散用户卡密钥");
        return -3;
    }
    return 0;
}
