// The key-writing commands of the six CPU user card vendors, as data: one row per vendor, key and
// (where the vendor distinguishes them) card version and pair member, holding the five header
// bytes of the WRITE KEY command, the key-record head and the CPCSC method that writes the key
// locally. The issue (cpu_user_issue.h) runs one sequence of steps for every vendor and takes
// each key's command from this table; a vendor that has no row for a key (or, in the HSM form,
// whose row is for the local form only) does not support it.
//
// Vendor numbers are the indexes of the card-vendor dialog: 1 to 6 (0 is the Mifare card and
// never reaches the CPU user card operations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

class CPCSC;

enum class UserKeyKind : std::uint8_t { Main, Maintenance, Tac, ExternalAuth, Credit, Purchase };

// The CPCSC key writer that builds a row's command in the local form.
enum class LocalKeyWriter : std::uint8_t {
    OfType,   // WriteKeyOfType(P1)
    AtIndex,  // WriteKeyAtIndex(P1, P2)
    F0F0,     // WriteKeyF0F0(P2, head[0], head[3], head[4])
    F0F0Ext,  // WriteKeyF0F0Ext(P2, head[0], head[3], head[4])
    Long,     // WriteKeyLong(P1, the 8-byte head)
    P1P2,     // WriteKeyP1P2(the 5-byte head)
    P1P2Ext,  // WriteKeyP1P2Ext(P1, P2, the 5-byte head, which begins with its own length byte)
    P1P2Alt,  // WriteKeyP1P2Alt(the first 4 header bytes, the 6-byte head)
    Plain21,  // WriteKeyPlain21(the 5 header bytes): the key in clear
};

inline constexpr std::int8_t kAnyVersion = -1;
inline constexpr std::uint8_t kAnyMember = 0;
inline constexpr std::int8_t kNoQ = -1;

struct VendorKeyRow {
    std::uint8_t vendor;
    UserKeyKind kind;
    std::int8_t version;  // 0 or 1, or kAnyVersion
    std::uint8_t member;  // 1 or 2 for a row of one pair member only, else kAnyMember
    std::uint8_t apduHead[5];
    std::int8_t apduQ;  // the header byte that takes the pair member Q, or kNoQ
    std::uint8_t recordHead[8];
    std::uint8_t recordHeadLength;
    std::int8_t recordQ;  // the record-head byte that takes Q, or kNoQ
    LocalKeyWriter writer;
    bool hsm;  // false: local form only
};

// The whole table, for tests and tools.
std::span<const VendorKeyRow> VendorKeyTable();

// The row of a vendor's key on a card of `version` (0 or 1) for pair member `member` (1 or 2;
// 1 for keys that are no pair), or nullptr when the vendor has none.
const VendorKeyRow* FindVendorKeyRow(int vendor, UserKeyKind kind, int version, std::uint8_t member);

// A row's APDU head and record head with Q filled in. Returns the record head's length.
std::size_t ConcreteHeads(const VendorKeyRow& row, std::uint8_t member, std::uint8_t apduHead[5],
                          std::uint8_t recordHead[8]);

// Writes `key` with the row's local writer, the record enciphered and MACed under `protect`
// (except the Plain21 writer, which sends the key in clear). The CPCSC method's result: 0, -2,
// -3 or -4.
int WriteVendorKey(CPCSC& card, const VendorKeyRow& row, std::uint8_t member, std::span<const std::uint8_t, 16> key,
                   std::span<const std::uint8_t, 16> protect);
