// Deductions from the purse, carried out as purchases, with the purchase key or through the PSAM.
#include "card_engine/epurse/epurse.h"
#include "card_engine/epurse/psam_session.h"
#include "card_engine/epurse/purse_common.h"
#include "card_engine/epurse/unsettled.h"
#include "card_engine/log/log.h"
#include "card_engine/message/show_message.h"
#include "card_engine/util/convert.h"

#include <functional>

namespace {

using namespace epurse;

const char* const kNoUserCard = "无法检测到用户卡，请确定卡已插好！";
const char* const kSelectStep = "用户卡充值冲正选择DF";
const char* const kInitStep = "用户卡充值初始化";
const char* const kDebitStep = "余额冲正失败!";
constexpr std::uint8_t kPurchaseType = 0x06;

// What INITIALIZE FOR PURCHASE answered: balance 4, offline counter 2, overdraft limit 3, key
// version 1, algorithm 1, random 4.
struct PurchaseInit {
    std::uint8_t reply[15] = {};
    std::uint32_t Balance() const { return GetBe32(reply); }
    std::uint16_t Counter() const { return GetBe16(reply + 4); }
    const std::uint8_t* Random() const { return reply + 11; }
    const std::uint8_t* CounterBytes() const { return reply + 4; }
};

// The terminal's part of the purchase: from the answer to INITIALIZE FOR PURCHASE it gives the
// terminal transaction number (4 bytes as sent to the card) and MAC1 (0, or after its message
// the operation's code), and it takes the card's answer to DEBIT FOR PURCHASE (TAC 4, MAC2 4).
struct Terminal {
    std::function<int(const PurchaseInit& init, std::uint8_t number[4], std::uint8_t mac1[4])> begin;
    std::function<int(const std::uint8_t answer[8])> confirm;
};

struct Deduction {
    CPCSC& user;
    std::int32_t slot;
    std::uint32_t uid;
    const Aid& aid;
    std::span<const std::uint8_t, 6> terminal;
    std::uint32_t amount;
    const TransactionTime& when;
    std::int32_t* balance;
    std::uint16_t* counter;
    DeductionReceipt* receipt;
    // How the terminal transaction number's 4 bytes read as the receipt's number.
    bool numberLeastSignificantFirst;

    int DebitFailed(bool unknown, bool shown = false) const {
        if (unknown) {
            ShowOutcomeUnknown(PurseKind::Purchase);
        } else if (!shown) {
            user.ShowApduError(kDebitStep);
        }
        *balance = -1;
        *counter = 0;
        return 5;
    }
    std::uint32_t NumberOf(const std::uint8_t b[4]) const {
        return numberLeastSignificantFirst
                   ? std::uint32_t(b[3]) << 24 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[1]) << 8 | b[0]
                   : GetBe32(b);
    }
};

void PutLe32(std::uint32_t value, std::uint8_t out[4]) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// From the application selected on: the earlier transaction of the card settled, then
// INITIALIZE FOR PURCHASE, the terminal's MAC1, the record written ahead, DEBIT FOR PURCHASE.
int RunDeduction(const Deduction& d, const Terminal& terminal) {
    CPCSC& user = d.user;
    MoneyTransaction money(user, d.slot, d.uid, d.aid, PurseKind::Purchase, d.amount);
    purse::InDoubt earlier;
    switch (money.Begin(d.terminal, &earlier)) {
    case EarlierStep::NoIdentity: return 3;
    case EarlierStep::Refuse: return 4;
    case EarlierStep::RepeatDone:
        // Its TAC and MAC2 were never received: the receipt carries its number only.
        *d.balance = static_cast<std::int32_t>(earlier.balanceBefore);
        *d.counter = earlier.counterBefore;
        *d.receipt = DeductionReceipt{earlier.reference, 0, 0};
        user.Disconnect();
        return 0;
    case EarlierStep::CarryOn: break;
    }

    std::uint8_t amount[4];
    PutBe32(d.amount, amount);
    PurchaseInit init;
    if (user.InitForPurchase(amount, d.terminal, init.reply) != 0) {
        user.ShowApduError(kInitStep);
        return 4;
    }
    *d.balance = static_cast<std::int32_t>(init.Balance());
    *d.counter = init.Counter();

    std::uint8_t number[4];
    std::uint8_t mac1[4];
    if (const int failed = terminal.begin(init, number, mac1)) return failed;

    if (!money.WriteAhead(init.Balance(), init.Counter(), d.NumberOf(number))) return d.DebitFailed(false, true);
    std::uint8_t answer[8] = {};
    ClearStatus(user);
    if (user.DebitForPurchase(number, d.when.bcd, mac1, answer) != 0) {
        if (CardRefused(user)) {
            money.Finish();
            return d.DebitFailed(false);
        }
        // No proper answer, or one that leaves it open: the card may have debited. Settle it now
        // if the card is still there.
        d.receipt->transactionNumber = d.NumberOf(number);  // the number of the deduction in doubt
        switch (money.AfterLostReply(d.terminal)) {
        case Settlement::Done:
            // Its TAC and MAC2 never came: the receipt carries its number only.
            *d.receipt = DeductionReceipt{d.NumberOf(number), 0, 0};
            user.Disconnect();
            return 0;
        case Settlement::NotDone: ClearStatus(user); return d.DebitFailed(false, money.StatusShown());
        default: return d.DebitFailed(true);
        }
    }
    money.Finish();
    *d.receipt = DeductionReceipt{d.NumberOf(number), GetBe32(answer), GetBe32(answer + 4)};
    const int result = terminal.confirm(answer);
    user.Disconnect();
    return result;
}

// The AID and the user card; `card` is the card number the caller names (null when none).
bool Begin(CPCSC& user, const CardOpContext& context, const char* aidText, std::uint32_t amount,
           const std::uint8_t* card, Aid& aid, std::uint32_t& uid, int& failed) {
    if (!ParseAid(aidText, aid)) {
        ShowAidRefused(kSelectStep);
        failed = 3;
        return false;
    }
    uid = user.Connect(context.UserCardSlot);
    if (uid == 0) {
        ShowMessage(kNoUserCard);
        ShowStillInDoubt(aid, card, 0, PurseKind::Purchase, amount);
        failed = 1;
        return false;
    }
    return true;
}

}  // namespace

int ReverseKeyCard(std::span<const std::uint8_t, 6> terminal, std::span<const std::uint8_t, 16> purchaseKey,
                   const CardOpContext& context, const char* aidText, std::uint32_t amount, std::int32_t* balance,
                   std::uint16_t* offlineCounter, DeductionReceipt* receipt) {
    const TransactionTime when = TakeTransactionTime();
    receipt->transactionNumber = when.seconds;
    Aid aid;
    std::uint32_t uid = 0;
    int failed = 0;
    CPCSC user;
    if (!Begin(user, context, aidText, amount, nullptr, aid, uid, failed)) return failed;
    if (!user.SelectDfName(aid)) {
        user.ShowApduError(kSelectStep);
        ShowStillInDoubt(aid, nullptr, uid, PurseKind::Purchase, amount);
        return 3;
    }

    SessionKey sk;
    Terminal side;
    side.begin = [&](const PurchaseInit& init, std::uint8_t number[4], std::uint8_t mac1[4]) {
        // The number travels least significant byte first; the session key takes its last two
        // bytes as sent.
        PutLe32(when.seconds, number);
        std::uint8_t block[8];
        std::copy(init.Random(), init.Random() + 4, block);
        std::copy(init.CounterBytes(), init.CounterBytes() + 2, block + 4);
        block[6] = number[2];
        block[7] = number[3];
        sk.Derive(purchaseKey, block);
        std::uint8_t data[18];
        PutBe32(amount, data);
        data[4] = kPurchaseType;
        std::copy(terminal.begin(), terminal.end(), data + 5);
        std::copy(when.bcd, when.bcd + 7, data + 11);
        sk.Mac(std::span(data, 18), mac1);
        return 0;
    };
    side.confirm = [&](const std::uint8_t answer[8]) {
        // The purse is debited whatever MAC2 says; a MAC2 that does not match the session key is
        // written to the daily log for the audit.
        std::uint8_t data[4];
        std::uint8_t mac2[4];
        PutBe32(amount, data);
        sk.Mac(data, mac2);
        if (!SameMac(mac2, answer + 4))
            LogWrite("[CPU Card Purse]DebitForPurchase MAC2 mismatch,uid:%u,blance:%d,amount:%d", uid, *balance,
                     static_cast<int>(amount));
        return 0;
    };
    const Deduction d{user,    context.UserCardSlot, uid,     aid, terminal, amount, when,
                      balance, offlineCounter,       receipt, true};
    return RunDeduction(d, side);
}

int ReversePsam(std::int32_t* balance, std::uint16_t* offlineCounter, const CardOpContext& context, const char* aidText,
                std::uint32_t serialNumber, std::uint32_t amount, DeductionReceipt* receipt) {
    const TransactionTime when = TakeTransactionTime();
    Aid aid;
    std::uint32_t uid = 0;
    int failed = 0;
    std::uint8_t cardNumber[8];
    MakeUserCardNumber(static_cast<std::int32_t>(serialNumber), cardNumber);
    CPCSC user;
    if (!Begin(user, context, aidText, amount, cardNumber, aid, uid, failed)) return failed;
    PsamSession psam;
    if (const int opened = psam.Open(context, user, aid, kSelectStep)) {
        ShowStillInDoubt(aid, cardNumber, uid, PurseKind::Purchase, amount);
        return opened;
    }
    Terminal side;
    side.begin = [&](const PurchaseInit& init, std::uint8_t number[4], std::uint8_t mac1[4]) {
        // Random 4, offline counter 2, amount 4, type, date and time 7, key version 01,
        // algorithm 00, user card number 8.
        std::uint8_t data[28];
        std::copy(init.Random(), init.Random() + 4, data);
        std::copy(init.CounterBytes(), init.CounterBytes() + 2, data + 4);
        PutBe32(amount, data + 6);
        data[10] = kPurchaseType;
        std::copy(when.bcd, when.bcd + 7, data + 11);
        data[18] = 0x01;
        data[19] = 0x00;
        std::copy(cardNumber, cardNumber + 8, data + 20);
        std::uint8_t answer[8];
        if (psam.Card().SamInitForPurchase(data, answer) != 0) {
            psam.Card().ShowApduError("PSAM卡消费初始化");
            return 4;
        }
        std::copy(answer, answer + 4, number);
        std::copy(answer + 4, answer + 8, mac1);
        return 0;
    };
    side.confirm = [&](const std::uint8_t answer[8]) {
        if (psam.Card().SamCreditForPurchase(std::span<const std::uint8_t, 4>(answer + 4, 4)) != 0) {
            psam.Card().ShowApduError("PSAM卡消费确认失败");
            LogWrite("[CPU Card Purse]PSAM confirmation failed, purse debited,uid:%u,blance:%d,amount:%d", uid,
                     *balance, static_cast<int>(amount));
            return 6;
        }
        return 0;
    };
    const Deduction d{user,    context.UserCardSlot, uid,     aid,  psam.Terminal(), amount, when,
                      balance, offlineCounter,       receipt, false};
    return RunDeduction(d, side);
}
