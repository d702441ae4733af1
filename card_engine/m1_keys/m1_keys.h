// Sector keys of M1 (Mifare Classic) user cards. Each sector of an M1 user card is protected by a
// 6-byte key derived for that card from the enterprise's keys; these operations fill the slots of
// an EnterpriseKeyTable that the M1 operations take their sector keys from (the first 6 bytes of
// a slot are a Mifare key), with the key source of the security mode the caller chose:
//
//   slot        mode 0: user mother card     mode 1: PSAM                 mode 2: HSM
//   0, 1, 4, 5  DIVERSIFY key i by the M1    not filled                   B0 61 key i by the enterprise
//               derivation constant                                       id text + the constant
//   34, 35      DIVERSIFY key i by the card  first 6 bytes: the PSAM's    B0 61 key i by the enterprise
//               data, then bytes 0-7 = 3DES  DES key 27/01 (34) or 27/11  id text + the card data, then
//               of the constant under it     (35) over the card data      bytes 0-7 as in mode 0
//                                            and the constant
//
// The three sources give the same first 6 bytes of slots 34 and 35 for the same enterprise and
// card, and modes 0 and 2 the same slots 0, 1, 4 and 5. Card data: the 8 bytes that identify the
// M1 card (its 4-byte UID written twice). Other slots are left as they are.
//
// Slots that no operation filled are never keys: the table starts zeroed, and when an operation
// fails it zeroes every slot it fills (the caller gets no key from a failed derivation, not a mix
// of new and old bytes). Mode 1 fills only slots 34 and 35.
//
// The M1 derivation constant is a setting: NORIX_M1_KEY_CONSTANT, 8 printable ASCII characters,
// default kDefaultM1KeyConstant. Cards issued with one value are read only with the same value,
// so every copy of the control of a platform, and its HSM workflows, must use the same one. An
// unusable value makes every derivation fail with kM1ConstantUnusable after a message, before
// any card or the HSM is asked.
#pragma once

#include "card_engine/keycard/key_tables.h"
#include "card_engine/reader/card_op_context.h"

#include <cstdint>
#include <string>

inline constexpr const char* kM1KeyConstantVariable = "NORIX_M1_KEY_CONSTANT";
inline constexpr const char* kDefaultM1KeyConstant = "NORIXMFK";

// Result of every derivation when the constant setting cannot be used.
inline constexpr int kM1ConstantUnusable = -100;

// The constant in force (the setting is read each time). False with the reason in `error`, and
// `out` zeroed, when NORIX_M1_KEY_CONSTANT is set to anything but 8 printable ASCII characters.
bool M1KeyConstant(std::uint8_t out[8], std::string& error);

// Mode 0, the enterprise user mother card in the contact reader (KeyCardSlot). With
// enterpriseId 0 the card's record is not read, so any key card whose application opens is taken.
// 0; -1 no user mother card (after asking once more); -2 its application did not open; -3 its
// record was not read; 1 another enterprise; 2 not a user mother card; -(i + 3) slot i failed.
int DeriveM1KeysByMotherCard(std::uint32_t enterpriseId, const CardOpContext& ctx, EnterpriseKeyTable& keys,
                             const std::uint8_t cardData[8]);

// Mode 1, the PSAM in the SAM reader (SamSlot): the first 6 bytes of slots 34 and 35; bytes 6 to
// 15 of those slots and the other slots are left as they are. 0; 1 no PSAM; -12 DF03 not
// selected; -1 a PSAM computation failed.
int DeriveM1KeysByPsam(const CardOpContext& ctx, const std::uint8_t cardData[8], EnterpriseKeyTable& keys);

// Mode 2, the HSM: `hsmInput` is FormatDiversifier of the enterprise id followed by the card
// data (24 bytes). 0, or the code of the first failing HSM exchange (which shows its message).
int HsmGenerateM1KeySet(EnterpriseKeyTable& keys, const std::uint8_t hsmInput[24]);

// One block enciphered with two-key triple DES, E_K1(D_K2(E_K1(input))), K1 the first and K2 the
// last 8 bytes of `key`. `output` may be the first 8 bytes of `key` or `input`. Returns 0.
int TripleDesEncryptBlock(const std::uint8_t input[8], const std::uint8_t key[16], std::uint8_t output[8]);
