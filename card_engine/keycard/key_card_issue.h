// Key-card issue, wash and key export. Blank key cards (the card vendor's transport key as MF
// key) become the root card, enterprise mother cards and enterprise user mother cards; washing
// takes them back to blank cards; the exports fill an EnterpriseKeyTable with a card's 38 keys
// diversified on the card itself.
//
// Where a card must be swapped in the contact reader, the operation asks for it in a message box
// and goes on when the box is closed. Every operation opens its own reader connection on the
// key-card slot, runs on the caller's thread and releases card and context on every way out;
// it stops at its first failing step with that step's code and one message box. Issue and wash
// are not atomic: a failure leaves the card as far as the last successful step got.
//
// On success the issue and wash operations store in *connectValue the value with which
// connecting the key-card slot succeeded (0xFFFFFFFF for the contact reader).
#pragma once

#include "card_engine/keycard/key_card_info.h"
#include "card_engine/keycard/key_tables.h"
#include "card_engine/reader/card_op_context.h"

#include <cstdint>

// Issues the blank card in the reader as the platform root card: the root card's MF key, the
// key-card application as DF02 with the 38 root keys of `rootKeys`, and its information record
// (kind 0, root mark 1, valid 20121119 to 21121119, `applicationId`). 0; 1 no card; a negative
// step code: -1 the transport key was refused, -2 the MF key or a root key was not written (or
// `rootKeys` holds a text that is no key: then nothing is sent), -3 the protect key, -4 the DF
// was not created or the information file not selected, -5 the DF not selected, -6 the key
// file, the application main key or the information file, -7 the maintenance key or the record.
int WriteRootCard(std::uint32_t* connectValue, const CardOpContext& ctx, const RootKeyTable& rootKeys,
                  std::uint32_t applicationId);

// Issues the blank card in the reader as an enterprise mother card from the table that
// TransferEnterpriseKeys gave (asking first to replace the root card by the blank card), with
// DF01 and the record `info`. Slot 6 of the table is set to the fixed application main key
// before it is written. Codes as WriteRootCard.
int IssueEnterpriseMotherCard(std::uint32_t* connectValue, const KeyCardInfo& info, const CardOpContext& ctx,
                              EnterpriseKeyTable& keys);

// The same for an enterprise user mother card, from the table that ExportEnterpriseKeys gave
// (asking first to replace the enterprise mother card by the blank card).
int IssueUserMotherCard(std::uint32_t* connectValue, const KeyCardInfo& info, const CardOpContext& ctx,
                        EnterpriseKeyTable& keys);

// Washes the key card in the reader back to a blank card, opening it with its MF main control
// key `mfKeyText` (32 hexadecimal digits: kRootMfKeyText for a root card, the text of
// KeyCardCheckParent for a mother card). 0; 1 no card; -1 the key was refused (or is no key
// text: then nothing is sent); -3 the card did not erase its directories and keys: the wash
// stops there and the card keeps its keys and its MF key, so it can be washed again; -6 the
// blank card's key file or transport key could not be written after the erase.
int WashKeyCard(const CardOpContext& ctx, const char* mfKeyText, std::uint32_t* connectValue);

// The 38 root keys diversified on the root card in the reader by the enterprise id (id text
// least significant byte first) into `out`: the enterprise keys. 0; 1 no card; -2 the
// application did not open; -(i + 3) key i failed.
int TransferEnterpriseKeys(EnterpriseKeyTable& out, const CardOpContext& ctx, std::uint32_t enterpriseId);

// The 38 enterprise keys diversified on the enterprise mother card in the reader by the
// enterprise id (id text most significant byte first) into `out`: the user mother card's keys;
// its record goes to `info`. 0; 1 no card, or the card belongs to another enterprise (with a
// message); -2 the application did not open; -4 the record was not read; -(i + 3) key i failed.
int ExportEnterpriseKeys(const CardOpContext& ctx, KeyCardInfo& info, EnterpriseKeyTable& out,
                         std::uint32_t enterpriseId);

// The 38 keys of the user mother card in the reader diversified by 8 bytes (a user card's
// number) into `out`. 0; -1 no card; 1 another enterprise; 2 not a user mother card; -2 the
// application did not open; -3 the record was not read; -(i + 3) key i failed.
int ExportUserMotherKeys(const CardOpContext& ctx, EnterpriseKeyTable& out, const std::uint8_t data[8],
                         std::uint32_t enterpriseId);

// Key `keyIndex` of the user mother card in the reader diversified by the user card number of
// `serial` into `out`. 0; 1 no card; -2 the application did not open; -3 the diversification
// failed.
int DiversifyByUserMotherCard(const CardOpContext& ctx, std::int32_t serial, std::uint8_t out[16],
                              std::uint8_t keyIndex);
