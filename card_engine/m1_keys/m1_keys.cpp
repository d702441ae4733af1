#include "card_engine/m1_keys/m1_keys.h"

#include "card_engine/hsm/hsm_commands.h"
#include "card_engine/keycard/key_card_checks.h"
#include "card_engine/message/show_message.h"
#include "card_engine/reader/cpcsc.h"

#include <string.h>  // explicit_bzero

#include <span>

namespace {

// The slots of the protected and identification sectors (diversified by the constant) and of the
// wallet and detail sectors (diversified by the card data).
constexpr int kConstantSlots[] = {0, 1, 4, 5};
constexpr int kCardSlots[] = {34, 35};

constexpr const char* kStepMotherCard = "生成M1卡密钥";
constexpr const char* kStepSelectPsamDf = "选择PSAM卡应用目录";

// Zeroes the given slots when it goes out of scope, unless the derivation succeeded.
class WipeOnFailure {
public:
    WipeOnFailure(EnterpriseKeyTable& keys, std::span<const int> slots) : keys_(keys), slots_(slots) {}
    ~WipeOnFailure() {
        if (done_) return;
        for (int slot : slots_) explicit_bzero(keys_.slot[slot], sizeof keys_.slot[slot]);
    }
    int Succeeded() {
        done_ = true;
        return 0;
    }

private:
    EnterpriseKeyTable& keys_;
    std::span<const int> slots_;
    bool done_ = false;
};

constexpr int kAllM1Slots[] = {0, 1, 4, 5, 34, 35};

// The constant of the setting into `out`; false after a message when the setting is unusable.
bool TakeConstant(std::uint8_t out[8]) {
    std::string error;
    if (M1KeyConstant(out, error)) return true;
    ShowMessage("M1卡密钥分散常数(NORIX_M1_KEY_CONSTANT)设置错误，应为8个可打印ASCII字符，无法生成M1卡密钥！");
    return false;
}

// Bytes 0-7 of a wallet or detail sector's slot: the constant enciphered under the slot's key.
void SealWithConstant(std::uint8_t slot[16], const std::uint8_t constant[8]) {
    TripleDesEncryptBlock(constant, slot, slot);
}

}  // namespace

int DeriveM1KeysByMotherCard(std::uint32_t enterpriseId, const CardOpContext& ctx, EnterpriseKeyTable& keys,
                             const std::uint8_t cardData[8]) {
    WipeOnFailure guard(keys, kAllM1Slots);
    std::uint8_t constant[8];
    if (!TakeConstant(constant)) return kM1ConstantUnusable;
    CPCSC pc;
    if (pc.Connect(ctx.KeyCardSlot) == 0) {
        ShowMessage("无法检测到NORIX平台企业用户母卡，请确定卡已插好！");
        if (pc.Connect(ctx.KeyCardSlot) == 0) {
            ShowMessage("无法检测到NORIX平台企业用户母卡，操作失败！");
            return -1;
        }
    }
    if (KeyCardOpenApp(pc) != 0) return -2;
    if (enterpriseId != 0) {
        if (const int checked = CheckUserMotherCard(pc, ctx, enterpriseId); checked != 0) return checked;
    }
    for (int i = 0; i < static_cast<int>(kKeyCount); ++i) {
        const bool byConstant = i == 0 || i == 1 || i == 4 || i == 5;
        const bool byCard = i == 34 || i == 35;
        if (!byConstant && !byCard) continue;
        const std::uint8_t* data = byConstant ? constant : cardData;
        if (pc.DiversifyKey(static_cast<std::uint8_t>(i), std::span<const std::uint8_t, 8>(data, 8), keys.slot[i]) !=
            0) {
            pc.ShowApduError(kStepMotherCard);
            return -(i + 3);
        }
        if (byCard) SealWithConstant(keys.slot[i], constant);
    }
    return guard.Succeeded();
}

int DeriveM1KeysByPsam(const CardOpContext& ctx, const std::uint8_t cardData[8], EnterpriseKeyTable& keys) {
    WipeOnFailure guard(keys, kCardSlots);
    std::uint8_t input[16];  // the constant to encipher, then the card data of DES INIT
    if (!TakeConstant(input)) return kM1ConstantUnusable;
    for (int i = 0; i < 8; ++i) input[8 + i] = cardData[i];
    CPCSC pc;
    if (pc.Connect(ctx.SamSlot) == 0) {
        ShowMessage("无法检测到PSAM卡，请确定卡已插好！");
        return 1;
    }
    if (!pc.SelectFile(ctx.DfId3)) {
        pc.ShowApduError(kStepSelectPsamDf);
        return -12;
    }
    // Slot 35 from the M1 charge key (27/11), slot 34 from the DES key (27/01).
    const struct {
        int slot;
        std::uint8_t version;
    } rows[] = {{35, 0x11}, {34, 0x01}};
    for (const auto& row : rows) {
        const int result = pc.EncryptWithSamKey(row.version, input);  // shows its own message
        if (result == 0)
            for (int i = 0; i < 6; ++i) keys.slot[row.slot][i] = pc.SamResult[i];
        explicit_bzero(pc.SamResult, sizeof pc.SamResult);
        if (result != 0) return -1;
    }
    return guard.Succeeded();
}

int HsmGenerateM1KeySet(EnterpriseKeyTable& keys, const std::uint8_t hsmInput[24]) {
    WipeOnFailure guard(keys, kAllM1Slots);
    std::uint8_t byConstant[24];  // the enterprise id text and the constant
    for (int i = 0; i < 16; ++i) byConstant[i] = hsmInput[i];
    if (!TakeConstant(byConstant + 16)) return kM1ConstantUnusable;
    for (int slot : kConstantSlots)
        if (const int result = HsmGenerateM1Key(byConstant, slot, keys.slot[slot]); result != 0) return result;
    for (int slot : kCardSlots) {
        if (const int result = HsmGenerateM1Key(hsmInput, slot, keys.slot[slot]); result != 0) return result;
        SealWithConstant(keys.slot[slot], byConstant + 16);
    }
    return guard.Succeeded();
}
