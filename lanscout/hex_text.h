// Hexadecimal and number texts as the library reads and writes them: bytes are two hexadecimal
// digits each, read pairwise from the start in either case (a trailing odd digit is ignored) and
// written in upper case; numbers in texts are decimal integers of 32 bits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lanscout {

std::string ToHex(const uint8_t* bytes, size_t count);
inline std::string ToHex(const std::vector<uint8_t>& bytes) { return ToHex(bytes.data(), bytes.size()); }

// The bytes of `text`, two digits each; false when a pair is not hexadecimal.
bool HexToBytes(std::string_view text, std::vector<uint8_t>& bytes);

// The value of one hexadecimal digit pair or group ("3B", "000E"); false when a digit is not one.
bool HexValue(std::string_view digits, uint32_t& value);

// A decimal integer text: optional sign, then digits, within 32 bits. Nothing else (no blanks, no
// empty text).
bool ParseInt(std::string_view text, int32_t& value);

// `value` as upper-case hexadecimal of at least `digits` digits; a negative value gives the eight
// digits of its 32-bit form.
std::string HexNumber(int32_t value, int digits);

}  // namespace lanscout
