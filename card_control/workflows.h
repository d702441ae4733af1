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
                                       std::uint32_t operatorId, std::uint32_t customerType,
                                       std::uint32_t enterpriseId, const char* customerName,
                                       std::uint32_t validFrom, std::uint32_t validTo, std::uint32_t applicationId);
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

// --- user cards (issue and wash, services) ---------------------------------------------------
// These come with the user-card workflows. Until then each says on standard error that it is
// not there yet, touches no card and returns its failure value (shown with each).

// "" (the result buffer stays empty).
int DistUserCard(CDistribCard& w, std::uint32_t mode, char* result);
// 0.
std::uint32_t FormatUserCard(CDistribCard& w, std::uint32_t mode);
// "".
int DetectContactlessCard(CDistribCard& w, char* result, std::int32_t blockTime);
int DetectAllCards(CDistribCard& w, char* result);
// 0.
std::uint32_t SetUserPrivateInfo(CDistribCard& w, std::uint32_t mode);
std::uint32_t SetUserCardExpiry(CDistribCard& w, std::uint32_t mode);
std::uint32_t ActivateSmallWallet(CDistribCard& w, std::uint32_t mode);
// -2: no card read.
std::int32_t GetUserCardBalance(CDistribCard& w, std::uint32_t mode);
// -2: nothing loaded or deducted.
std::int32_t CreditLoadForUserCard(CDistribCard& w, std::uint32_t mode, std::uint16_t* serial);
std::int32_t DeductionForUserCard(CDistribCard& w, std::uint32_t mode, std::uint16_t* serial, std::uint32_t out[3]);
// 0: no list.
int GetUserCardTradeList(CDistribCard& w, std::uint32_t mode, char* result);

}  // namespace norixctl
