// The status rules of the card commands of CPCSC, one line per command: which status words a
// command accepts, whether it records SW1 SW2 into the CPCSC, how a 61xx answer is followed up,
// and how many data bytes the reply must bring. The methods build their bytes and run them
// through CPCSC::RunCommand with their line of this table.
#pragma once

#include <cstddef>

enum CardCommandAccept : unsigned {
    kAccept9000 = 1u << 0,   // 90 00
    kAcceptAny90 = 1u << 1,  // SW1 90 with any SW2
    kAcceptAny61 = 1u << 2,  // SW1 61 with any SW2 taken as it is (nothing fetched)
    // 61xx: the data are fetched with GET RESPONSE, Le = SW2. That GET RESPONSE must answer
    // 90 00 with Le bytes, else the command fails.
    kFetch61 = 1u << 3,
    // As kFetch61, for commands whose 61xx already says the card has done the transaction
    // (CREDIT FOR LOAD, DEBIT FOR PURCHASE): a failed fetch leaves the output zeroed but does not
    // turn the done transaction into a failure.
    kFetch61AfterDone = 1u << 4,
};

struct CardCommandRule {
    const char* command;      // what the line is about
    unsigned accept;          // CardCommandAccept flags
    bool recordStatus;        // SW1 SW2 go to CPCSC::Sw1 / Sw2, also when refused
    std::size_t replyLength;  // data bytes the reply must bring for its fields (0: whatever comes)
};

namespace card_rules {

// ISO/IEC 7816-4 file and security commands.
inline constexpr CardCommandRule kSelectFile{"SELECT by file id", kAcceptAny90 | kAcceptAny61, true, 0};
inline constexpr CardCommandRule kSelectDfName{"SELECT by DF name", kAcceptAny90 | kAcceptAny61, true, 0};
// The length READ BINARY by SFI must bring is its Le, which the method checks (probes excepted).
inline constexpr CardCommandRule kReadBinarySfi{"READ BINARY by SFI", kAccept9000, false, 0};
inline constexpr CardCommandRule kReadInfoFile{"READ BINARY of the information record", kAccept9000, false, 156};
inline constexpr CardCommandRule kWriteInfoFile{"UPDATE BINARY of the information record", kAccept9000, true, 0};
inline constexpr CardCommandRule kReadRecord{"READ RECORD", kAccept9000 | kFetch61, true, 0};
inline constexpr CardCommandRule kGetResponse{"GET RESPONSE", kAccept9000, false, 0};
inline constexpr CardCommandRule kGetChallenge{"GET CHALLENGE", kAccept9000, true, 0};
inline constexpr CardCommandRule kExternalAuthenticate{"EXTERNAL AUTHENTICATE", kAccept9000, true, 0};
inline constexpr CardCommandRule kUpdateBinaryMac{"secured UPDATE BINARY", kAccept9000, true, 0};
inline constexpr CardCommandRule kDeleteFile{"DELETE FILE", kAccept9000, true, 0};

// Vendor file creation and erase, key writing.
inline constexpr CardCommandRule kCreateFile{"CREATE FILE / ERASE DF", kAccept9000, true, 0};
inline constexpr CardCommandRule kWriteKey{"WRITE KEY (secured or plain), CLOSE KEY WRITE", kAccept9000, true, 0};

// Key-card, PSAM and e-purse commands.
inline constexpr CardCommandRule kDiversifyKey{"DIVERSIFY", kFetch61, true, 16};
inline constexpr CardCommandRule kSamDesInit{"DES INIT", kAccept9000, true, 0};
inline constexpr CardCommandRule kSamDesCrypt{"DES CRYPT", kAcceptAny90 | kFetch61, true, 0};
inline constexpr CardCommandRule kSamDesCryptBlock{"DES CRYPT of one block", kAcceptAny90 | kFetch61, true, 8};
inline constexpr CardCommandRule kSamInitForPurchase{"INIT SAM FOR PURCHASE", kAccept9000 | kFetch61, true, 8};
inline constexpr CardCommandRule kSamCreditForPurchase{"CREDIT SAM FOR PURCHASE", kAccept9000, true, 0};
inline constexpr CardCommandRule kInitForLoad{"INITIALIZE FOR LOAD", kAcceptAny90 | kFetch61, true, 16};
inline constexpr CardCommandRule kCreditForLoad{"CREDIT FOR LOAD", kAccept9000 | kFetch61AfterDone, true, 0};
inline constexpr CardCommandRule kInitForPurchase{"INITIALIZE FOR PURCHASE", kAcceptAny90 | kFetch61, true, 15};
inline constexpr CardCommandRule kDebitForPurchase{"DEBIT FOR PURCHASE", kAccept9000 | kFetch61AfterDone, true, 8};
inline constexpr CardCommandRule kGetBalance{"GET BALANCE", kAccept9000, true, 4};

}  // namespace card_rules
