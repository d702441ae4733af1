// Loading the purse (credit for load), with the load key or through the PSAM.
#include "card_engine/epurse/epurse.h"
#include "card_engine/epurse/psam_session.h"
#include "card_engine/epurse/purse_common.h"
#include "card_engine/epurse/unsettled.h"
#include "card_engine/log/log.h"
#include "card_engine/message/show_message.h"
#include "card_engine/util/convert.h"

#include <string.h>  // explicit_bzero

#include <functional>

namespace {

using namespace epurse;

// The daily-log line is a separate call to LogLoad; these texts go only to the message window,
// either whole or as the step name of a command failure message.
const char* const kNoUserCard = "无法检测到NORIX平台用户卡，请确定卡已插好！";
const char* const kSelectStep = "发用户卡充值选择DF";
const char* const kInitStep = "用户卡充值初始化";
const char* const kCreditStep = "充值失败!";
// Transaction type byte written after the amount in both MAC inputs: at offset 8 of the 15-byte
// MAC1 data and at offset 4 of the 18-byte MAC2 data.
constexpr std::uint8_t kLoadType = 0x02;

// The daily-log lines of the key form, each with the balance output's current value and the
// amount as handed in.
void LogLoad(int line, std::int32_t balance, std::uint32_t amount) {
    // clang-format off
    static const char* const kFormats[] = {
        "[CPU Card CreditLoad 1]open cpu card faile,blance:%d,creditamount:%d",
        "[CPU Card CreditLoad 2]open cpu card app faile,blance:%d,creditamount:%d",
        "[CPU Card CreditLoad 3]InitCredit faile,blance:%d,creditamount:%d",
        "[CPU Card CreditLoad 4]CreditForLoad faile,blance:%d,creditamount:%d",
        "[CPU Card CreditLoad 5]CreditForLoad ok,blance:%d,creditamount:%d",
    };
    // clang-format on
    LogWrite(kFormats[line - 1], balance, static_cast<int>(amount));
}

// Derives the session key from random (4) || online counter (2) || 80 00; false after its
// messages when it cannot.
using DeriveSessionKey = std::function<bool(const std::uint8_t block[8], SessionKey& sk)>;

// Holds what RunLoad needs from either form: the user card with the purse application already
// selected, its slot and UID, the terminal number and the caller's output pointers. It holds
// references and pointers only, so it must not outlive the locals of the function that builds it.
struct Load {
    CPCSC& user;
    std::int32_t slot;
    std::uint32_t uid;
    const Aid& aid;
    std::span<const std::uint8_t, 6> terminal;
    std::uint32_t amount;
    std::int32_t* balance;
    std::uint16_t* counter;
    bool writesLog;  // the key form writes the daily-log lines

    // Logs the current value of *balance: before INITIALIZE FOR LOAD that is whatever the caller
    // passed in, and after it the balance before the load.
    void Log(int line) const {
        if (writesLog) LogLoad(line, *balance, amount);
    }
    int CreditFailed(bool unknown, bool shown = false) const {
        if (unknown) {
            ShowOutcomeUnknown(PurseKind::Load);
        } else if (!shown) {
            user.ShowApduError(kCreditStep);
        }
        Log(4);
        *balance = -1;
        *counter = 0;
        return 5;
    }
    int Done() const {
        user.Disconnect();
        Log(5);
        return 0;
    }
};

// From the application selected on: the earlier transaction of the card settled, then
// INITIALIZE FOR LOAD, MAC1, the record written ahead, CREDIT FOR LOAD.
int RunLoad(const Load& load, const DeriveSessionKey& derive) {
    CPCSC& user = load.user;
    MoneyTransaction money(user, load.slot, load.uid, load.aid, PurseKind::Load, load.amount);
    purse::InDoubt earlier;
    // Begin settles any earlier in-doubt record for this card. RepeatDone means this same load
    // already happened on the card, so its recorded balance and counter become the outputs and no
    // command is sent.
    switch (money.Begin(load.terminal, &earlier)) {
    case EarlierStep::NoIdentity: load.Log(2); return 3;
    case EarlierStep::Refuse: load.Log(3); return 4;
    case EarlierStep::RepeatDone:
        *load.balance = static_cast<std::int32_t>(earlier.balanceBefore);
        *load.counter = earlier.counterBefore;
        return load.Done();
    case EarlierStep::CarryOn: break;
    }

    std::uint8_t amount[4];
    PutBe32(load.amount, amount);
    // Balance 4, online counter 2, key version 1, algorithm 1, random 4, MAC1 4.
    std::uint8_t init[16];
    if (user.InitForLoad(amount, load.terminal, init) != 0) {
        user.ShowApduError(kInitStep);
        load.Log(3);
        return 4;
    }
    // For example, a reply starting 00 00 04 B0 00 00 gives a balance of 1200 fen and an online
    // counter of 0.
    const std::uint32_t balanceBefore = GetBe32(init);
    const std::uint16_t counterBefore = GetBe16(init + 4);
    *load.balance = static_cast<std::int32_t>(balanceBefore);
    *load.counter = counterBefore;

    // With random A0 A1 A2 A3 and counter 00 00, the block is A0 A1 A2 A3 00 00 80 00.
    const std::uint8_t block[8] = {init[8], init[9], init[10], init[11], init[4], init[5], 0x80, 0x00};
    SessionKey sk;
    // Only the PSAM form's derive can fail, and it shows its own message; no log line and no
    // record are written.
    if (!derive(block, sk)) return -1;

    // `data` is reused: first for the 15-byte MAC1 input (balance, amount, type, terminal), then
    // overwritten with the 18-byte MAC2 input.
    std::uint8_t data[18];
    std::uint8_t mac[4];
    PutBe32(balanceBefore, data);
    PutBe32(load.amount, data + 4);
    data[8] = kLoadType;
    std::copy(load.terminal.begin(), load.terminal.end(), data + 9);
    sk.Mac(std::span(data, 15), mac);
    // A mismatch means the card holds a different load key. The operation returns -1 before
    // anything is written ahead or credited, so the purse stays unchanged.
    if (!SameMac(mac, init + 12)) {
        ShowMessage("充值权限认证失败!");
        return -1;
    }

    // The time is taken once, so the BCD bytes inside MAC2 are the same ones CREDIT FOR LOAD
    // carries, and the card's MAC2 check sees the same moment.
    const TransactionTime when = TakeTransactionTime();
    PutBe32(load.amount, data);
    data[4] = kLoadType;
    std::copy(load.terminal.begin(), load.terminal.end(), data + 5);
    std::copy(when.bcd, when.bcd + 7, data + 11);
    sk.Mac(std::span(data, 18), mac);

    // The record of the balance and counter before the load must exist before the command goes
    // out. If it cannot be written, nothing is sent.
    if (!money.WriteAhead(balanceBefore, counterBefore, 0)) return load.CreditFailed(false, true);
    // Clearing the status first lets CardRefused judge this command's answer rather than a status
    // word left over from an earlier command.
    ClearStatus(user);
    if (user.CreditForLoad(when.bcd, mac) == 0) {
        money.Finish();
        return load.Done();
    }
    // A refusal that leaves the card's memory unchanged means nothing happened, so the record is
    // dropped.
    if (CardRefused(user)) {
        money.Finish();
        return load.CreditFailed(false);
    }
    // No proper answer, or one that leaves it open: the card may have loaded. Settle it now if
    // the card is still there.
    switch (money.AfterLostReply(load.terminal)) {
    case Settlement::Done: return load.Done();
    // The status is cleared before any error message, so that message shows no status word from an
    // earlier command.
    case Settlement::NotDone: ClearStatus(user); return load.CreditFailed(false, money.StatusShown());
    // Settlement could not decide the outcome: the record stays for the next operation on this
    // card.
    default: return load.CreditFailed(true);
    }
}

}  // namespace

int CreditLoadKeyCard(std::span<const std::uint8_t, 6> terminal, std::span<const std::uint8_t, 16> loadKey,
                      const CardOpContext& context, const char* aidText, std::uint32_t amount, std::int32_t* balance,
                      std::uint16_t* onlineCounter) {
    Aid aid;
    // The AID is checked before any reader is touched; the log line uses the caller's own *balance
    // value.
    if (!ParseAid(aidText, aid)) {
        ShowAidRefused(kSelectStep);
        LogLoad(2, *balance, amount);
        return 3;
    }
    CPCSC user;
    const std::uint32_t uid = user.Connect(context.UserCardSlot);
    // A UID of 0 means no card answered in the user card slot.
    if (uid == 0) {
        LogLoad(1, *balance, amount);
        ShowMessage(kNoUserCard);
        ShowStillInDoubt(aid, nullptr, 0, PurseKind::Load, amount);
        return 1;
    }
    if (!user.SelectDfName(aid)) {
        user.ShowApduError(kSelectStep);
        LogLoad(2, *balance, amount);
        ShowStillInDoubt(aid, nullptr, uid, PurseKind::Load, amount);
        return 3;
    }
    const Load load{user, context.UserCardSlot, uid, aid, terminal, amount, balance, onlineCounter, true};
    // Two-key triple DES of the block under the load key; this derive never fails.
    return RunLoad(load, [&](const std::uint8_t block[8], SessionKey& sk) {
        sk.Derive(loadKey, block);
        return true;
    });
}

int CreditLoadPsam(std::span<std::uint8_t, 6> terminalOut, std::int32_t* balance, const CardOpContext& context,
                   const char* aidText, std::uint32_t serialNumber, std::uint32_t amount,
                   std::uint16_t* onlineCounter) {
    Aid aid;
    if (!ParseAid(aidText, aid)) {
        ShowAidRefused(kSelectStep);
        return 3;
    }
    std::uint8_t cardNumber[8];
    // The card number is built from the serial before connecting; the PSAM derivation and the
    // in-doubt message both use it.
    MakeUserCardNumber(static_cast<std::int32_t>(serialNumber), cardNumber);
    CPCSC user;
    const std::uint32_t uid = user.Connect(context.UserCardSlot);
    if (uid == 0) {
        ShowMessage(kNoUserCard);
        ShowStillInDoubt(aid, cardNumber, 0, PurseKind::Load, amount);
        return 1;
    }
    PsamSession psam;
    // Open returns 1, 3, -11 or -12 as its own code, and that code is passed straight back to the
    // caller.
    if (const int opened = psam.Open(context, user, aid, kSelectStep)) {
        ShowStillInDoubt(aid, cardNumber, uid, PurseKind::Load, amount);
        return opened;
    }
    // The PSAM's own terminal number goes into INITIALIZE and the MACs; this form writes no
    // daily-log lines.
    const Load load{user, context.UserCardSlot, uid, aid, psam.Terminal(), amount, balance, onlineCounter, false};
    const int result = RunLoad(load, [&](const std::uint8_t block[8], SessionKey& sk) {
        // DES INIT with the user card number (the CPU load key, type 27 version 12), then DES
        // CRYPT of the block: the PSAM's 8 result bytes are the session key.
        std::uint8_t input[16];
        // The 16 bytes sent to the PSAM are the 8-byte session block followed by the 8-byte user
        // card number.
        std::copy(block, block + 8, input);
        std::copy(cardNumber, cardNumber + 8, input + 8);
        if (psam.Card().EncryptWithSamKey(0x12, input) != 0) {
            ShowMessage("使用维护密钥加密BIN文件失败，INIT_DES失败!");
            return false;
        }
        sk.Set(psam.Card().SamResult);
        // The session key copy is made first, then the PSAM's result buffer is wiped so the key
        // does not stay in the card object.
        explicit_bzero(psam.Card().SamResult, sizeof psam.Card().SamResult);
        return true;
    });
    // The caller's terminalOut changes only on success; on any failure it keeps its earlier
    // contents.
    if (result == 0) std::copy(psam.Terminal().begin(), psam.Terminal().end(), terminalOut.begin());
    return result;
}
