// The network-parameter block of an Ethernet module and its text form.
//
// NetParaBlock (45 bytes, numbers big-endian) is the payload of a discovery reply and of the
// parameter-change command; NetParaText is the same 14 fields as text joined by ",":
//   ver, SerialNo, IPPort, IPAddr, IPMac, SubMask, GateWay, HostPort, HostIP,
//   c_udpflag, c_timeout, c_combps, c_comcrc, c_rfu
// e.g. "1,0102030405060708090A0B0C,3000,192.168.1.20,00-1A-2B-3C-4D-5E,255.255.255.0,192.168.1.1,
//       4001,192.168.1.5,1,30,115200,N,0" (one line).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lanscout {

// The longest NetParaText that a block gives, without its terminating NUL.
constexpr int kNetParaTextMax = 143;

// Block (as hexadecimal digits) to text. False when the digits are not hexadecimal or too few for
// a block; true with an empty text when the block's ver is not 1.
bool NetParaHexToText(std::string_view digits, std::string& text);

// Text to block (as hexadecimal digits); empty on any conversion error or when ver is not exactly
// "1". Numbers are not range-checked: a number wider than its field widens its digits (a negative
// one gives eight), so the block grows; the sender decides what to do with such a block.
std::string NetParaTextToHex(std::string_view text);

// Dotted text of four integer parts to eight digits (two per part; a part over 255 widens); empty
// on a conversion error.
std::string IPToHex(std::string_view dotted);

// XOR of all digit pairs as two upper-case digits (a pair that is not hexadecimal counts as 0);
// nothing for a text of odd length.
std::optional<std::string> XorCheckHex(std::string_view digits);

// Baud rate and parity codes of the block and their texts.
std::string BaudText(int code);
int BaudCode(std::string_view text);
std::string ParityText(int code);
int ParityCode(std::string_view text);

}  // namespace lanscout
