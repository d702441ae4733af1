// Hexadecimal text, packed BCD, the Luhn check value and the user card number: the control's
// small conversions over caller buffers.
#pragma once

#include <cstddef>
#include <cstdint>

// Hexadecimal text to bytes: two characters a byte (0-9, A-F, a-f), most significant digit
// first; an odd count gives a last byte whose low nibble is 0 ("ABC" -> AB C0). Reads exactly
// n characters and leaves them unchanged. Returns the number of bytes written, ceil(n / 2)
// (0 for n = 0), or -1 when a character is no hexadecimal digit or out cannot hold the bytes;
// nothing is written then.
int HexToBytes(size_t n, const char* hex, uint8_t* out, size_t outSize);

// The longest hexadecimal text HexTextToBytes takes.
inline constexpr size_t kMaxHexText = 512;

// A NUL-terminated hexadecimal text to bytes, as HexToBytes. Returns the number of bytes, or -1
// with nothing written when the text is null, holds a character that is no hexadecimal digit,
// does not fit out, or is longer than kMaxHexText characters (that last one, a fault of the
// caller, is also reported through ReportCallerFault: a message box in the control).
int HexTextToBytes(const char* text, uint8_t* out, size_t outSize);

template <size_t N>
int HexTextToBytes(const char* text, uint8_t (&out)[N]) {
    return HexTextToBytes(text, out, N);
}

// 16 bytes as 32 upper-case hexadecimal digits and a NUL.
void BytesToHex16(char out[33], const uint8_t bytes[16]);

// The value with its four bytes in reverse order.
constexpr uint32_t SwapBytes32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0x0000FF00) | ((v << 8) & 0x00FF0000) | (v << 24);
}

// The local date and time (platform::Now) as 7 BCD bytes YYYY MM DD hh mm ss.
void NowAsBcd(uint8_t out[7]);

// The 2n least significant decimal digits of value as n packed BCD bytes, most significant first
// (n = 4, 20121119 -> 20 12 11 19). A negative value is taken as its unsigned 32-bit form.
// Returns 0.
int IntToBcd(size_t n, int32_t value, uint8_t* out);

// The Luhn check value (1 to 10, 10 where the usual digit would be 0) of a NUL-terminated text
// of decimal digits; -1 for a null text or one holding anything but decimal digits.
int LuhnDigit(const char* digits);

// The Luhn check value (1 to 10) over 15 bytes, each taken modulo 10.
int LuhnDigit15(const uint8_t bytes[15]);

// The 8-byte user card number of a serial: "8600020", the serial's last 8 decimal digits and the
// Luhn check value, the first 16 digits packed as BCD (a check value of 10 leaves its 1 as the
// 16th digit). A negative serial is taken as its unsigned 32-bit form.
void MakeUserCardNumber(int32_t serial, uint8_t out[8]);
