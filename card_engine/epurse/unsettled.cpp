#include "card_engine/epurse/unsettled.h"

#include "card_engine/log/log.h"
#include "card_engine/message/show_message.h"

#include <mutex>
#include <vector>

namespace epurse {
namespace {

struct Register {
    std::mutex mutex;
    std::vector<UnsettledTransaction> entries;
};

Register& TheRegister() {
    static Register r;
    return r;
}

bool SameCard(const UnsettledTransaction& t, std::uint32_t uid, const Aid& aid) {
    return t.uid == uid && t.aid == aid;
}

}  // namespace

const char* KindName(PurseKind kind) { return kind == PurseKind::Load ? "CreditForLoad" : "DebitForPurchase"; }

const char* SettlementName(Settlement s) {
    switch (s) {
    case Settlement::Done: return "done";
    case Settlement::NotDone: return "not done";
    case Settlement::Unclear: return "unclear";
    case Settlement::NoAnswer: return "no answer";
    }
    return "unclear";
}

void RememberUnsettled(const UnsettledTransaction& t) {
    Register& r = TheRegister();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::erase_if(r.entries, [&](const UnsettledTransaction& e) { return SameCard(e, t.uid, t.aid); });
    r.entries.push_back(t);
}

std::optional<UnsettledTransaction> FindUnsettled(std::uint32_t uid, const Aid& aid) {
    Register& r = TheRegister();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& e : r.entries)
        if (SameCard(e, uid, aid)) return e;
    return std::nullopt;
}

void ForgetUnsettled(std::uint32_t uid, const Aid& aid) {
    Register& r = TheRegister();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::erase_if(r.entries, [&](const UnsettledTransaction& e) { return SameCard(e, uid, aid); });
}

Settlement SettleOnCard(CPCSC& card, const UnsettledTransaction& t) {
    std::uint32_t balance = 0;
    std::uint16_t counter = 0;
    const std::span<const std::uint8_t, 6> terminal(t.terminal, 6);
    ClearStatus(card);
    if (t.kind == PurseKind::Load) {
        std::uint8_t amount[4];
        PutBe32(t.amount, amount);
        std::uint8_t reply[16];
        if (card.InitForLoad(amount, terminal, reply) != 0)
            return CardRefused(card) ? Settlement::Unclear : Settlement::NoAnswer;
        balance = GetBe32(reply);
        counter = GetBe16(reply + 4);
    } else {
        // An amount of 0: the card must answer even when the deduction left less than the amount.
        const std::uint8_t zero[4] = {};
        std::uint8_t reply[15];
        if (card.InitForPurchase(zero, terminal, reply) != 0)
            return CardRefused(card) ? Settlement::Unclear : Settlement::NoAnswer;
        balance = GetBe32(reply);
        counter = GetBe16(reply + 4);
    }
    const std::uint32_t after =
        t.kind == PurseKind::Load ? t.balanceBefore + t.amount : t.balanceBefore - t.amount;
    if (counter == t.counterBefore && balance == t.balanceBefore) return Settlement::NotDone;
    if (counter == static_cast<std::uint16_t>(t.counterBefore + 1) && balance == after) return Settlement::Done;
    return Settlement::Unclear;
}

Settlement SettleAfterLostReply(CPCSC& card, std::int32_t slot, const UnsettledTransaction& t) {
    card.Disconnect();
    if (card.Connect(slot) != t.uid) return Settlement::NoAnswer;
    if (!card.SelectDfName(t.aid)) return Settlement::NoAnswer;
    return SettleOnCard(card, t);
}

EarlierStep SettleEarlier(CPCSC& card, std::uint32_t uid, const Aid& aid, PurseKind kind, std::uint32_t amount,
                          UnsettledTransaction* earlier) {
    const std::optional<UnsettledTransaction> found = FindUnsettled(uid, aid);
    if (!found) return EarlierStep::CarryOn;
    *earlier = *found;
    const Settlement s = SettleOnCard(card, *found);
    LogSettlement(*found, s);
    if (s == Settlement::NoAnswer) {
        // Kept: forgetting it would let the next try carry the transaction out a second time.
        ShowMessage("上次未确认的交易尚未核对：卡片未应答，请将同一张卡放好后重试!");
        return EarlierStep::Refuse;
    }
    ForgetUnsettled(uid, aid);
    if (s == Settlement::Unclear) {
        ShowMessage("上次未确认的交易无法从卡上核对，请先核对卡上余额和交易记录!");
        return EarlierStep::Refuse;
    }
    if (s == Settlement::Done) {
        if (found->kind == kind && found->amount == amount) return EarlierStep::RepeatDone;
        ShowMessage(found->kind == PurseKind::Load ? "上次未确认的充值已在卡上完成!" : "上次未确认的扣款已在卡上完成!");
    }
    return EarlierStep::CarryOn;
}

void ShowOutcomeUnknown(PurseKind kind) {
    ShowMessage(kind == PurseKind::Load
                    ? "充值结果未知：卡片未应答。请将同一张卡放回后重新充值同一金额，系统将先核对卡上计数器，不会重复充值!"
                    : "扣款结果未知：卡片未应答。请将同一张卡放回后重新扣款同一金额，系统将先核对卡上计数器，不会重复扣款!");
}

void LogLostReply(const UnsettledTransaction& t) {
    LogWrite("[CPU Card Purse]%s reply lost, outcome unknown,uid:%u,blance:%d,counter:%u,amount:%d", KindName(t.kind),
             t.uid, static_cast<int>(t.balanceBefore), unsigned(t.counterBefore), static_cast<int>(t.amount));
}

void LogSettlement(const UnsettledTransaction& t, Settlement s) {
    LogWrite("[CPU Card Purse]%s without reply settled: %s,uid:%u,blance:%d,counter:%u,amount:%d", KindName(t.kind),
             SettlementName(s), t.uid, static_cast<int>(t.balanceBefore), unsigned(t.counterBefore),
             static_cast<int>(t.amount));
}

}  // namespace epurse
