/*
 * Holds every vendor's WRITE KEY command as rows of data, and the three functions that use them.
 * FindVendorKeyRow finds a row by vendor, key kind, card version and pair member. ConcreteHeads
 * fills the pair member Q into the row's header and record head. WriteVendorKey dispatches the row
 * to the CPCSC method that builds and sends the command. A caller looks a row up, then hands it
 * with the member, the key and the protecting key to WriteVendorKey, which builds the heads
 * itself. Rows are searched in table order and the first match wins, so a row for one version or
 * member must precede any catch-all row of the same vendor and kind.
 */
#include "card_engine/cpuuser/vendor_keys.h"

#include "card_engine/reader/cpcsc.h"

#include <algorithm>
#include <iterator>

namespace {

using K = UserKeyKind;
using W = LocalKeyWriter;

// Q in a head is written as 0; apduQ / recordQ say which byte takes it.
// clang-format off
constexpr VendorKeyRow kRows[] = {
    // --- application main key (written locally in both forms) ---
    {1, K::Main, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x39, 0x00, 0x1C}, kNoQ, {}, 0, kNoQ, W::OfType, true},
    {2, K::Main, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x01, 0x00, 0x24}, kNoQ,
     {0x00, 0x01, 0x00, 0x08, 0x0F, 0x0F, 0x0F, 0x88}, 8, kNoQ, W::Long, true},
    {3, K::Main, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x00, 0x00, 0x1C}, kNoQ, {0x04, 0x00, 0x01, 0x00, 0x33}, 5,
     kNoQ, W::P1P2, true},
    {4, K::Main, 1, kAnyMember, {0x84, 0xD4, 0x39, 0x00, 0x1C}, kNoQ, {}, 0, kNoQ, W::AtIndex, true},
    {4, K::Main, 0, kAnyMember, {0x84, 0xD4, 0x39, 0x01, 0x1C}, kNoQ, {}, 0, kNoQ, W::AtIndex, true},
    {5, K::Main, kAnyVersion, kAnyMember, {0x80, 0xD4, 0x39, 0x00, 0x10}, kNoQ, {}, 0, kNoQ, W::Plain21, false},
    {6, K::Main, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x39, 0x00, 0x1C}, kNoQ, {0x14, 0x01, 0x00, 0x33, 0x00}, 5,
     kNoQ, W::P1P2Ext, true},

    // --- maintenance keys ---
    {1, K::Maintenance, 1, kAnyMember, {0x84, 0xD4, 0x01, 0x00, 0x1C}, 3, {0xF6, 0xF0, 0xF0, 0xFF, 0x33}, 5, kNoQ,
     W::F0F0, true},
    {1, K::Maintenance, 0, kAnyMember, {0x84, 0xD4, 0x36, 0x00, 0x1C}, kNoQ, {}, 0, kNoQ, W::OfType, true},
    {2, K::Maintenance, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x00, 0x00, 0x24}, kNoQ,
     {0x00, 0x01, 0x00, 0x05, 0x0F, 0x0F, 0x0F, 0x88}, 8, 0, W::Long, true},
    {3, K::Maintenance, 1, kAnyMember, {0x84, 0xD4, 0x00, 0x00, 0x1C}, kNoQ, {0x03, 0x00, 0x01, 0x00, 0x33}, 5, 1,
     W::P1P2, true},
    {3, K::Maintenance, 0, kAnyMember, {0x84, 0xD4, 0x00, 0x00, 0x1C}, kNoQ, {0x03, 0x00, 0x01, 0x00, 0x33}, 5,
     kNoQ, W::P1P2, true},
    {4, K::Maintenance, 1, kAnyMember, {0x84, 0xD4, 0x01, 0x00, 0x1C}, 3, {0xF6, 0xF0, 0xF0, 0x33, 0x00}, 5, kNoQ,
     W::F0F0Ext, true},
    {4, K::Maintenance, 0, kAnyMember, {0x84, 0xD4, 0x36, 0x01, 0x1C}, kNoQ, {}, 0, kNoQ, W::AtIndex, true},
    {5, K::Maintenance, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x01, 0x00, 0x1C}, 3,
     {0x15, 0xF6, 0xF0, 0xAA, 0xFF, 0x33}, 6, kNoQ, W::P1P2Alt, false},
    {6, K::Maintenance, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x36, 0x00, 0x1C}, 3, {0x14, 0x01, 0x00, 0x33, 0x00}, 5,
     kNoQ, W::P1P2Ext, true},

    // --- TAC keys ---
    {1, K::Tac, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x01, 0x00, 0x1C}, 3, {0xF4, 0xF0, 0xF0, 0x01, 0x00}, 5, kNoQ,
     W::F0F0, true},
    {2, K::Tac, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x00, 0x00, 0x24}, kNoQ,
     {0x00, 0x01, 0x00, 0x02, 0x0F, 0x0F, 0x0F, 0x88}, 8, 0, W::Long, true},
    {3, K::Tac, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x00, 0x00, 0x1C}, kNoQ, {0x34, 0x00, 0x01, 0x00, 0x88}, 5, 1,
     W::P1P2, true},
    {4, K::Tac, 1, kAnyMember, {0x84, 0xD4, 0x01, 0x00, 0x1C}, 3, {0x25, 0xF0, 0xF0, 0x01, 0x00}, 5, kNoQ, W::F0F0Ext,
     true},
    {4, K::Tac, 0, 1, {0x84, 0xD4, 0x25, 0x00, 0x1C}, kNoQ, {}, 0, kNoQ, W::AtIndex, true},
    {4, K::Tac, 0, 2, {0x84, 0xD4, 0x01, 0x00, 0x1C}, 3, {0x25, 0xF0, 0xF0, 0x01, 0x00}, 5, kNoQ, W::F0F0Ext, true},
    {5, K::Tac, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x01, 0x00, 0x1C}, 3, {0x15, 0xF4, 0xF0, 0xAA, 0x01, 0x00}, 6,
     kNoQ, W::P1P2Alt, false},
    {6, K::Tac, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x08, 0x00, 0x1C}, 3, {0x14, 0x01, 0x00, 0x33, 0x00}, 5, kNoQ,
     W::P1P2Ext, true},

    // --- external-authentication key ---
    {1, K::ExternalAuth, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x01, 0x01, 0x1C}, kNoQ,
     {0xF9, 0xF0, 0xF0, 0x0A, 0x33}, 5, kNoQ, W::F0F0, true},
    {2, K::ExternalAuth, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x00, 0x00, 0x24}, kNoQ,
     {0x01, 0x01, 0x00, 0x09, 0x0F, 0x0F, 0x0F, 0x33}, 8, kNoQ, W::Long, true},
    {3, K::ExternalAuth, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x00, 0x00, 0x1C}, kNoQ,
     {0x05, 0x01, 0x01, 0x00, 0x33}, 5, kNoQ, W::P1P2, true},
    {4, K::ExternalAuth, 1, kAnyMember, {0x84, 0xD4, 0x01, 0x01, 0x1C}, kNoQ, {0x39, 0xF0, 0xF0, 0x33, 0x0F}, 5, kNoQ,
     W::F0F0Ext, true},
    {4, K::ExternalAuth, 0, kAnyMember, {0x84, 0xD4, 0x01, 0x02, 0x1C}, kNoQ, {0x39, 0xF0, 0xF0, 0x33, 0x0F}, 5, kNoQ,
     W::F0F0Ext, true},
    {5, K::ExternalAuth, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x01, 0x01, 0x1C}, kNoQ,
     {0x15, 0xF9, 0xF0, 0xAA, 0x01, 0x33}, 6, kNoQ, W::P1P2Alt, false},
    {6, K::ExternalAuth, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x39, 0x01, 0x1C}, kNoQ,
     {0x14, 0x01, 0x00, 0x33, 0x00}, 5, kNoQ, W::P1P2Ext, true},

    // --- credit (load) keys ---
    {1, K::Credit, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x01, 0x00, 0x1C}, 3, {0xFF, 0xF0, 0xF0, 0x01, 0x00}, 5,
     kNoQ, W::F0F0, true},
    {2, K::Credit, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x00, 0x00, 0x24}, kNoQ,
     {0x00, 0x01, 0x00, 0x01, 0x0F, 0x00, 0x0F, 0xFF}, 8, 0, W::Long, true},
    {3, K::Credit, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x00, 0x00, 0x1C}, kNoQ, {0x3F, 0x00, 0x01, 0x00, 0x33}, 5,
     1, W::P1P2, true},
    {4, K::Credit, 1, kAnyMember, {0x84, 0xD4, 0x01, 0x00, 0x1C}, 3, {0x26, 0xF0, 0xF0, 0x01, 0x00}, 5, kNoQ,
     W::F0F0Ext, true},
    {4, K::Credit, 0, kAnyMember, {0x84, 0xD4, 0x26, 0x00, 0x1C}, 3, {}, 0, kNoQ, W::AtIndex, true},
    {5, K::Credit, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x01, 0x00, 0x1C}, 3, {0x15, 0xFF, 0xF0, 0xAA, 0x01, 0x00},
     6, kNoQ, W::P1P2Alt, false},
    {6, K::Credit, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x07, 0x00, 0x1C}, 3, {0x14, 0x01, 0x00, 0x33, 0x00}, 5,
     kNoQ, W::P1P2Ext, true},

    // --- purchase keys ---
    {1, K::Purchase, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x01, 0x00, 0x1C}, 3, {0xFE, 0xF0, 0xF0, 0x01, 0x00}, 5,
     kNoQ, W::F0F0, true},
    {2, K::Purchase, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x00, 0x00, 0x24}, kNoQ,
     {0x00, 0x01, 0x00, 0x00, 0x0F, 0x0F, 0x0F, 0x88}, 8, 0, W::Long, true},
    {3, K::Purchase, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x00, 0x00, 0x1C}, kNoQ, {0x3E, 0x00, 0x01, 0x00, 0x88}, 5,
     1, W::P1P2, true},
    {4, K::Purchase, 1, kAnyMember, {0x84, 0xD4, 0x01, 0x00, 0x1C}, 3, {0x27, 0xF0, 0xF0, 0x01, 0x00}, 5, kNoQ,
     W::F0F0Ext, true},
    {4, K::Purchase, 0, kAnyMember, {0x84, 0xD4, 0x27, 0x00, 0x1C}, 3, {}, 0, kNoQ, W::AtIndex, true},
    {5, K::Purchase, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x01, 0x00, 0x1C}, 3, {0x15, 0xFE, 0xF0, 0xAA, 0x01, 0x00},
     6, kNoQ, W::P1P2Alt, false},
    {6, K::Purchase, kAnyVersion, kAnyMember, {0x84, 0xD4, 0x06, 0x00, 0x1C}, 3, {0x14, 0x01, 0x00, 0x33, 0x00}, 5,
     kNoQ, W::P1P2Ext, true},
};
// clang-format on

using Key = std::span<const std::uint8_t, 16>;

}  // namespace

// Exposes the table as a span of read-only rows, in the order the lookup searches them.
std::span<const VendorKeyRow> VendorKeyTable() { return kRows; }

// Example: vendor 4, Tac, version 0, member 2 skips the version-1 row and the member-1 row. It
// returns the row with header 84 D4 01 00 1C and Q in byte 3, which ConcreteHeads turns into
// 84D401021C. A version with no kAnyVersion row for that vendor and kind, such as 2, yields
// nullptr.
const VendorKeyRow* FindVendorKeyRow(int vendor, UserKeyKind kind, int version, std::uint8_t member) {
    const auto it = std::find_if(std::begin(kRows), std::end(kRows), [&](const VendorKeyRow& r) {
        return r.vendor == vendor && r.kind == kind && (r.version == kAnyVersion || r.version == version) &&
               (r.member == kAnyMember || r.member == member);
    });
    // The pointer refers into the static table, so it stays valid for the life of the program.
    return it == std::end(kRows) ? nullptr : &*it;
}

// Always copies all 5 header bytes and all 8 record bytes, whatever recordHeadLength is. Bytes
// past the length come out as the table's zero initialization.
std::size_t ConcreteHeads(const VendorKeyRow& row, std::uint8_t member, std::uint8_t apduHead[5],
                          std::uint8_t recordHead[8]) {
    std::copy_n(row.apduHead, 5, apduHead);
    std::copy_n(row.recordHead, 8, recordHead);
    // Q replaces the table's 0 in place. For example, vendor 3 Maintenance on version 1 has
    // recordQ 1: head 03 00 01 00 33 becomes 03 01 01 00 33 for member 1 and 03 02 01 00 33 for
    // member 2.
    if (row.apduQ != kNoQ) apduHead[row.apduQ] = member;
    if (row.recordQ != kNoQ) recordHead[row.recordQ] = member;
    // Callers can use the length to know how many record bytes are meaningful. WriteVendorKey
    // ignores it, because each writer takes a fixed-size span.
    return row.recordHeadLength;
}

// Each writer receives only the bytes it needs from the concrete heads. F0F0 and F0F0Ext take P2
// and record bytes 0, 3 and 4. Long takes P1 and all 8 record bytes. P1P2 takes the first 5 record
// bytes. P1P2Alt takes the first 4 header bytes and 6 record bytes. The row's hsm flag is not
// consulted here.
int WriteVendorKey(CPCSC& card, const VendorKeyRow& row, std::uint8_t member, Key key, Key protect) {
    std::uint8_t h[5];
    std::uint8_t r[8];
    // Q must be filled before dispatch, since several writers read header bytes 2 and 3 or record
    // byte 0, which are the positions Q can occupy.
    ConcreteHeads(row, member, h, r);
    switch (row.writer) {
    case W::OfType: return card.WriteKeyOfType(h[2], key, protect);
    case W::AtIndex: return card.WriteKeyAtIndex(h[2], h[3], key, protect);
    case W::F0F0: return card.WriteKeyF0F0(h[3], r[0], r[3], r[4], key, protect);
    case W::F0F0Ext: return card.WriteKeyF0F0Ext(h[3], r[0], r[3], r[4], key, protect);
    case W::Long: return card.WriteKeyLong(h[2], std::span<const std::uint8_t, 8>(r, 8), key, protect);
    case W::P1P2: return card.WriteKeyP1P2(std::span<const std::uint8_t, 5>(r, 5), key, protect);
    case W::P1P2Ext: return card.WriteKeyP1P2Ext(h[2], h[3], std::span<const std::uint8_t, 5>(r, 5), key, protect);
    case W::P1P2Alt:
        return card.WriteKeyP1P2Alt(std::span<const std::uint8_t, 4>(h, 4), std::span<const std::uint8_t, 6>(r, 6), key,
                                    protect);
    // Only this writer receives no protecting key, matching the row's in-clear header.
    case W::Plain21: return card.WriteKeyPlain21(std::span<const std::uint8_t, 5>(h, 5), key);
    }
    // Reached only for a writer value outside the enumerators handled above.
    return -4;
}
