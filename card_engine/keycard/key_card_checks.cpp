/*
 * Checks on the key card in the contact reader. Operations that need a card and are not handed a
 * CPCSC connect their own on the context's key-card slot. They open the key-card application with
 * SELECT and EXTERNAL AUTHENTICATE, then read and decode the information record. The validation,
 * query and enterprise checks differ in which record fields they compare and in how they report a
 * missing card. KeyCardOpenApp must run on a `pc` before KeyCardReadInfo or CheckUserMotherCard is
 * given it.
 */
#include "card_engine/keycard/key_card_checks.h"

#include "card_engine/keycard/key_tables.h"
#include "card_engine/message/show_message.h"
#include "card_engine/reader/cpcsc.h"
#include "card_engine/util/convert.h"
#include "platform/clock/clock.h"

#include <string.h>  // explicit_bzero

#include <cstdio>

namespace {

// Step name of the failure messages of opening the application, selecting the information file
// and diversifying on the parent card.
constexpr const char* kKeyCardStep = "密钥卡";

// Today's local date as year*10000 + month*100 + day, so a later day gives a larger number and the
// validity bounds compare as plain integers.
std::uint32_t Today() {
    const platform::LocalTime now = platform::Now();
    return static_cast<std::uint32_t>(now.year * 10000 + now.month * 100 + now.day);
}

}  // namespace

const char* KeyCardKindName(int kind) {
    switch (kind) {
    case kRootCard: return "根卡";
    case kEnterpriseMotherCard: return "客户母卡";
    case kUserMotherCard: return "用户母卡";
    default: return nullptr;
    }
}

// Example: 0x12345678 gives "78563412" least first and "12345678" most first. The digits are
// lower-case, and `out` gets the 8 characters with no terminator; `text` has a ninth byte only for
// snprintf's terminator.
void EnterpriseIdText(std::uint32_t enterpriseId, IdOrder order, std::uint8_t out[8]) {
    std::uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        const int shift = order == IdOrder::LeastFirst ? 8 * i : 8 * (3 - i);
        bytes[i] = static_cast<std::uint8_t>(enterpriseId >> shift);
    }
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(text[i]);
}

int KeyCardOpenApp(CPCSC& pc) {
    if (!pc.SelectDfName(kKeyCardDfName, nullptr)) {
        pc.ShowApduError(kKeyCardStep);
        return -1;
    }
    const KeyBytes appMainKey(kAppMainKeyText);
    if (pc.ExternalAuthenticate(0, 4, std::span<const std::uint8_t, 16>(appMainKey.data(), 16)) != 0) {
        pc.ShowApduError(kKeyCardStep);
        return -2;
    }
    return 0;
}

int KeyCardReadInfo(CPCSC& pc, const CardOpContext& ctx, KeyCardInfo& out) {
    if (!pc.SelectFile(ctx.InfoFileId, nullptr)) {
        pc.ShowApduError(kKeyCardStep);
        return -4;
    }
    std::uint8_t record[kKeyCardInfoSize];
    if (!pc.ReadInfoFile(record)) {
        pc.ShowApduError(kKeyCardStep);
        return -7;
    }
    // The record is decoded only after the read succeeds, so `out` keeps its old value on any
    // failure.
    out = DecodeKeyCardInfo(record);
    return 0;
}

// The enterprise is compared before the kind, so a card wrong in both returns 1 with the
// enterprise message.
int CheckUserMotherCard(CPCSC& pc, const CardOpContext& ctx, std::uint32_t enterpriseId) {
    KeyCardInfo info;
    if (KeyCardReadInfo(pc, ctx, info) != 0) return -3;
    if (info.enterpriseId != enterpriseId) {
        ShowMessage("NORIX平台企业用户母卡校验失败！");
        return 1;
    }
    if (info.kind != kUserMotherCard) {
        ShowMessage("NORIX平台企业用户母卡校验失败（密钥卡类型错误）！");
        return 2;
    }
    return 0;
}

int KeyCardDetect(const CardOpContext& ctx, KeyCardInfo& out) {
    CPCSC pc;
    if (pc.Connect(ctx.KeyCardSlot) == 0) {
        ShowMessage("无法检测到密钥卡，请确定卡已插好！");
        return -1;
    }
    if (KeyCardOpenApp(pc) != 0) return -2;
    return KeyCardReadInfo(pc, ctx, out);
}

std::uint32_t ValidateKeyCard(const CardOpContext& ctx, std::uint32_t enterpriseId, std::int32_t kind) {
    const std::uint32_t today = Today();
    CPCSC pc;
    if (pc.Connect(ctx.KeyCardSlot) == 0) {
        // A kind outside the three has no name of its own: the message names a key card.
        const char* name = KeyCardKindName(kind);
        if (name == nullptr) name = "密钥卡";
        char text[256];
        std::snprintf(text, sizeof text, "无法检测到%s，请将%s插入卡读写器,再重试！", name, name);
        ShowMessage(text);
        // One retry after the message. A second miss returns 0, the same value as every other
        // failure.
        if (pc.Connect(ctx.KeyCardSlot) == 0) return 0;
    }
    KeyCardInfo info;
    if (KeyCardOpenApp(pc) != 0 || KeyCardReadInfo(pc, ctx, info) != 0) return 0;

    if (info.kind != kind) return 0;
    // Only a root card skips the enterprise comparison.
    if (kind != kRootCard && info.enterpriseId != enterpriseId) return 0;
    // Both bounds are inclusive, so a card is accepted on its first and its last day.
    if (today < info.validFrom || today > info.validTo) return 0;
    return info.applicationId;
}

int QueryKeyCardInfo(const CardOpContext& ctx, std::uint32_t* enterpriseId, std::uint32_t* applicationId,
                     std::int32_t* kind) {
    CPCSC pc;
    // A missing card gives 0 with no message, but a failure to open the application or read the
    // record still shows the APDU message.
    if (pc.Connect(ctx.KeyCardSlot) == 0) return 0;
    KeyCardInfo info;
    if (KeyCardOpenApp(pc) != 0 || KeyCardReadInfo(pc, ctx, info) != 0) return 0;
    // A null pointer skips that output, so a caller may ask for any subset of the three fields.
    if (enterpriseId != nullptr) *enterpriseId = info.enterpriseId;
    if (applicationId != nullptr) *applicationId = info.applicationId;
    if (kind != nullptr) *kind = info.kind;
    return 1;
}

int CheckKeyCardEnterprise(const CardOpContext& ctx, std::uint32_t enterpriseId) {
    CPCSC pc;
    // A missing card returns 1, the same code as a card of another enterprise.
    if (pc.Connect(ctx.KeyCardSlot) == 0) return 1;
    if (KeyCardOpenApp(pc) != 0) return -2;
    KeyCardInfo info;
    if (KeyCardReadInfo(pc, ctx, info) != 0) return -3;
    return info.enterpriseId == enterpriseId ? 0 : 1;
}

int KeyCardCheckParent(const CardOpContext& ctx, std::int32_t kind, std::uint32_t enterpriseId, char washKey[33]) {
    std::uint8_t idText[8];
    // Only the enterprise-mother-card kind takes the root card as parent, with the id least
    // significant first. Every other kind expects an enterprise mother card, with the id most
    // significant first.
    if (kind == kEnterpriseMotherCard) {
        ShowMessage("请插入NORIX平台根卡....");
        EnterpriseIdText(enterpriseId, IdOrder::LeastFirst, idText);
    } else {
        ShowMessage("请插入企业母卡....");
        EnterpriseIdText(enterpriseId, IdOrder::MostFirst, idText);
    }
    return DiversifyParentMfKey(ctx, idText, washKey);
}

int DiversifyParentMfKey(const CardOpContext& ctx, const std::uint8_t idText[8], char washKey[33]) {
    CPCSC pc;
    if (pc.Connect(ctx.KeyCardSlot) == 0) {
        ShowMessage("无法检测到被洗卡的上级密钥卡，请确定卡已插好！");
        return 1;
    }
    if (KeyCardOpenApp(pc) != 0) return -2;
    // Key 4 of the parent, diversified by the id text, is the MF main control key of the card
    // to be washed.
    std::uint8_t key[16];
    // The key is wiped on both paths, so it leaves this function only as hex in `washKey`, which
    // is written only on success.
    if (pc.DiversifyKey(4, std::span<const std::uint8_t, 8>(idText, 8), key) != 0) {
        explicit_bzero(key, sizeof key);
        pc.ShowApduError(kKeyCardStep);
        return -3;
    }
    BytesToHex16(washKey, key);
    explicit_bzero(key, sizeof key);
    return 0;
}
