// CPU e-purse operations: the balance of a CPU user card's purse, a load (credit for load) and a
// deduction, which is carried out as a purchase. Each transaction comes in two forms: with the
// transaction key handed in (the engine computes session key and MACs), or with a PSAM in the
// SAM reader doing the secret work. Every operation opens its own connections (the user card in
// the contactless reader, the PSAM in the SAM reader), runs on the caller's thread and releases
// the cards on every way out.
//
// The AID text must be exactly 32 hexadecimal digits (either case); any other text fails like
// an application that cannot be selected, before anything is sent to a reader.
//
// Amounts and balances are fen; the balance output is the balance before the transaction.
//
// A card is known by its user card number (file 0015 of the application) and the AID, never by
// its UID. Before CREDIT FOR LOAD or DEBIT FOR PURCHASE the transaction is written ahead into the
// purse register file (card_engine/purse_register), and cleared once the card answered. A
// transaction that got no answer (the card left the field, the transport failed, the reply came
// back broken) may or may not have happened on the card: the operation reconnects the card once
// and compares its balance and counter with those before. When that settles it, the operation
// reports what happened; when it does not (the card is gone), the operation reports failure (5)
// with a message saying the outcome is unknown, and the record stays. The next operation on that
// card, in this process or a later one, first settles the record from the card's counters:
// repeating the same transaction after it did happen reports it as done without sending it
// again, so a retry never loads or deducts twice. An operation that stops before it can settle
// says that the earlier transaction is still in doubt. A register file that cannot be read,
// parsed or written stops every load and deduction with 4 before the INITIALIZE; a card whose
// number cannot be read gets none (3).
#pragma once

#include "card_engine/reader/card_op_context.h"

#include <cstdint>
#include <span>

// The purse balance (0 or more), or -1 when there is no card, the application cannot be selected
// or GET BALANCE fails (no message). A balance of 2^31 or more reads as a negative number.
std::int32_t GetCpuBalance(const char* aidText, const CardOpContext& context);

// Load with the card's load key (key index 13 of the user card). Outputs: balance before the
// load and online counter, set from the card's answer to INITIALIZE FOR LOAD.
// 0 done; 1 no user card; 3 application not selected; 4 INITIALIZE FOR LOAD failed; 5 CREDIT
// FOR LOAD failed (balance output -1, counter output 0); -1 MAC1 wrong (wrong key, purse
// unchanged). Writes one daily-log line per outcome.
int CreditLoadKeyCard(std::span<const std::uint8_t, 6> terminal, std::span<const std::uint8_t, 16> loadKey,
                      const CardOpContext& context, const char* aidText, std::uint32_t amount, std::int32_t* balance,
                      std::uint16_t* onlineCounter);

// Load through the PSAM, whose terminal number (EF 0016) is used and, on success, written to
// `terminalOut`. `serialNumber` is the user card's application serial number. Codes as the key
// form, plus 1 for no PSAM, -1 also for a failed PSAM computation, -11 PSAM EF 0016 unreadable,
// -12 PSAM directory not selected.
int CreditLoadPsam(std::span<std::uint8_t, 6> terminalOut, std::int32_t* balance, const CardOpContext& context,
                   const char* aidText, std::uint32_t serialNumber, std::uint32_t amount, std::uint16_t* onlineCounter);

// What a deduction hands back besides its result. TAC and MAC2 are the card's 4 bytes read most
// significant first; the terminal transaction number is the number itself.
struct DeductionReceipt {
    std::uint32_t transactionNumber = 0;
    std::uint32_t tac = 0;
    std::uint32_t mac2 = 0;
};

// Deduction with the card's purchase key (key index 8). The terminal transaction number is the
// current time in seconds since 1970. Outputs: balance before the deduction and offline counter.
// 0 done; 1 no user card; 3 application not selected; 4 INITIALIZE FOR PURCHASE failed (the
// card refuses an amount above the balance here); 5 DEBIT FOR PURCHASE failed (balance output
// -1, counter output 0).
int ReverseKeyCard(std::span<const std::uint8_t, 6> terminal, std::span<const std::uint8_t, 16> purchaseKey,
                   const CardOpContext& context, const char* aidText, std::uint32_t amount, std::int32_t* balance,
                   std::uint16_t* offlineCounter, DeductionReceipt* receipt);

// Deduction through the PSAM (its terminal number, its transaction number and MAC1; it checks
// the card's MAC2). Codes as the key form, plus 1 for no PSAM, 4 also for a failed PSAM INIT FOR
// PURCHASE, 6 PSAM confirmation failed (the purse IS debited), -11 and -12 as for the load.
int ReversePsam(std::int32_t* balance, std::uint16_t* offlineCounter, const CardOpContext& context, const char* aidText,
                std::uint32_t serialNumber, std::uint32_t amount, DeductionReceipt* receipt);
