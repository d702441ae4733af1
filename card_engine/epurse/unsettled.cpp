/*
 * Keeps a purse transaction whose card reply was lost from being carried out twice, using a
 * register of records keyed by application and card number. A MoneyTransaction is used in order:
 * Begin reads the card number into the key and settles any earlier record for that key on the
 * card; WriteAhead records the balance and counter before the money command; Finish clears the
 * record. After a lost reply, AfterLostReply reconnects and settles from the card's counter.
 * ShowStillInDoubt and ShowStillInDoubtIn show the register entry that best matches what is known
 * of the card.
 */
#include "card_engine/epurse/unsettled.h"

#include "card_engine/log/log.h"
#include "card_engine/message/show_message.h"

#include <cstdio>
#include <string>

namespace epurse {
namespace {

// The public-information file: the user card number is its bytes 12 to 19.
constexpr std::uint8_t kPublicInfoSfi = 0x15;
// Only 20 bytes are needed for the card number, but the whole file length is read.
constexpr std::uint8_t kPublicInfoLength = 30;
constexpr std::size_t kCardNumberOffset = 12;
constexpr std::size_t kCardNumberLength = 8;

// Appended to the register's description when the transaction is refused because of the register.
const char* const kNotCarriedOut = "，为免重复充值或扣款，本次交易未进行!";
// Appended when a finished transaction's record could not be cleared.
const char* const kFixBeforeNext = "，请在此卡的下一笔交易之前更正该文件!";

// Load maps to Credit, and every other kind maps to Debit.
purse::Direction DirectionOf(PurseKind kind) {
    return kind == PurseKind::Load ? purse::Direction::Credit : purse::Direction::Debit;
}

bool IsLoad(const purse::InDoubt& t) { return t.direction == purse::Direction::Credit; }

const char* KindName(const purse::InDoubt& t) { return IsLoad(t) ? "CreditForLoad" : "DebitForPurchase"; }

const char* SettlementName(Settlement s) {
    switch (s) {
    case Settlement::Done: return "done";
    case Settlement::NotDone: return "not done";
    case Settlement::Unclear: return "unclear";
    case Settlement::NoAnswer: return "no answer";
    }
    // Reached only for a value outside the four named cases.
    return "unclear";
}

void ShowRegisterProblem(const purse::Register& r, const char* consequence) {
    ShowMessage((r.Describe() + consequence).c_str());
}

// Reads the user card number of the selected application; false when the card does not give it.
bool ReadCardNumber(CPCSC& card, std::vector<std::uint8_t>& number) {
    std::uint8_t info[kPublicInfoLength];
    if (!card.ReadBinarySfi(kPublicInfoSfi, kPublicInfoLength, info)) return false;
    // Replaces the vector's contents with bytes 12 to 19, which are 8 bytes.
    number.assign(info + kCardNumberOffset, info + kCardNumberOffset + kCardNumberLength);
    return true;
}

// The daily-log lines of a transaction left unknown and of its settlement.
void LogLostReply(const purse::InDoubt& t) {
    LogWrite("[CPU Card Purse]%s reply lost, outcome unknown,card:%s,uid:%u,blance:%d,counter:%u,amount:%d",
             KindName(t), purse::HexOf(t.key.card).c_str(), t.uid, static_cast<int>(t.balanceBefore),
             unsigned(t.counterBefore), static_cast<int>(t.amount));
}

void LogSettlement(const purse::InDoubt& t, Settlement s) {
    LogWrite("[CPU Card Purse]%s without reply settled: %s,card:%s,uid:%u,blance:%d,counter:%u,amount:%d", KindName(t),
             SettlementName(s), purse::HexOf(t.key.card).c_str(), t.uid, static_cast<int>(t.balanceBefore),
             unsigned(t.counterBefore), static_cast<int>(t.amount));
}

// Asks the card, whose application is selected, for its balance and the counter of the
// transaction's kind with an INITIALIZE of amount 0, and compares them with those before.
Settlement SettleOnCard(CPCSC& card, const purse::InDoubt& t, std::span<const std::uint8_t, 6> terminal) {
    // Amount 0 is sent because only the balance and counter in the reply are used.
    const std::uint8_t zero[4] = {};
    std::uint8_t reply[16];
    // Clearing first makes CardRefused reflect this command, not an earlier one.
    ClearStatus(card);
    const int answered = IsLoad(t) ? card.InitForLoad(zero, terminal, reply)
                                   : card.InitForPurchase(zero, terminal, std::span<std::uint8_t, 15>(reply, 15));
    // A refusal by the card gives Unclear. Any other failure gives NoAnswer, which keeps the
    // record.
    if (answered != 0) return CardRefused(card) ? Settlement::Unclear : Settlement::NoAnswer;
    // Balance is reply bytes 0 to 3 big-endian, and the counter is bytes 4 and 5.
    const std::uint32_t balance = GetBe32(reply);
    const std::uint16_t counter = GetBe16(reply + 4);
    // Example for a load of 500 with balance 1000 and counter 7 before: 1000/7 gives NotDone,
    // 1500/8 gives Done, and anything else gives Unclear.
    const std::uint32_t after = IsLoad(t) ? t.balanceBefore + t.amount : t.balanceBefore - t.amount;
    if (counter == t.counterBefore && balance == t.balanceBefore) return Settlement::NotDone;
    // The cast makes a counter of 0xFFFF followed by 0 count as one step.
    if (counter == static_cast<std::uint16_t>(t.counterBefore + 1) && balance == after) return Settlement::Done;
    return Settlement::Unclear;
}

}  // namespace

// Card number and before-values are not set here; Begin and WriteAhead fill them.
MoneyTransaction::MoneyTransaction(CPCSC& card, std::int32_t slot, std::uint32_t uid, const Aid& aid, PurseKind kind,
                                   std::uint32_t amount)
    : card_(card), slot_(slot), uid_(uid), aid_(aid) {
    record_.key.application.assign(aid.begin(), aid.end());
    record_.direction = DirectionOf(kind);
    record_.amount = amount;
    record_.uid = uid;
}

// *earlier is written only when a register record for this key was found and settled on the card.
EarlierStep MoneyTransaction::Begin(std::span<const std::uint8_t, 6> terminal, purse::InDoubt* earlier) {
    const PurseKind kind = IsLoad(record_) ? PurseKind::Load : PurseKind::Purchase;
    if (!ReadCardNumber(card_, record_.key.card)) {
        ShowMessage("无法读取用户卡公共信息文件，无法确认卡号!");
        ShowStillInDoubt(aid_, nullptr, uid_, kind, record_.amount);
        return EarlierStep::NoIdentity;
    }
    if (!register_.Open()) {
        ShowRegisterProblem(register_, kNotCarriedOut);
        // From what the register let itself be read (a read-only one tells): looking again would
        // wait once more for a lock that another process holds.
        ShowStillInDoubtIn(register_, aid_, record_.key.card.data(), uid_, kind, record_.amount);
        return EarlierStep::Refuse;
    }
    const purse::InDoubt* found = register_.Find(record_.key);
    // A note left by Finish when clearing failed, so the record stems from a known outcome.
    if (purse::IsUncleared(register_.Path(), record_.key)) {
        // The record left by a transaction of this process whose outcome was known: it is no
        // transaction in doubt, and settling it would take this one for its repetition.
        if (found != nullptr && !register_.Clear(record_.key)) {
            ShowRegisterProblem(register_, kNotCarriedOut);
            return EarlierStep::Refuse;
        }
        purse::ForgetUncleared(register_.Path(), record_.key);
        found = nullptr;
    }
    // With no record, the transaction proceeds only if the register can take a new one.
    if (found == nullptr) {
        if (register_.HasRoomFor(record_.key)) return EarlierStep::CarryOn;
        ShowRegisterProblem(register_, kNotCarriedOut);
        return EarlierStep::Refuse;
    }
    *earlier = *found;
    const Settlement s = SettleOnCard(card_, *earlier, terminal);
    LogSettlement(*earlier, s);
    if (s == Settlement::NoAnswer) {
        // Kept: forgetting it would let the next try carry the transaction out a second time.
        ShowMessage("上次未确认的交易尚未核对：卡片未应答，请将同一张卡放好后重试!");
        return EarlierStep::Refuse;
    }
    // Reached for Done, NotDone and Unclear. All three are settled or given up, so the record is
    // removed.
    if (!register_.Clear(record_.key)) {
        ShowRegisterProblem(register_, kNotCarriedOut);
        return EarlierStep::Refuse;
    }
    // Even with the record gone, this try is refused so the card is checked by hand first.
    if (s == Settlement::Unclear) {
        ShowMessage("上次未确认的交易无法从卡上核对，请先核对卡上余额和交易记录!");
        return EarlierStep::Refuse;
    }
    if (s == Settlement::Done) {
        // Same direction and amount: the earlier Done is taken as this request's result, so it is
        // not carried out again.
        if (earlier->direction == record_.direction && earlier->amount == record_.amount)
            return EarlierStep::RepeatDone;
        ShowMessage(IsLoad(*earlier) ? "上次未确认的充值已在卡上完成!" : "上次未确认的扣款已在卡上完成!");
    }
    return EarlierStep::CarryOn;
}

// Must follow Begin, which fills the card number in the key. A false return means the money
// command must not be sent.
bool MoneyTransaction::WriteAhead(std::uint32_t balanceBefore, std::uint16_t counterBefore, std::uint32_t reference) {
    record_.balanceBefore = balanceBefore;
    record_.counterBefore = counterBefore;
    record_.reference = reference;
    record_.recorded.clear();
    if (register_.Record(record_)) return true;
    ShowRegisterProblem(register_, kNotCarriedOut);
    return false;
}

// If the record cannot be cleared, the note lets the next Begin in this process drop it instead of
// settling it as in doubt.
void MoneyTransaction::Finish() {
    if (register_.Clear(record_.key)) return;
    purse::NoteUncleared(register_.Path(), record_.key);
    ShowRegisterProblem(register_, kFixBeforeNext);
}

Settlement MoneyTransaction::AfterLostReply(std::span<const std::uint8_t, 6> terminal) {
    // The money command's status word, when it came (ClearStatus before the command leaves 0).
    const std::uint8_t sw1 = card_.Sw1;
    const std::uint8_t sw2 = card_.Sw2;
    // A nonzero sw1 means the card did answer, with a status word that left the outcome unclear.
    if (sw1 != 0) {
        LogWrite(
            "[CPU Card Purse]%s answered %02x %02x, outcome in doubt,card:%s,uid:%u,blance:%d,counter:%u,amount:%d",
            KindName(record_), sw1, sw2, purse::HexOf(record_.key.card).c_str(), record_.uid,
            static_cast<int>(record_.balanceBefore), unsigned(record_.counterBefore), static_cast<int>(record_.amount));
    } else {
        LogLostReply(record_);
    }
    // Settlement runs only after reconnecting to the same slot, reselecting the application and
    // finding the same card number. Otherwise the result stays NoAnswer.
    card_.Disconnect();
    std::vector<std::uint8_t> number;
    Settlement s = Settlement::NoAnswer;
    if (card_.Connect(slot_) != 0 && card_.SelectDfName(aid_) && ReadCardNumber(card_, number) &&
        number == record_.key.card) {
        s = SettleOnCard(card_, record_, terminal);
    }
    // Unclear and NoAnswer keep the record, so the next Begin for this card settles it.
    if (s == Settlement::Done || s == Settlement::NotDone) {
        LogSettlement(record_, s);
        Finish();
        // The settled result is shown only when the card had sent a status word; statusShown_
        // records that it was shown.
        if (sw1 != 0) {
            char text[256];
            const bool load = IsLoad(record_);
            std::snprintf(text, sizeof text, "卡片对%s命令应答%02x %02x(卡上数据可能已改变)，已从卡上计数器核对：%s",
                          load ? "充值" : "扣款", sw1, sw2,
                          s == Settlement::Done ? (load ? "充值已完成。" : "扣款已完成。")
                                                : (load ? "充值未完成，卡上余额未变!" : "扣款未完成，卡上余额未变!"));
            ShowMessage(text);
            statusShown_ = true;
        }
    }
    return s;
}

void ShowStillInDoubt(const Aid& aid, const std::uint8_t* card, std::uint32_t uid, PurseKind kind,
                      std::uint32_t amount) {
    purse::Register r;
    // The open result is ignored; the lookup works on whatever entries were read.
    r.Open();  // a register that cannot be read tells nothing; one that is read-only still does
    ShowStillInDoubtIn(r, aid, card, uid, kind, amount);
}

void ShowStillInDoubtIn(const purse::Register& r, const Aid& aid, const std::uint8_t* card, std::uint32_t uid,
                        PurseKind kind, std::uint32_t amount) {
    const std::vector<std::uint8_t> application(aid.begin(), aid.end());
    const purse::InDoubt* best = nullptr;
    int bestRank = 0;
    // Entries of other applications are skipped. Rank 3 is for the same card number, 2 for the
    // same nonzero uid, and 1 for the same direction and amount. An entry with rank 0 is never
    // shown.
    for (const auto& e : r.Entries()) {
        if (e.key.application != application) continue;
        int rank = 0;
        // card must point to 8 bytes when not null.
        if (card != nullptr && e.key.card == std::vector<std::uint8_t>(card, card + kCardNumberLength)) {
            rank = 3;
        } else if (uid != 0 && e.uid == uid) {
            rank = 2;
        } else if (e.direction == DirectionOf(kind) && e.amount == amount) {
            rank = 1;
        }
        // The strict comparison keeps the first entry of the highest rank.
        if (rank > bestRank) {
            best = &e;
            bestRank = rank;
        }
    }
    // No entry matches, so nothing is shown.
    if (best == nullptr) return;
    char text[512];
    std::snprintf(
        text, sizeof text,
        IsLoad(*best)
            ? "上次未确认的充值仍未核对(卡号%s,金额%u分)：请将同一张卡放好后重新充值同一金额，系统将先核对卡上计数器，不会重复充值!"
            : "上次未确认的扣款仍未核对(卡号%s,金额%u分)：请将同一张卡放好后重新扣款同一金额，系统将先核对卡上计数器，不会重复扣款!",
        purse::HexOf(best->key.card).c_str(), best->amount);
    ShowMessage(text);
}

// Chooses the load or the purchase text by kind.
void ShowOutcomeUnknown(PurseKind kind) {
    ShowMessage(
        kind == PurseKind::Load
            ? "充值结果未知：卡片未应答。请将同一张卡放回后重新充值同一金额，系统将先核对卡上计数器，不会重复充值!"
            : "扣款结果未知：卡片未应答。请将同一张卡放回后重新扣款同一金额，系统将先核对卡上计数器，不会重复扣款!");
}

}  // namespace epurse
