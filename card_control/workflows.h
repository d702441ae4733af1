// The card workflows that the control's methods run inside the progress window. Each writes the
// operation banner and step texts, moves the bar, calls the card engine with the window's card-role
// record for the card concerned, and returns the value the method turns into its result. `mode` is
// the security mode as the method frame read it when the call started; a change made meanwhile
// (from inside a message box) does not reach a running workflow.
#pragma once

#include "card_control/dialogs.h"

#include <cstdint>

namespace norixctl {

// --- key cards and PSAMs ---------------------------------------------------------------------
// Issue and wash return the connect value of the contact reader (0xFFFFFFFF) on success, else 0.

// A blank key card in the contact reader becomes the platform root card.
std::uint32_t CreateRootCard(CDistribCard& w, std::uint32_t applicationId);
// The root card in the contact reader, then a blank card in its place: an enterprise mother
// card. A customer type above 13 is refused before any card is touched.
std::uint32_t DistEnterpriseMotherCard(CDistribCard& w, const char* customerAddress, const char* issuingUnit,
                                       std::uint32_t operatorId, std::uint32_t customerType, std::uint32_t enterpriseId,
                                       const char* customerName, std::uint32_t validFrom, std::uint32_t validTo,
                                       std::uint32_t applicationId);
// The enterprise mother card, then a blank card: an enterprise user mother card that keeps the
// mother card's unit, customer type, enterprise, name and address.
std::uint32_t DistUserMotherCard(CDistribCard& w, std::uint32_t operatorId, std::uint32_t enterpriseId,
                                 std::uint32_t validFrom, std::uint32_t validTo, std::uint32_t applicationId);
// An enterprise PSAM: in mode 2 from the HSM, otherwise from the enterprise mother card.
std::uint32_t DistPsamCard(CDistribCard& w, std::uint32_t mode, std::uint32_t operatorId, std::uint32_t enterpriseId,
                           std::uint32_t terminalId, std::uint32_t validFrom, std::uint32_t validTo,
                           std::uint32_t applicationId);
// The Mifare key of the user mother card's enterprise as 12 lower-case hexadecimal digits in
// `out` (256 bytes): 1, else 0 with `out` untouched.
int CreateMifareKey(CDistribCard& w, char* out);
// Washes a key card of `kind` (0 root, 1 enterprise mother, 2 user mother).
std::uint32_t FormatKeyCard(CDistribCard& w, std::uint32_t kind, std::uint32_t enterpriseId);
// Washes a PSAM: in mode 2 with the HSM, otherwise checked against the enterprise mother card.
std::uint32_t FormatPsamCard(CDistribCard& w, std::uint32_t mode, std::uint32_t enterpriseId);
// 1 when the key card in the contact reader belongs to the enterprise, else 0.
int CheckCustomId(CDistribCard& w, std::uint32_t enterpriseId);

// --- user cards: issue and wash ----------------------------------------------------------------

// What norix_dist_ucard hands to the issue (texts 8-bit, as converted into their buffers).
struct UserCardIssue {
    const char* aid = "";       // cpu_aid: one of the four directory AIDs
    const char* sectors = "";   // mifare_section: the M1 sector definition
    std::uint32_t appMode = 0;  // 2 and 3 are wallet applications
    std::uint32_t enterpriseId = 0;
    std::uint32_t applicationId = 0;
    std::uint32_t validFrom = 0;
    std::uint32_t validTo = 0;
    std::uint32_t cardClass = 0;
    std::uint32_t subClass = 0;
    const char* name = "";  // uname
    const char* certCode = "";
    std::uint32_t certType = 0;
    const char* furtherInfo = "";  // cname
};

// Issues a CPU user card (vendor 1 to 6 chosen in the vendor dialog) or an M1 card (vendor 0).
// 0 once it reached the card operations, the result text (256 bytes) telling success:
// "%d,<8 bytes hex>,%u"; -1 bad AID or sector text; -2 vendor dialog cancelled; -3 the CPU card's
// application check failed.
int DistUserCard(CDistribCard& w, std::uint32_t mode, const UserCardIssue& a, char* result);
// Washes an M1 user card back to the transport state (CPU cards are not washed): its UID, else 0.
std::uint32_t FormatUserCard(CDistribCard& w, std::uint32_t mode, std::uint32_t cardFactory, const char* sectors,
                             std::uint32_t enterpriseId);

// --- user cards: services --------------------------------------------------------------------

// Tries the contactless reader for `blockTime` seconds: 1 or 2 with "1,%u" / "2,%u" in `result`
// (256 bytes), else 0. Attempts are about 50 ms apart.
int DetectContactlessCard(CDistribCard& w, char* result, std::int32_t blockTime);
// The contactless card ("4,<kind text>,0,0"), else the key card ("%u,0,0,%u,%u"): 1, else 0.
int DetectAllCards(CDistribCard& w, char* result);

struct PersonalData {
    std::uint32_t cardFactory = 0;  // 0 an M1 card, 1 to 6 a CPU card of that vendor
    const char* aid = "";
    const char* sectors = "";
    std::uint32_t appSerial = 0;
    std::uint32_t cardType = 0;  // the record's card class (CPU)
    std::uint32_t inMark = 0;    // the record's sub-class (CPU)
    const char* name = "";
    const char* certNumber = "";
    std::uint32_t certType = 0;
    const char* otherInfo = "";
    std::uint32_t enterpriseId = 0;
};
// The card's UID, else 0.
std::uint32_t SetUserPrivateInfo(CDistribCard& w, std::uint32_t mode, const PersonalData& p);

// The balance in fen, or a negative code. `cardType` 0 an M1 card, else a CPU card.
std::int32_t GetUserCardBalance(CDistribCard& w, std::uint32_t mode, std::uint32_t cardType, const char* aid,
                                const char* sectors, std::uint32_t enterpriseId);

// A load or a deduction as its method hands it over.
struct PurseRequest {
    std::uint32_t card = 0;  // 0 an M1 card, else a CPU card
    const char* aid = "";
    const char* sectors = "";
    std::uint32_t cardSerial = 0;  // the user card's application serial
    std::uint32_t amount = 0;      // fen, 1 to 2^31 - 1
    std::uint32_t operationId = 0;
    std::uint32_t enterpriseId = 0;
    bool silent = false;  // no prompt box
};
// The new balance, or -1; *serial the card's new transaction serial. A sum that the result
// could not show is refused before the card is changed.
std::int32_t CreditLoadForUserCard(CDistribCard& w, std::uint32_t mode, const PurseRequest& r, std::uint16_t* serial,
                                   std::int32_t* incomplete);
// The new balance, or -1; *counter the transaction counter, out[0..2] the terminal transaction
// number, TAC and MAC2 of a CPU card (0 for an M1 card).
std::int32_t DeductionForUserCard(CDistribCard& w, std::uint32_t mode, const PurseRequest& r, std::uint16_t* counter,
                                  std::uint32_t out[3], std::int32_t* incomplete);

// Two small-wallet sectors of an M1 card: its UID, else 0.
std::uint32_t ActivateSmallWallet(CDistribCard& w, std::uint32_t mode, std::uint32_t cardFactory, const char* sectors,
                                  std::uint32_t enterpriseId);
// A CPU card's expiry date (YYYYMMDD): its UID, else 0.
std::uint32_t SetUserCardExpiry(CDistribCard& w, std::uint32_t mode, std::uint32_t cardFactory, const char* aid,
                                std::uint32_t appSerial, std::uint32_t expiryDate);
// The transaction list into `result` (1024 bytes): the card's UID, else 0.
int GetUserCardTradeList(CDistribCard& w, std::uint32_t mode, char* result, std::uint32_t cardFactory, const char* aid,
                         const char* sectors, std::uint32_t enterpriseId);

}  // namespace norixctl
