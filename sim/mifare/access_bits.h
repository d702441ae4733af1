// The access conditions of a Mifare Classic sector, as its trailer (block 3) states them: three
// bits C1 C2 C3 per block, stored in bytes 6 to 8 of the trailer once plainly and once inverted.
//   byte 6 = ~C2 (high nibble) | ~C1 (low nibble)
//   byte 7 =  C1 (high nibble) | ~C3 (low nibble)
//   byte 8 =  C3 (high nibble) |  C2 (low nibble)
// with bit b of each nibble belonging to block b. A block's condition number is C1*4 + C2*2 + C3.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace sim::mifare {

// Who may do something: nobody, key A, key B, or either.
enum class Keys : std::uint8_t { Never = 0, A = 1, B = 2, AorB = 3 };

// The condition number (0 to 7) of blocks 0 to 3, or nothing when the inverted copy does not match
// (a card blocks such a sector).
std::optional<std::array<std::uint8_t, 4>> DecodeAccessBits(const std::uint8_t bytes[3]);
// The three bytes that state the four conditions.
std::array<std::uint8_t, 3> EncodeAccessBits(const std::array<std::uint8_t, 4>& conditions);

struct DataBlockRights {
    Keys read, write;
};
DataBlockRights DataRights(std::uint8_t condition);

struct TrailerRights {
    Keys keyAWrite;
    Keys accessRead, accessWrite;  // the access bytes and the general-purpose byte 9
    Keys keyBRead, keyBWrite;
};
TrailerRights TrailerRightsOf(std::uint8_t condition);

// True when the trailer condition lets key B be read; key B then serves as data and gives no
// access when used to authenticate.
inline bool KeyBReadable(std::uint8_t trailerCondition) {
    return TrailerRightsOf(trailerCondition).keyBRead != Keys::Never;
}

inline bool Allows(Keys who, bool keyB) { return (static_cast<std::uint8_t>(who) & (keyB ? 2 : 1)) != 0; }

}  // namespace sim::mifare
