// Purse transactions whose outcome is unknown: the CREDIT FOR LOAD or DEBIT FOR PURCHASE was
// sent but no proper answer came back. Each is written ahead into the purse register (a file,
// card_engine/purse_register) before its command is sent, and cleared once the outcome is known,
// so that a record outlives the process that made it. A card is known by its user card number
// (file 0015 of the selected application) and the application's AID, never by its UID, which
// contactless cards may change at each activation and which two cards may share.
//
// A record is settled from the card's own counters: a load advances the online counter, a
// purchase the offline counter, by exactly one and only when it happens. The card is asked with
// an INITIALIZE of amount 0 that is never completed, which it answers whatever its balance.
#pragma once

#include "card_engine/epurse/purse_common.h"
#include "card_engine/purse_register/purse_register.h"

#include <cstdint>
#include <span>

namespace epurse {

enum class PurseKind { Load, Purchase };

enum class Settlement {
    Done,      // the card carried the transaction out
    NotDone,   // the card is as it was before
    Unclear,   // the card answered, but shows something else or refused to tell
    NoAnswer,  // the card in doubt is not there or did not answer: ask it again next time
};

enum class EarlierStep {
    CarryOn,     // nothing in doubt for this card, or settled (a done one of another kind or amount is shown)
    RepeatDone,  // the earlier transaction is this one (same kind and amount) and was done: report it
                 // as done and send nothing
    Refuse,      // stop before the INITIALIZE (shown): the card cannot tell, or the register cannot be used
    NoIdentity,  // the card number cannot be read (shown): stop as for an application not selected
};

// One load or deduction on the user card, from the SELECT of its application on, as the register
// sees it.
class MoneyTransaction {
public:
    MoneyTransaction(CPCSC& card, std::int32_t slot, std::uint32_t uid, const Aid& aid, PurseKind kind,
                     std::uint32_t amount);

    // With the application selected: reads the card number, opens the register and settles the
    // earlier transaction of this card and application, if there is one, asking the card with
    // `terminal`. `earlier` receives it for RepeatDone. Every refusal keeps the record unless
    // the card showed counters that tell neither way (the message then asks for the card to be
    // checked).
    EarlierStep Begin(std::span<const std::uint8_t, 6> terminal, purse::InDoubt* earlier);

    // Just before CREDIT FOR LOAD or DEBIT FOR PURCHASE: records the transaction with the
    // balance and counter that the INITIALIZE answered. False after its message (nothing sent).
    bool WriteAhead(std::uint32_t balanceBefore, std::uint16_t counterBefore, std::uint32_t reference);

    // The card answered (done or refused): clears the record; a record that cannot be cleared is
    // shown, the result stands.
    void Finish();

    // No proper answer, or a status word that leaves the outcome in doubt (CardRefused false):
    // connects the card again and, when it is the same card (by its number), settles on it. Done
    // and NotDone clear the record; otherwise it stays for the next operation on this card, in
    // this process or a later one. When the card had answered with a status word, Done and
    // NotDone are shown with it (StatusShown()); the other outcomes are left to the caller.
    Settlement AfterLostReply(std::span<const std::uint8_t, 6> terminal);
    bool StatusShown() const { return statusShown_; }

    const purse::InDoubt& Record() const { return record_; }

private:
    CPCSC& card_;
    std::int32_t slot_;
    std::uint32_t uid_;
    const Aid& aid_;
    purse::Register register_;
    purse::InDoubt record_;
    bool statusShown_ = false;
};

// For an operation that stops before it could settle (no card, the application not selectable,
// the card number unreadable, the PSAM missing or refusing): when the register holds a
// transaction in doubt that this operation may be the retry of, shows that it is still in doubt
// (it stays recorded). Best match first: the card number given by the caller (`card`, may be
// null), the UID (0 none), then the same kind and amount on this application.
void ShowStillInDoubt(const Aid& aid, const std::uint8_t* card, std::uint32_t uid, PurseKind kind,
                      std::uint32_t amount);
// The same from the records `r` read when it was opened, without reading the register again.
void ShowStillInDoubtIn(const purse::Register& r, const Aid& aid, const std::uint8_t* card, std::uint32_t uid,
                        PurseKind kind, std::uint32_t amount);

// Shows that a transaction's outcome is unknown and how to repeat it safely.
void ShowOutcomeUnknown(PurseKind kind);

}  // namespace epurse
