// Bytes as hexadecimal text, the way the tool hands them around: two digits a byte, either case in,
// upper case out. Conversions are strict: a pair that is not hexadecimal raises ConvertError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace doorbench {

using Bytes = std::vector<std::uint8_t>;

// The text without its blanks.
std::string RemoveBlanks(std::string_view text);

// One pair of hexadecimal digits; ConvertError when either is not a hexadecimal digit.
std::uint8_t HexPairToByte(char high, char low);

// Two digits a byte; a last odd digit is ignored; ConvertError at the first bad pair.
Bytes HexToBytes(std::string_view text);

// Upper-case hexadecimal text, two digits a byte, no separators.
std::string BytesToHex(const std::uint8_t* data, std::size_t size);
inline std::string BytesToHex(const Bytes& bytes) { return BytesToHex(bytes.data(), bytes.size()); }

// A decimal text as a signed 64-bit number, strictly (surrounding blanks allowed, sign allowed);
// ConvertError otherwise.
std::int64_t StrToInt64(std::string_view text);

}  // namespace doorbench
