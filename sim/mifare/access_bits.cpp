/*
 * Converts between the three access bytes of a Mifare Classic trailer and the four condition
 * numbers of a sector's blocks, and maps a condition number to the keys allowed for each operation
 * on a data block or a trailer. Decoding refuses bytes whose inverted nibbles do not match.
 * Encoding always writes a matching inverted copy, so its output decodes back to the low three
 * bits of each input condition.
 */
#include "sim/mifare/access_bits.h"

namespace sim::mifare {

std::optional<std::array<std::uint8_t, 4>> DecodeAccessBits(const std::uint8_t bytes[3]) {
    const unsigned c1 = bytes[1] >> 4, c2 = bytes[2] & 15, c3 = bytes[2] >> 4;
    const unsigned notC1 = bytes[0] & 15, notC2 = bytes[0] >> 4, notC3 = bytes[1] & 15;
    // Example: transport bytes FF 07 80 give C1 0, ~C1 F, C2 0, ~C2 F, C3 8, ~C3 7; each pair XORs
    // to F, so block 3 gets condition 0*4 + 0*2 + 1 = 1, and blocks 0 to 2 get condition 0.
    if ((c1 ^ notC1) != 15 || (c2 ^ notC2) != 15 || (c3 ^ notC3) != 15) return std::nullopt;
    std::array<std::uint8_t, 4> conditions{};
    for (int b = 0; b < 4; ++b) {
        conditions[b] = static_cast<std::uint8_t>(((c1 >> b) & 1) << 2 | ((c2 >> b) & 1) << 1 | ((c3 >> b) & 1));
    }
    return conditions;
}

std::array<std::uint8_t, 3> EncodeAccessBits(const std::array<std::uint8_t, 4>& conditions) {
    unsigned c1 = 0, c2 = 0, c3 = 0;
    for (int b = 0; b < 4; ++b) {
        c1 |= ((conditions[b] >> 2) & 1u) << b;
        c2 |= ((conditions[b] >> 1) & 1u) << b;
        c3 |= (conditions[b] & 1u) << b;
    }
    return {static_cast<std::uint8_t>((~c2 & 15) << 4 | (~c1 & 15)), static_cast<std::uint8_t>(c1 << 4 | (~c3 & 15)),
            static_cast<std::uint8_t>(c3 << 4 | c2)};
}

DataBlockRights DataRights(std::uint8_t condition) {
    using K = Keys;
    // Only the low three bits count, so a condition of 8 reads like 0.
    switch (condition & 7) {
    case 0: return {K::AorB, K::AorB};     // 000 transport
    case 2: return {K::AorB, K::Never};    // 010
    case 4: return {K::AorB, K::B};        // 100
    case 6: return {K::AorB, K::B};        // 110 (value block)
    case 1: return {K::AorB, K::Never};    // 001 (value block, decrement only)
    case 3: return {K::B, K::B};           // 011
    case 5: return {K::B, K::Never};       // 101
    default: return {K::Never, K::Never};  // 111
    }
}

TrailerRights TrailerRightsOf(std::uint8_t condition) {
    using K = Keys;
    switch (condition & 7) {
    case 0: return {K::A, K::A, K::Never, K::A, K::A};                  // 000
    case 2: return {K::Never, K::A, K::Never, K::A, K::Never};          // 010
    case 4: return {K::B, K::AorB, K::Never, K::Never, K::B};           // 100
    case 6: return {K::Never, K::AorB, K::Never, K::Never, K::Never};   // 110
    case 1: return {K::A, K::A, K::A, K::A, K::A};                      // 001 transport
    case 3: return {K::B, K::AorB, K::B, K::Never, K::B};               // 011
    case 5: return {K::Never, K::AorB, K::B, K::Never, K::Never};       // 101
    default: return {K::Never, K::AorB, K::Never, K::Never, K::Never};  // 111
    }
}

}  // namespace sim::mifare
