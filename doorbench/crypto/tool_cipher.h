// The tool's own cipher routines over hexadecimal text: the 4-byte frame MAC, 3DES in ECB mode and
// the key made from a maintenance password. They are pure functions: nothing is kept between calls,
// so the window thread and the platform server's connection threads may call them at once.
#pragma once

#include <string>
#include <string_view>

namespace doorbench {

// Largest inputs: the MAC works on at most 501 padded bytes, 3DES on at most 1024 data bytes.
inline constexpr std::size_t kMaxMacDataBytes = 495;
inline constexpr std::size_t kMaxTripleDesDataBytes = 1024;

// ISO/IEC 9797-1 MAC algorithm 3, padding method 2 (80 then 00 to a whole block), zero IV, DES;
// the first 4 bytes as 8 upper-case hexadecimal digits. Data and key are hexadecimal texts whose
// blanks are ignored; a last odd digit is ignored. Key of 8, 16 or 24 bytes.
// Throws ConvertError for a non-hexadecimal pair, std::invalid_argument for a bad key length or
// too much data.
std::string MyMac(std::string_view data, std::string_view key);

// 3DES (encrypt K1, decrypt K2, encrypt K3) in ECB mode; data zero-padded to whole blocks when it is
// not a whole number of blocks. Result in upper-case hexadecimal. Same text rules and errors as MyMac.
std::string Ecb_3Des_Asc(std::string_view data, std::string_view key);

// The 32-digit maintenance key of a password: the password followed by zeros, cut to 16 characters,
// each character's 8-bit code as two upper-case hexadecimal digits.
std::string formatpwd(std::string_view password);

}  // namespace doorbench
