// PSAM issue and wash. A PSAM (the purchase secure access module of a terminal) holds an
// enterprise's keys by key type and version in its application directory DF03, and the terminal
// number in its files 0015 and 0016. A blank PSAM (the PSAM transport key as MF main control key,
// kTransportKeyText of key_tables.h) becomes an enterprise's PSAM, and is washed back, in two forms:
//  - through the HSM: every key, cryptogram and MAC comes from the HSM, diversified by the
//    enterprise id (FormatDiversifier, two blocks);
//  - through key cards: the keys come from the table that ExportEnterpriseKeys took from the
//    enterprise mother card just before, and the PSAM's MF main control key for the wash from
//    that mother card (VerifyPsamParent).
//
// PSAM layout after an issue (enterprise key i: slot i of the table, or HSM key i diversified by
// the enterprise id):
//   MF   main control key (type 0) key 4; maintenance key (type 1) key 5;
//        EF 0015: 88 88 00 20 00 01 T0 T1 T2 T3 01 01 00 00, EF 0016: 00 00 T0 T1 T2 T3, both
//        written with a MAC under key 5 (T0..T3: the terminal id, most significant byte first)
//   DF03 (the key-card DF name), application main key (type 0): HSM key 6, or in the key-card
//        form the fixed application main key; maintenance key (type 1) key 7; purchase key
//        (22, version 01) key 8; DES key (27/01) key 34; M1 charge key (27/11) key 35; CPU load
//        key (27/12) key 13; M1 TAC key (26/01) key 28; DES and MAC key (28/01) key 33.
//
// Every operation works the PSAM in the contact reader (the CardOpContext's KeyCardSlot), opens
// its own reader connection there and releases it on every way out; card swaps are asked for in a
// message box. Each stops at its first failing step with that step's code after one message (the
// HSM steps show the HSM exchange's messages) and leaves the card as far as it got: a half-issued
// PSAM is washed like an issued one. DF03 is deleted and created again by the issue and by the
// washes; a PSAM without DF03 (a blank card of another make, or one whose issue stopped between
// the deletion and the creation) counts as having nothing to delete.
//
// On success the issue and wash operations store in *connectValue the value with which connecting
// the contact reader succeeded (0xFFFFFFFF).
#pragma once

#include "card_engine/keycard/key_tables.h"
#include "card_engine/reader/card_op_context.h"

#include <cstdint>

class CPCSC;

// The PSAM's files for a terminal id.
void PsamInfoFileBytes(std::uint32_t terminalId, std::uint8_t out[14]);     // EF 0015
void PsamTerminalFileBytes(std::uint32_t terminalId, std::uint8_t out[6]);  // EF 0016

// Issues the blank PSAM in the contact reader through the HSM. 0; 1 no card; -1 the transport key
// was refused; -2 MF main control key, -3 maintenance key not loaded; -5 EF 0015, -7 EF 0016 not
// written (-7 shows the APDU failure message after the HSM step's own); -8 MF not selected; -9
// MF not opened with the new main control key; -10 DF03 not deleted; -11 not created; -12 not
// selected; -13 its key file not created; -14 application main key, -15 maintenance key, -16
// purchase key, -17 DES, M1 charge or CPU load key, -18 M1 TAC key, -19 DES and MAC key not loaded.
int IssuePsamHsm(std::uint32_t terminalId, const CardOpContext& ctx, std::uint32_t enterpriseId,
                 std::uint32_t* connectValue);

// Issues the blank PSAM with the keys exported from the enterprise mother card: first asks the
// user to replace the mother card by the blank PSAM in the same reader. Codes as IssuePsamHsm,
// plus -4 EF 0015 and -6 EF 0016 not selected.
int IssuePsamKeyCard(std::uint32_t* connectValue, std::uint32_t terminalId, const CardOpContext& ctx,
                     const EnterpriseKeyTable& keys);

// Loads one PSAM key through the HSM: HsmLoadKey with the APDU head 84 D4 00 00 1C and the key
// record head [type, version, 00]; key loadKeyIndex under nk diversifier blocks, protected by key
// protectKeyIndex under np blocks (both from `diversifier`). The result of HsmLoadKey.
int HsmLoadPsamKey(std::uint8_t keyType, std::uint8_t keyVersion, CPCSC& connection, const std::uint8_t* diversifier,
                   int loadKeyIndex, int nk, int protectKeyIndex, int np, const char* stepName);

// Washes the PSAM in the contact reader through the HSM (asking for it first): opens the MF with
// HSM key 4 of the enterprise, makes the HSM's own undiversified key 4 the MF main control key,
// and leaves an empty DF03. 0; 1 no card; -1 not opened; -2 the key not loaded; -10 DF03 not
// deleted; -11 not created.
int WashPsamHsm(const CardOpContext& ctx, std::uint32_t* connectValue, std::uint32_t enterpriseId);

// First half of the key-card wash: with the PSAM's enterprise mother card in the contact reader
// (asked for first), checks that it belongs to `enterpriseId` and diversifies its key 4 by the
// enterprise id text (most significant byte first): the PSAM's MF main control key, written to
// `mfKeyText` as 32 upper-case hexadecimal digits. 0; -11 no key card, or its application or
// record could not be read; -12 the mother card belongs to another enterprise (nothing is
// diversified); 1 the card went before the diversification; -2 its application did not open
// then; -3 the diversification failed.
// `mfKeyText` is written only on success; the caller hands it to WashWatchdataPsam, which wipes it.
int VerifyPsamParent(const CardOpContext& ctx, std::uint32_t enterpriseId, char mfKeyText[33]);

// Second half: asks for the PSAM, opens its MF with `mfKeyText` (32 hexadecimal digits), puts the
// PSAM transport key back as MF main control key and leaves an empty DF03. 0; 1 no card; -1 not
// opened (also for a text that is no key: then nothing is sent); -2 the transport key not
// written; -10 DF03 not deleted; -11 not created. The key text is wiped on every way out.
int WashWatchdataPsam(const CardOpContext& ctx, char* mfKeyText, std::uint32_t* connectValue);
