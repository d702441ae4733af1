// Key-card information and checks: opening a key card's application, reading its information
// record, and the checks the workflows make on the key card in the contact reader (detection,
// validation against a kind, an enterprise and today's date, a plain query, the enterprise
// check) and the diversification on a parent card that gives the wash key of a mother card.
//
// Every operation opens its own reader connection on the key-card slot of the CardOpContext,
// runs on the caller's thread and releases card and context on every way out. Failures are
// reported by the return code and, where said, one message box. Nothing is written to a card.
#pragma once

#include "card_engine/keycard/key_card_info.h"
#include "card_engine/reader/card_op_context.h"

#include <cstdint>

class CPCSC;

// The name of a kind in messages ("根卡", "客户母卡", "用户母卡"; GBK), or null for a kind that
// is none of the three.
const char* KeyCardKindName(int kind);

// The 8-character id text of an enterprise id, "%02x%02x%02x%02x" of its four bytes: from least
// to most significant towards the root card, from most to least significant towards an
// enterprise mother card. The 8 characters are the diversification data.
enum class IdOrder { LeastFirst, MostFirst };
void EnterpriseIdText(std::uint32_t enterpriseId, IdOrder order, std::uint8_t out[8]);

// SELECT the key-card application by its DF name, then EXTERNAL AUTHENTICATE with the
// application main key. 0; -1 not selected; -2 not authenticated (each with the APDU failure
// message).
int KeyCardOpenApp(CPCSC& pc);

// SELECT the information file and READ BINARY the record into `out` (left unchanged on
// failure). 0; -4 not selected; -7 not read (each with the APDU failure message).
int KeyCardReadInfo(CPCSC& pc, const CardOpContext& ctx, KeyCardInfo& out);

// The opened key card in `pc` is an enterprise user mother card of `enterpriseId`: 0; -3 its
// record was not read; 1 another enterprise; 2 another kind (each with its message).
int CheckUserMotherCard(CPCSC& pc, const CardOpContext& ctx, std::uint32_t enterpriseId);

// Reads the record of the key card in the reader. 0; -1 no key card (with a message); -2 the
// application did not open; or the code of KeyCardReadInfo.
int KeyCardDetect(const CardOpContext& ctx, KeyCardInfo& out);

// Checks the key card for a workflow: its kind is `kind`, it belongs to `enterpriseId` (not
// asked of a root card, kind 0), and today lies within its validity days. The card's
// application id when every check passes, else 0. With no card in the reader it asks for one
// once and tries again.
std::uint32_t ValidateKeyCard(const CardOpContext& ctx, std::uint32_t enterpriseId, std::int32_t kind);

// The key card's enterprise id, application id and kind: 1 with the outputs set, else 0. No
// message when there is no card.
int QueryKeyCardInfo(const CardOpContext& ctx, std::uint32_t* enterpriseId, std::uint32_t* applicationId,
                     std::int32_t* kind);

// 0 when the key card belongs to `enterpriseId` (its kind is not compared); 1 another enterprise
// or no card (no message); -2 the application did not open; -3 the record was not read.
int CheckKeyCardEnterprise(const CardOpContext& ctx, std::uint32_t enterpriseId);

// The wash key of a mother card, diversified on its parent card in the reader: for kind 1 (an
// enterprise mother card) the root card, otherwise the enterprise mother card. Asks for the
// parent card first. 0 with the key as 32 upper-case hexadecimal digits in `washKey`; 1 no
// parent card; -2 the application did not open; -3 the diversification failed.
int KeyCardCheckParent(const CardOpContext& ctx, std::int32_t kind, std::uint32_t enterpriseId, char washKey[33]);

// The diversification of KeyCardCheckParent on the parent card now in the reader: its key 4
// diversified by the 8-byte `idText`, as 32 upper-case hexadecimal digits in `washKey` (written
// only on success). 0; 1 no card (with a message); -2 the application did not open; -3 the
// diversification failed.
int DiversifyParentMfKey(const CardOpContext& ctx, const std::uint8_t idText[8], char washKey[33]);
