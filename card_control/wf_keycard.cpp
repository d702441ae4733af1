// The key-card and PSAM workflows: they build the platform's key tree (root card, enterprise
// mother cards, user mother cards, PSAMs) and take it down again. Key tables live on the frame and
// wipe themselves when the workflow returns.
#include "card_control/workflows.h"

#include "card_engine/keycard/key_card_checks.h"
#include "card_engine/keycard/key_card_info.h"
#include "card_engine/keycard/key_card_issue.h"
#include "card_engine/keycard/key_tables.h"
#include "card_engine/m1_keys/m1_keys.h"
#include "card_engine/psam/psam_issue.h"
#include "card_engine/util/security_mode.h"
#include "card_engine/message/show_message.h"
#include "platform/text/text.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace norixctl {
namespace {

// clang-format off
constexpr const char* kCustomerTypes[] = {
    "住宅", "党政军、社会团体及派驻机构", "农林牧渔业", "采掘业", "制造业", "公用事业与房地产", "交通运输及仓储业",
    "金融保险业", "通信及计算机信息服务业", "批发和零售贸易、餐饮业", "社会服务业", "科教文卫", "网吧", "其他行业",
};
// clang-format on
constexpr std::uint32_t kCustomerTypeCount = std::size(kCustomerTypes);

// FormatKeyCard indexes these three names by card kind, but only after checking kind < 3. Any
// other kind shows an empty name.
constexpr const char* kKindNames[] = {"NORIX平台根卡", "企业母卡", "用户母卡"};

// A banner text cut to the window's 256-byte buffer without splitting a character.
void SetBanner(CDistribCard& w, const std::string& text) {
    // This matches the window's 256-byte banner buffer. CopyToBuffer shortens longer text, such as
    // a long customer name or address.
    char banner[256];
    platform::CopyToBuffer(banner, sizeof banner, text);
    w.Banner(banner);
}

// The first snprintf only measures the result, and the second writes it into the string. size() +
// 1 lets the terminator land on the string's own trailing null. For example, "%s=%d" with "a" and
// 5 measures 3 and gives "a=5". If the format fails, n is negative and the text stays empty.
std::string Format(const char* format, const char* a, int b, const char* c, const char* d, const char* e) {
    const int n = std::snprintf(nullptr, 0, format, a, b, c, d, e);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::snprintf(text.data(), text.size() + 1, format, a, b, c, d, e);
    return text;
}

}  // namespace

// Returns the status WriteRootCard leaves in result. It returns 0 when the keys cannot be loaded.
std::uint32_t CreateRootCard(CDistribCard& w, std::uint32_t applicationId) {
    std::uint32_t result = 0;
    w.Progress(0);
    w.Banner(">>>>>>  生成NORIX平台根卡");
    w.StepText("生成NORIX平台根卡......");
    RootKeyTable table;
    std::string error;
    // LoadRootKeys reports its error in UTF-8, and ShowMessage takes GBK text, hence the
    // conversion.
    if (!LoadRootKeys(table, error)) {
        // The key file setting names a file that cannot be used: no root card is issued.
        ShowMessage(platform::Utf8ToGbk(error).c_str());
        return 0;
    }
    // The bar is filled and success is shown only when the write returns 0. Otherwise result is
    // returned as the write left it.
    if (WriteRootCard(&result, w.m_ctxRootCard, table, applicationId) == 0) {
        w.Progress(100);
        ShowMessage("创建NORIX平台根卡成功!并请保管好该NORIX平台根卡!");
    }
    return result;
}

std::uint32_t DistEnterpriseMotherCard(CDistribCard& w, const char* customerAddress, const char* issuingUnit,
                                       std::uint32_t operatorId, std::uint32_t customerType, std::uint32_t enterpriseId,
                                       const char* customerName, std::uint32_t validFrom, std::uint32_t validTo,
                                       std::uint32_t applicationId) {
    std::uint32_t result = 0;
    w.Progress(0);
    // The range check must come before kCustomerTypes is indexed for the banner. It also keeps the
    // uint8_t cast below lossless.
    if (customerType >= kCustomerTypeCount) {
        ShowMessage("客户类型错误,系统为支持该类型的客户!");
        return 0;
    }
    SetBanner(w, Format(">>>>>>  发行企业母卡\n\n发卡单位：%s\n操作工号：%d\n客户类型：%s\n客户名称：%s\n客户地址：%s",
                        issuingUnit, static_cast<int>(operatorId), kCustomerTypes[customerType], customerName,
                        customerAddress));
    w.StepText("分散企业密钥......");

    // Each field is filled from the caller's arguments. Text fields go through SetInfoText rather
    // than being assigned.
    KeyCardInfo info;
    SetInfoText(info.issuingUnit, issuingUnit);
    info.kind = kEnterpriseMotherCard;
    info.customerType = static_cast<std::uint8_t>(customerType);
    info.operatorId = operatorId;
    info.validFrom = validFrom;
    info.validTo = validTo;
    info.enterpriseId = enterpriseId;
    info.applicationId = applicationId;
    SetInfoText(info.customerName, customerName);
    SetInfoText(info.customerAddress, customerAddress);

    EnterpriseKeyTable keys;
    // If the transfer fails, the workflow returns 0 with no message of its own, and the bar stays
    // at 0.
    if (TransferEnterpriseKeys(keys, w.m_ctxKeyCard, enterpriseId) != 0) return 0;
    w.StepText("安全传输企业密钥......");
    if (IssueEnterpriseMotherCard(&result, info, w.m_ctxKeyCard, keys) == 0) {
        w.Progress(100);
        ShowMessage("发行企业母卡成功!并请保管好该企业母卡!");
    }
    return result;
}

std::uint32_t DistUserMotherCard(CDistribCard& w, std::uint32_t operatorId, std::uint32_t enterpriseId,
                                 std::uint32_t validFrom, std::uint32_t validTo, std::uint32_t applicationId) {
    std::uint32_t result = 0;
    w.Progress(0);
    w.Banner(">>>>>>  发行企业的用户母卡\n\n");
    w.StepText("分散企业密钥......");
    KeyCardInfo info;
    EnterpriseKeyTable keys;
    // The card info (kind, operator, validity, application) is read back together with the keys.
    // Only the fields set below are overwritten.
    if (ExportEnterpriseKeys(w.m_ctxKeyCard, info, keys, enterpriseId) != 0) return 0;
    w.StepText("安全传输企业密钥......");
    info.kind = kUserMotherCard;
    info.operatorId = operatorId;
    info.validFrom = validFrom;
    info.validTo = validTo;
    info.applicationId = applicationId;
    if (IssueUserMotherCard(&result, info, w.m_ctxKeyCard, keys) == 0) {
        w.Progress(100);
        ShowMessage("发行用户母卡成功!并请保管好该用户母卡!");
    }
    return result;
}

// Three unnamed parameters are accepted and ignored. The HSM mode issues from enterpriseId and
// terminalId alone. The other mode first exports the keys, and the exported card info in scratch
// is dropped.
std::uint32_t DistPsamCard(CDistribCard& w, std::uint32_t mode, std::uint32_t, std::uint32_t enterpriseId,
                           std::uint32_t terminalId, std::uint32_t, std::uint32_t, std::uint32_t) {
    std::uint32_t result = 0;
    w.Progress(0);
    w.Banner(">>>>>>  发行企业的PSAM卡\n\n");
    w.StepText("分散企业密钥......");
    if (mode == kSecurityModeHsm) {
        // The method refuses to run while silent, so the success box always shows here.
        if (IssuePsamHsm(terminalId, w.m_ctxPsam, enterpriseId, &result) == 0) {
            w.Progress(100);
            ShowMessage("发行企业PSAM卡成功!并请保管好该PSAM卡!");
        }
        return result;
    }
    KeyCardInfo scratch;
    EnterpriseKeyTable keys;
    if (ExportEnterpriseKeys(w.m_ctxPsam, scratch, keys, enterpriseId) != 0) return 0;
    w.StepText("安全传输企业密钥......");
    if (IssuePsamKeyCard(&result, terminalId, w.m_ctxPsam, keys) == 0) {
        w.Progress(100);
        ShowMessage("发行企业PSAM卡成功!并请保管好该PSAM卡!");
    }
    return result;
}

// out must hold 256 bytes. On success it receives the first six bytes of key slot 4 as twelve
// lowercase hex digits, and the function returns 1. It returns 0 when derivation fails.
int CreateMifareKey(CDistribCard& w, char* out) {
    EnterpriseKeyTable keys;
    const std::uint8_t cardData[8] = {};
    if (DeriveM1KeysByMotherCard(0, w.m_ctxM1Card, keys, cardData) != 0) return 0;
    std::snprintf(out, 256, "%02x%02x%02x%02x%02x%02x", keys.slot[4][0], keys.slot[4][1], keys.slot[4][2],
                  keys.slot[4][3], keys.slot[4][4], keys.slot[4][5]);
    return 1;
}

std::uint32_t FormatKeyCard(CDistribCard& w, std::uint32_t kind, std::uint32_t enterpriseId) {
    std::uint32_t result = 0;
    // The root card's 32 key characters fit with room to spare, and the zeroed tail keeps the text
    // null-terminated.
    char washKey[36] = {};
    w.Progress(0);
    char banner[256];
    std::snprintf(banner, sizeof banner, ">>>>>>  对密钥卡洗卡\n\n卡类型：%s", kind < 3 ? kKindNames[kind] : "");
    w.Banner(banner);
    w.StepText("密钥卡洗卡......");
    if (kind == kRootCard) {
        std::memcpy(washKey, kRootMfKeyText, 32);
    } else if (KeyCardCheckParent(w.m_ctxKeyCard, static_cast<std::int32_t>(kind), enterpriseId, washKey) != 0) {
        return 0;
    }
    // The wash status is kept so washKey can be wiped straight after the wash, whether it
    // succeeded or not, and before any message is shown.
    const int washed = WashKeyCard(w.m_ctxKeyCard, washKey, &result);
    explicit_bzero(washKey, sizeof washKey);
    if (washed == 0) {
        w.Progress(100);
        ShowMessage("密钥卡洗卡成功!");
    }
    return result;
}

std::uint32_t FormatPsamCard(CDistribCard& w, std::uint32_t mode, std::uint32_t enterpriseId) {
    std::uint32_t result = 0;
    w.Progress(0);
    w.Banner(">>>>>>  对PSAM卡洗卡\n");
    w.StepText("对PSAM卡洗卡......");
    int washed = 0;
    if (mode == kSecurityModeHsm) {
        washed = WashPsamHsm(w.m_ctxPsam, &result, enterpriseId);
    } else {
        char mfKey[36] = {};
        // If the parent check fails, result is still 0, so the workflow reports failure without
        // washing.
        if (VerifyPsamParent(w.m_ctxPsam, enterpriseId, mfKey) != 0) return result;
        washed = WashWatchdataPsam(w.m_ctxPsam, mfKey, &result);  // wipes the key text
    }
    if (washed == 0) {
        w.Progress(100);
        ShowMessage("PSAM卡洗卡成功!");
    }
    return result;
}

int CheckCustomId(CDistribCard& w, std::uint32_t enterpriseId) {
    w.Progress(0);
    w.Banner(">>>>>>  校验操作有效性\n\n");
    w.StepText("校验操作有效性......");
    // This inverts the check's status: 0 from the check becomes 1 (valid), and any other value
    // becomes 0.
    return CheckKeyCardEnterprise(w.m_ctxContactless, enterpriseId) == 0 ? 1 : 0;
}

}  // namespace norixctl
