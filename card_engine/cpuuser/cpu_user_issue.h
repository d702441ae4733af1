// CPU user card issue: the check before an issue, the card-version probe, and the issue itself in
// its two forms. A vendor delivers the card with an application directory (named by one of the
// platform's directory AIDs) protected by its transport key; the issue loads the platform
// application there: the application keys, file 0015 (public information), file 0016 (personal
// information) and, with the wallet, files 0014 and 0019. The identification (ID) application
// and the wallet can be issued at different times onto the same card.
//
// Both forms send the same commands in the same order and differ only in who computes the key
// cryptograms: IssueCpuUserCardHsm lets the HSM load every key but the application main key
// (security mode 2), IssueCpuUserCardLocal takes the keys from the EnterpriseKeyTable that
// ExportUserMotherKeys gave for the card's number. The application main key is the fixed
// application main key of every user card (kAppMainKeyText); the HSM holds it as its
// undiversified key 0x34, the protecting key of its key loads. The vendor's command for each key
// comes from the vendor table (vendor_keys.h).
//
// Application keys (HSM key index = EnterpriseKeyTable slot): maintenance 32 and 33 (the first
// is 32 on version-1 cards, 33 on others; it protects the file writes, and on version-1 cards the
// second protects file 0019), TAC 23 and 24, external authentication 2, credit 13 and 14,
// purchase 8 and 9.
//
// Every operation opens its own connection on the user-card slot of the context, runs on the
// caller's thread and releases the card on every way out. An issue that fails part way is not
// undone: the card stays as far as the last successful step got.
#pragma once

#include "card_engine/keycard/key_tables.h"
#include "card_engine/reader/card_op_context.h"

#include <cstdint>

class CPCSC;

// Results of CheckUserCardApp besides the marks 'A', 'B' and 'C'.
inline constexpr std::int8_t kCheckFresh = 0;  // no platform application yet (mark 00 or FF)
inline constexpr std::int8_t kCheckNoCard = -1;
inline constexpr std::int8_t kCheckNoDf = -2;  // also an AID text that is not 32 hexadecimal digits
inline constexpr std::int8_t kCheckNoPublicFile = -3;
inline constexpr std::int8_t kCheckUnknownMark = -5;
inline constexpr std::int8_t kCheckOtherCardNumber = -10;

// Reads file 0015 of the application: 0 when no platform application is there yet, the mark
// 'A', 'B' or 'C' of the one there (whose card number must be `cardNumber`), or a negative
// code above. Each failure shows its message.
std::int8_t CheckUserCardApp(const char* aidText, const CardOpContext& ctx, const std::uint8_t cardNumber[8]);

// On a connected card with the application selected: 1 when files 0014 and 0019 can both be
// read (READ BINARY, Le FF), 0 when neither can, 2 when only one can.
int ProbeCardVersion(CPCSC& card);

// Step codes of the issue (0 success). Codes 71 + 2k / 72 + 2k and 81 + 2k / 82 + 2k are those
// of credit and purchase key k + 1 (k = 0, 1).
enum CpuUserIssueCode : int {
    kIssueNoCard = 1,
    kIssueNoDf = 2,                  // also an AID text that is not 32 hexadecimal digits
    kIssueVersion2 = 3,              // only one of files 0014 and 0019 readable
    kIssueAuthenticationFailed = 4,  // also a transport key text that is not 32 hexadecimal digits
    kIssueBadArgument = 5,           // application id of 100000000 or more, kind other than 1 to 3
    kIssueMainUnsupported = 31,
    kIssueMainFailed = 32,
    kIssueMaintenanceUnsupported = 41,
    kIssueMaintenanceFailed = 42,
    kIssueTacUnsupported = 51,
    kIssueTacFailed = 52,
    kIssueExternalUnsupported = 65,
    kIssueExternalFailed = 66,          // on a fresh application
    kIssueExternalFailedOnWallet = 67,  // on a card that holds the wallet (mark 'B')
    kIssueCreditUnsupported = 71,
    kIssueCreditFailed = 72,
    kIssuePurchaseUnsupported = 81,
    kIssuePurchaseFailed = 82,
    kIssueCloseKeyWriteFailed = 90,
    kIssuePublicFileFailed = 101,
    kIssueFileFailed = 103,        // file 0016, 0017, 0014 or 0019
    kIssueCreateFileFailed = 104,  // file 0019 of a version-0 card
};

// The largest application id an issue accepts: the card number keeps only its last eight
// decimal digits, so a larger id would share its card number and keys with a smaller one.
inline constexpr std::uint32_t kMaxApplicationId = 99999999;

// HSM form (vendors 1, 2, 3, 4 and 6): the key loads and file MACs under the diversifier of the
// enterprise id and the application id (BuildDiversifier24). 0, or a step code; *uid gets the
// card's UID on success.
int IssueCpuUserCardHsm(const char* transportKeyText, const char* aidText, const CardOpContext& ctx,
                        std::uint32_t applicationId, int vendor, int mark, int kind, std::uint32_t enterpriseId,
                        const std::uint8_t cardNumber[8], std::uint32_t startDate, std::uint32_t expiryDate,
                        std::uint8_t cardClass, const char* name, const char* certNumber, std::uint8_t certType,
                        const char* furtherInfo, std::uint8_t subClass, std::uint32_t* uid);

// Local form (vendors 1 to 6): the keys from `keys`, the user mother card's keys diversified by
// the card number. 0, or a step code; *uid gets the card's UID on success.
int IssueCpuUserCardLocal(const char* transportKeyText, const char* aidText, const CardOpContext& ctx, int vendor,
                          int mark, int kind, const std::uint8_t cardNumber[8], const EnterpriseKeyTable& keys,
                          std::uint32_t startDate, std::uint32_t expiryDate, std::uint8_t cardClass, const char* name,
                          const char* certNumber, std::uint8_t certType, const char* furtherInfo, std::uint8_t subClass,
                          std::uint32_t* uid);
