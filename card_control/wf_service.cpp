// The user-card service workflows: detection, balance, load (recharge), reversal (deduction),
// personal data, expiry, small wallets and the transaction list. A CPU card's purse and data go
// through the e-purse and CPU-data operations; an M1 card is found, its sector plan parsed and
// its sector keys taken from the key source of the security mode first.
//
// Amounts and balances are signed 32-bit fen at the interface; sums are made in 64 bits, and a
// load that would carry the balance past 2^31 - 1 is refused before the card is changed.
#include "card_control/wf_user.h"
#include "card_control/workflows.h"

#include "card_engine/cpuuser/cpu_user_data.h"
#include "card_engine/epurse/epurse.h"
#include "card_engine/hsm/hsm_commands.h"
#include "card_engine/keycard/key_card_checks.h"
#include "card_engine/keycard/key_card_issue.h"
#include "card_engine/log/log.h"
#include "card_engine/m1_keys/m1_keys.h"
#include "card_engine/m1_sector/sector_def.h"
#include "card_engine/m1card/m1_card.h"
#include "card_engine/message/show_message.h"
#include "card_engine/util/security_mode.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include <time.h>

namespace norixctl {
namespace {

constexpr int kLoadKeyIndex = 13;
constexpr int kPurchaseKeyIndex = 8;
constexpr std::int64_t kLargestBalance = std::numeric_limits<std::int32_t>::max();

// The terminal number of a CPU load or reversal: 00 00, then the operation id, most significant
// byte first.
std::array<std::uint8_t, 6> TerminalOf(std::uint32_t operationId) {
    return {0,
            0,
            static_cast<std::uint8_t>(operationId >> 24),
            static_cast<std::uint8_t>(operationId >> 16),
            static_cast<std::uint8_t>(operationId >> 8),
            static_cast<std::uint8_t>(operationId)};
}

// The 16-byte transaction key of a CPU card (load 13, purchase 8) from the user mother card
// (mode 0) or the HSM (mode 2): 0, or the source's code.
int CpuTransactionKey(CDistribCard& w, std::uint32_t mode, const PurseRequest& r, int keyIndex, std::uint8_t key[16]) {
    if (mode == kSecurityModeHsm)
        return HsmDeriveUserCardKey(key, r.enterpriseId, static_cast<std::int32_t>(r.cardSerial), keyIndex);
    return DiversifyByUserMotherCard(w.m_ctxContactless, static_cast<std::int32_t>(r.cardSerial), key,
                                     static_cast<std::uint8_t>(keyIndex));
}

void LogCredit(const char* where, int code, long balance, const PurseRequest& r) {
    LogWrite(
        "[CreditLoadForUserCard %s]%s faile,return:%d,blance:%ld,card_serial_num:%d,creditamount:%d,OperationID:%d",
        where, where[std::strlen(where) - 1] == '1' ? "auth" : "CreditLoad", code, balance,
        static_cast<int>(r.cardSerial), static_cast<int>(r.amount), static_cast<int>(r.operationId));
}

// Security mode 1 gives only the wallet keys of an M1 card; the load and the reversal also check
// the card's application serial in the identification sector, whose key the PSAM cannot give.
bool RefuseM1WalletInPsamMode(std::uint32_t mode) {
    if (mode != kSecurityModePsam) return false;
    ShowMessage("PSAM卡不能作为M1用户卡充值、冲正的安全模块，请使用用户母卡或加密机!");
    return true;
}

// Milliseconds of the monotonic clock (64 bits: no wrap, no jump with the wall clock).
std::int64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The start of an M1 load or reversal: the plan parsed, the card found (bar 20), its keys taken
// (bar 40). True with the card and its keys; `keyCode` gets the key source's code when the keys
// failed (0 otherwise). A stop after the plan tells of an earlier transaction of this card still in
// doubt, which only a load or reversal that reaches the card can settle.
bool OpenM1Wallet(CDistribCard& w, std::uint32_t mode, const PurseRequest& r, M1SectorLayout& layout, M1CardInput& in,
                  EnterpriseKeyTable& keys, int* keyCode) {
    *keyCode = 0;
    if (ParseM1SectorDef(r.sectors, &layout) != 0) return false;
    if (DetectM1Step(w, r.enterpriseId, in) != 0) {
        ShowM1StillInDoubt(r.cardSerial, layout);
        return false;
    }
    w.Progress(20);
    if ((*keyCode = M1KeyStep(w, mode, r.enterpriseId, in, keys)) != 0) {
        ShowM1StillInDoubt(r.cardSerial, layout);
        return false;
    }
    w.Progress(40);
    return true;
}

}  // namespace

int DetectContactlessCard(CDistribCard& w, char* result, std::int32_t blockTime) {
    if (blockTime <= 0) {
        NoteFailureReason("参数BlockTime为" + std::to_string(blockTime) + "秒，未检测卡片");
        return 0;
    }
    const std::int64_t deadline = MonotonicMs() + static_cast<std::int64_t>(blockTime) * 1000;
    while (MonotonicMs() < deadline) {
        if (const int kind = DetectCardKind(w.m_ctxContactless, result, 256); kind != 0) return kind;
        const timespec pause{0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return 0;
}

int DetectAllCards(CDistribCard& w, char* result) {
    char kind[32] = {};
    if (DetectCardKind(w.m_ctxContactless, kind, sizeof kind) != 0) {
        std::snprintf(result, 256, "4,%s,0,0", kind);
        return 1;
    }
    std::uint32_t enterpriseId = 0, applicationId = 0;
    std::int32_t keyCardKind = 0;
    if (QueryKeyCardInfo(w.m_ctxKeyCard, &enterpriseId, &applicationId, &keyCardKind) != 0) {
        std::snprintf(result, 256, "%u,0,0,%u,%u", static_cast<unsigned>(keyCardKind), applicationId, enterpriseId);
        return 1;
    }
    return 0;
}

std::uint32_t SetUserPrivateInfo(CDistribCard& w, std::uint32_t mode, const PersonalData& p) {
    std::uint32_t uid = 0;
    w.Progress(0);
    w.Banner(">>>>>>  设置用户卡个性化信息\n\n");
    w.StepText("设置个性化信息......");
    if (p.cardFactory != 0) {
        const auto cardClass = static_cast<std::uint8_t>(p.cardType);
        const auto subClass = static_cast<std::uint8_t>(p.inMark);
        const auto certType = static_cast<std::uint8_t>(p.certType);
        const auto serial = static_cast<std::int32_t>(p.appSerial);
        const int rc =
            mode == kSecurityModeHsm
                ? SetPersonalInfo(w.m_ctxPurse, p.name, p.certNumber, certType, p.otherInfo, cardClass, subClass, p.aid,
                                  p.enterpriseId, serial, &uid)
                : SetPersonalInfoByMotherCard(p.name, p.certNumber, certType, p.otherInfo, cardClass, subClass,
                                              w.m_ctxPurse, static_cast<int>(p.cardFactory), p.aid, serial, &uid);
        if (rc != 0) return 0;
        w.Progress(100);
        return uid;
    }
    M1CardInput in;
    if (DetectM1Step(w, p.enterpriseId, in) != 0) return 0;
    M1SectorLayout layout{};
    if (ParseM1SectorDef(p.sectors, &layout) != 0) return 0;
    EnterpriseKeyTable keys;
    if (M1KeyStep(w, mode, p.enterpriseId, in, keys) != 0) return 0;
    if (SetM1PersonalInfo(p.certNumber, &uid, w.m_ctxM1Card, layout, M1SlotKey(keys, kM1SlotIdB), p.name,
                          static_cast<std::uint8_t>(p.otherInfo[0])) != 0)
        return 0;
    w.Progress(100);
    return uid;
}

std::int32_t GetUserCardBalance(CDistribCard& w, std::uint32_t mode, std::uint32_t cardType, const char* aid,
                                const char* sectors, std::uint32_t enterpriseId) {
    w.Progress(0);
    w.Banner(">>>>>>  查询用户卡余额\n\n");
    w.StepText(" 查询用户卡余额......");
    if (cardType != 0) {
        const std::int32_t balance = GetCpuBalance(aid, w.m_ctxPurse);
        w.Progress(100);
        return balance;
    }
    M1CardInput in;
    if (DetectM1Step(w, enterpriseId, in) != 0) return -1;
    w.Progress(20);
    M1SectorLayout layout{};
    if (ParseM1SectorDef(sectors, &layout) != 0) return -1;
    EnterpriseKeyTable keys;
    if (M1KeyStep(w, mode, enterpriseId, in, keys) != 0) return -1;
    w.Progress(40);
    const std::int32_t balance = GetM1Balance(w.m_ctxM1Card, M1SlotKey(keys, kM1SlotWalletA), layout);
    w.Progress(80);
    w.Progress(100);
    return balance;
}

std::int32_t CreditLoadForUserCard(CDistribCard& w, std::uint32_t mode, const PurseRequest& r, std::uint16_t* serial,
                                   std::int32_t* incomplete) {
    w.Progress(0);
    w.Banner(">>>>>>  用户卡充值\n\n");
    w.StepText("用户充值......");
    if (!r.silent)
        ShowMessage(mode == kSecurityModeHsm
                        ? "请将待充值的用户卡放在非接触卡界面上...."
                        : "请将NORIX平台企业用户母卡插入到发卡器上，并将待充值的用户卡放在非接触卡界面上....");
    std::int32_t balance = -1;
    if (r.card != 0) {
        // The sum must stay within what the result shows: checked on the card's balance now,
        // before anything is loaded.
        if (const std::int32_t now = GetCpuBalance(r.aid, w.m_ctxPurse);
            now >= 0 && static_cast<std::int64_t>(now) + r.amount > kLargestBalance) {
            ShowMessage("充值后余额将超出系统所能表示的范围，未充值!");
            return -1;
        }
        std::array<std::uint8_t, 6> terminal = TerminalOf(r.operationId);
        std::uint16_t counter = 0;
        int rc = 0;
        if (mode == kSecurityModePsam) {
            rc = CreditLoadPsam(terminal, &balance, w.m_ctxPurse, r.aid, r.cardSerial, r.amount, &counter);
        } else {
            std::uint8_t key[16] = {};
            if (const int got = CpuTransactionKey(w, mode, r, kLoadKeyIndex, key); got != 0) {
                explicit_bzero(key, sizeof key);
                LogCredit("CPU 1", got, -1, r);
                return -1;
            }
            rc = CreditLoadKeyCard(terminal, key, w.m_ctxPurse, r.aid, r.amount, &balance, &counter);
            explicit_bzero(key, sizeof key);
        }
        if (rc != 0) {
            LogCredit("CPU 2", rc, balance, r);
            return -1;
        }
        // The counter the card gave before the load; the load moved it on by one.
        *serial = static_cast<std::uint16_t>(counter + 1);
        w.Progress(100);
        return static_cast<std::int32_t>(static_cast<std::int64_t>(balance) + r.amount);
    }
    if (RefuseM1WalletInPsamMode(mode)) return -1;
    M1SectorLayout layout{};
    M1CardInput in;
    EnterpriseKeyTable keys;
    if (int keyCode = 0; !OpenM1Wallet(w, mode, r, layout, in, keys, &keyCode)) {
        if (keyCode != 0) LogCredit("M1 1", keyCode, -1, r);
        return -1;
    }
    const int rc = M1CardByCreditLoad(&balance, serial, w.m_ctxM1Card, layout, M1SlotKey(keys, kM1SlotWalletA),
                                      M1SlotKey(keys, kM1SlotIdA), r.amount, r.operationId, r.cardSerial, incomplete);
    w.Progress(80);
    if (rc != 0) {
        LogCredit("M1 2", rc, balance, r);
        return -1;
    }
    w.Progress(100);
    return static_cast<std::int32_t>(static_cast<std::int64_t>(balance) + r.amount);
}

std::int32_t DeductionForUserCard(CDistribCard& w, std::uint32_t mode, const PurseRequest& r, std::uint16_t* counter,
                                  std::uint32_t out[3], std::int32_t* incomplete) {
    w.Progress(0);
    w.Banner(">>>>>>  用户卡冲正\n\n");
    w.StepText("用户余额冲正......");
    if (!r.silent)
        ShowMessage(mode == kSecurityModeHsm
                        ? "请将待冲正的用户卡放在非接触卡界面上...."
                        : "请将NORIX平台企业用户母卡插入到发卡器上，并将待冲正的用户卡放在非接触卡界面上....");
    std::int32_t balance = -1;
    if (r.card != 0) {
        DeductionReceipt receipt;
        int rc = 0;
        if (mode == kSecurityModePsam) {
            rc = ReversePsam(&balance, counter, w.m_ctxPurse, r.aid, r.cardSerial, r.amount, &receipt);
        } else {
            const std::array<std::uint8_t, 6> terminal = TerminalOf(r.operationId);
            std::uint8_t key[16] = {};
            if (CpuTransactionKey(w, mode, r, kPurchaseKeyIndex, key) != 0) {
                explicit_bzero(key, sizeof key);
                return -1;
            }
            rc = ReverseKeyCard(terminal, key, w.m_ctxPurse, r.aid, r.amount, &balance, counter, &receipt);
            explicit_bzero(key, sizeof key);
        }
        if (rc == 6) {
            // The card debited its purse; only the PSAM's own confirmation failed. Reporting a
            // failure would invite a second deduction: the host gets the deduction's result.
            ShowMessage("用户卡已扣款，但PSAM卡确认失败：本次冲正已在卡上完成，请勿重复冲正!");
            rc = 0;
        }
        if (rc != 0) return -1;
        out[0] = receipt.transactionNumber;
        out[1] = receipt.tac;
        out[2] = receipt.mac2;
        w.Progress(100);
        return static_cast<std::int32_t>(static_cast<std::int64_t>(balance) - r.amount);
    }
    if (RefuseM1WalletInPsamMode(mode)) return -1;
    M1SectorLayout layout{};
    M1CardInput in;
    EnterpriseKeyTable keys;
    if (int keyCode = 0; !OpenM1Wallet(w, mode, r, layout, in, keys, &keyCode)) return -1;
    const int rc = M1CardByDeduction(&balance, counter, w.m_ctxM1Card, layout, M1SlotKey(keys, kM1SlotWalletA),
                                     M1SlotKey(keys, kM1SlotIdA), r.amount, r.operationId, r.cardSerial, incomplete);
    w.Progress(80);
    if (rc != 0) return -1;
    w.Progress(100);
    return static_cast<std::int32_t>(static_cast<std::int64_t>(balance) - r.amount);
}

std::uint32_t ActivateSmallWallet(CDistribCard& w, std::uint32_t mode, std::uint32_t cardFactory, const char* sectors,
                                  std::uint32_t enterpriseId) {
    std::uint32_t result = 0;
    w.Progress(0);
    w.Banner(">>>>>>  用户卡激活水控等小钱包\n\n");
    w.StepText("用户卡激活水控等小钱包......");
    static constexpr M1SectorJob kActivate{
        "请将待激活的M1用户卡放在非接触卡界面上....",
        "请将NORIX平台企业用户母卡插入到发卡器上，并将待激活的M1用户卡放在非接触卡界面上....", "系统不支持对CPU卡激活",
        "M1激活失败!"};
    M1CardInput in;
    EnterpriseKeyTable keys;
    if (!OpenM1ForSectors(w, mode, cardFactory, enterpriseId, kActivate, in, keys)) return 0;
    std::uint8_t two[2] = {};
    if (ParseM1TwoSectorDef(sectors, two) != 0) return 0;
    const int done = ActivateM1SmallWallet(M1Key(kM1TransportKey), M1Key(kM1TransportKey), w.m_ctxM1Card, two,
                                           M1SlotKey(keys, kM1SlotProtectedB));
    w.Progress(80);
    if (done == 0) {
        ShowMessage("激活成功!");
        result = in.Uid();
    } else {
        ShowMessage("M1激活失败!");
    }
    w.Progress(100);
    return result;
}

std::uint32_t SetUserCardExpiry(CDistribCard& w, std::uint32_t mode, std::uint32_t cardFactory, const char* aid,
                                std::uint32_t appSerial, std::uint32_t expiryDate) {
    std::uint32_t uid = 0;
    w.Progress(0);
    w.Banner(">>>>>>  设置用户卡有效截止日期\n\n");
    w.StepText("设置用户卡有效截止日期......");
    if (cardFactory == 0) {
        ShowMessage("M1白卡设置有效期无效，若该学生/员工已离开单位，对于白卡则请回收并进行注销和洗卡操作！");
        return 0;
    }
    if (mode == kSecurityModeHsm) {
        ShowMessage("该接口目前不支持加密机模式");
        return 0;
    }
    if (SetExpiryDate(aid, w.m_ctxPurse, static_cast<int>(cardFactory), static_cast<std::int32_t>(appSerial), &uid,
                      expiryDate) != 0)
        return 0;
    w.Progress(100);
    return uid;
}

int GetUserCardTradeList(CDistribCard& w, std::uint32_t, char* result, std::uint32_t cardFactory, const char* aid,
                         const char* sectors, std::uint32_t enterpriseId) {
    std::uint32_t uid = 0;
    w.Progress(0);
    w.Banner(">>>>>>  读取用户卡交易流水清单\n\n");
    w.StepText("读取用户卡交易流水清单......");
    if (cardFactory != 0) {
        if (ReadCpuTradeList(&uid, aid, w.m_ctxContactless, static_cast<int>(cardFactory), result, 1024) != 0) return 0;
        w.Progress(100);
        return static_cast<int>(uid);
    }
    M1CardInput in;
    if (DetectM1Step(w, enterpriseId, in) != 0) return 0;
    EnterpriseKeyTable keys;
    if (DeriveM1KeysByMotherCard(enterpriseId, w.m_ctxM1Card, keys, in.CardData()) != 0) return 0;
    w.Progress(40);
    M1SectorLayout layout{};
    if (ParseM1SectorDef(sectors, &layout) != 0) return 0;
    if (ReadM1TradeList(result, 1024, &uid, w.m_ctxM1Card, layout, M1SlotKey(keys, kM1SlotWalletA)) != 0) return 0;
    w.Progress(100);
    return static_cast<int>(uid);
}

}  // namespace norixctl
