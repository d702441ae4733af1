// The customer's M1 sector definition: which sectors of a Mifare Classic 1K user card the
// platform uses, given as a short text of hexadecimal sector digits, and the record that parsing
// it yields. The parsers are pure functions over the caller's buffers; a bad text shows one
// message box (ShowMessage) and returns a nonzero code.
//
// Sector digits: "0" to "9", "a" to "f", "A" to "F" (sectors 0 to 15, either case). Work sectors
// may not be sector 0 (the manufacturer's sector); the two sector lists may name it.
//
// The definition has two forms:
//   short, 5 characters   XXXXX                 the five work sectors; every other sector is
//                                               reserved; no protected sectors
//   long, 18 characters   XXXXX,XX..XX,XX..XX   work sectors, protected sectors, reserved sectors
// No character other than the comma may occur twice.
#pragma once

#include <cstddef>
#include <cstdint>

// The sector plan of an M1 user card.
struct M1SectorLayout {
    // [0] identification sector, [1] wallet sector, [2] [3] [4] the detail sectors that hold the
    // transaction records, strictly ascending.
    std::uint8_t work[5];
    // Protected sectors: the platform's protection keys at issue, the transport state at a wash.
    std::uint8_t protectedSectors[16];
    std::int32_t protectedCount;
    // Reserved sectors: never written by issue or wash.
    std::uint8_t reservedSectors[16];
    std::int32_t reservedCount;
};

// Result codes of ParseM1SectorDef.
enum M1SectorDefResult : int {
    kM1DefOk = 0,
    kM1DefWrongLength = 1,
    kM1DefBadDigit = 2,     // bad sector digit, or the text does not split into its fields
    kM1DefRepeated = 3,     // a repeated character or work sector, or a first field not 5 long
    kM1DefDetailOrder = 4,  // the detail sectors do not ascend
};

// Parses the definition text (NUL-terminated; null counts as empty) into `layout`. 0 on success;
// otherwise a message has been shown and `layout` may hold partial values that must not be used.
int ParseM1SectorDef(const char* text, M1SectorLayout* layout);

// The small-wallet text: exactly two different sector digits, "0" allowed. 0 success; 1 wrong
// length; 2 bad digit; 3 both name the same sector. A message is shown on every failure.
int ParseM1TwoSectorDef(const char* text, std::uint8_t sectors[2]);

// Slots of the comma fields: at most 31 characters and a NUL each.
inline constexpr std::size_t kSectorFieldSlot = 32;
// Slot of the directory AID field: at most 35 characters and a NUL.
inline constexpr std::size_t kAidFieldSlot = 36;

// Splits `text` at commas into up to three NUL-terminated fields. Returns the number of fields
// (the commas, plus one when the text does not end in a comma), or 0 when that is not 1 to 3 or
// a field does not fit its slot; nothing is written beyond the third slot.
int SplitCommaFields(const char* text, char fields[3][kSectorFieldSlot]);

// The first check of the user-card issue: 1 when both texts are non-empty, the directory AID text
// is one field and the sector text one to three fields, each fitting its slot; otherwise 0.
int SplitSectorLists(const char* aidText, const char* sectorText, char aidField[kAidFieldSlot],
                     char sectorFields[3][kSectorFieldSlot]);

// Converts the first `count` characters of `digits` into sector numbers in `out` (room for
// `outSize`). "0" is a sector digit only when `allowZero`. Returns `count` on success; 0 after a
// bad character (the sector-digit message is shown) or when `out` has not room for `count`.
int ParseSectorDigits(int count, const char* digits, bool allowZero, std::uint8_t* out, std::size_t outSize);
