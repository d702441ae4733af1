// Purse transactions whose outcome is unknown: the CREDIT FOR LOAD or DEBIT FOR PURCHASE was
// sent but no proper answer came back. They are kept per card (UID) and application, at most one
// each, for the life of the process, and settled from the card's own counters: a load advances
// the online counter, a purchase the offline counter, by exactly one and only when it happens.
#pragma once

#include "card_engine/epurse/purse_common.h"

#include <cstdint>
#include <optional>

namespace epurse {

enum class PurseKind { Load, Purchase };

struct UnsettledTransaction {
    std::uint32_t uid = 0;
    Aid aid{};
    PurseKind kind = PurseKind::Load;
    std::uint32_t amount = 0;
    std::uint32_t balanceBefore = 0;
    std::uint16_t counterBefore = 0;    // online counter for a load, offline counter for a purchase
    std::uint8_t terminal[6] = {};
    std::uint32_t transactionNumber = 0;  // purchases: the terminal transaction number sent
};

enum class Settlement {
    Done,      // the card carried the transaction out
    NotDone,   // the card is as it was before
    Unclear,   // the card answered, but shows something else or refused to tell
    NoAnswer,  // the card is not there or did not answer: ask it again next time
};

const char* KindName(PurseKind kind);
const char* SettlementName(Settlement s);

void RememberUnsettled(const UnsettledTransaction& t);
std::optional<UnsettledTransaction> FindUnsettled(std::uint32_t uid, const Aid& aid);
void ForgetUnsettled(std::uint32_t uid, const Aid& aid);

// Asks the card, whose application is selected, for its balance and the counter of the
// transaction's kind (with an INITIALIZE that is never completed) and compares them with those
// before the transaction.
Settlement SettleOnCard(CPCSC& card, const UnsettledTransaction& t);

// After a CREDIT or DEBIT without a proper answer: connects the user card again; when it is the
// same card, selects the application and settles the transaction on it.
Settlement SettleAfterLostReply(CPCSC& card, std::int32_t slot, const UnsettledTransaction& t);

// Before a new transaction on a card whose application is selected: settles the earlier
// unsettled transaction of that card and application, if there is one, and forgets it.
//  - CarryOn: none, or settled (a done transaction of another kind or amount is shown);
//  - RepeatDone: the earlier transaction is the same kind and amount and was done, so the new
//    one is its repetition: report it as done, send nothing (*earlier holds it);
//  - Refuse: the card cannot tell (shown); the caller fails before its INITIALIZE. When the
//    card did not answer, the earlier transaction stays remembered for the next try; when it
//    answered with counters that do not tell, it is forgotten after the message, which asks
//    for the card to be checked.
enum class EarlierStep { CarryOn, RepeatDone, Refuse };
EarlierStep SettleEarlier(CPCSC& card, std::uint32_t uid, const Aid& aid, PurseKind kind, std::uint32_t amount,
                          UnsettledTransaction* earlier);

// Shows that a transaction's outcome is unknown and how to repeat it safely.
void ShowOutcomeUnknown(PurseKind kind);

// The daily-log lines of a transaction left unknown and of its settlement.
void LogLostReply(const UnsettledTransaction& t);
void LogSettlement(const UnsettledTransaction& t, Settlement s);

}  // namespace epurse
