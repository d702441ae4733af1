/*
 * Converts between hexadecimal text, packed BCD and bytes, and computes Luhn check values.
 * MakeUserCardNumber chains IntToBcd, LuhnDigit and HexToBytes to build a card number.
 * HexTextToBytes bounds the length before HexToBytes checks every digit.
 */
#include "card_engine/util/convert.h"

#include "card_engine/util/caller_fault.h"
#include "platform/clock/clock.h"

#include <cstdio>
#include <cstring>

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Packs 0 to 99 as two decimal nibbles, so 47 becomes 0x47.
uint8_t Bcd(int twoDigits) { return uint8_t((twoDigits / 10) << 4 | (twoDigits % 10)); }

}  // namespace

int HexToBytes(size_t n, const char* hex, uint8_t* out, size_t outSize) {
    const size_t bytes = (n + 1) / 2;
    if (bytes > outSize) return -1;
    // Every digit is checked before anything is written, so a bad digit leaves out untouched.
    for (size_t i = 0; i < n; ++i)
        if (HexDigit(hex[i]) < 0) return -1;
    for (size_t j = 0; j < bytes; ++j) {
        const int high = HexDigit(hex[2 * j]);
        const int low = 2 * j + 1 < n ? HexDigit(hex[2 * j + 1]) : 0;
        out[j] = uint8_t(high << 4 | low);
    }
    return int(bytes);
}

int HexTextToBytes(const char* text, uint8_t* out, size_t outSize) {
    if (text == nullptr) return -1;
    // strnlen stops after kMaxHexText + 1 characters, so an over-long text is never scanned to its
    // end.
    const size_t length = strnlen(text, kMaxHexText + 1);
    if (length > kMaxHexText) {
        ReportCallerFault("重要错误,请联系开发人员！");
        return -1;
    }
    return HexToBytes(length, text, out, outSize);
}

void BytesToHex16(char out[33], const uint8_t bytes[16]) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    out[32] = '\0';
}

void NowAsBcd(uint8_t out[7]) {
    const platform::LocalTime t = platform::Now();
    const int parts[7] = {t.year / 100 % 100, t.year % 100, t.month, t.day, t.hour, t.minute, t.second};
    for (int i = 0; i < 7; ++i) out[i] = Bcd(parts[i]);
}

int IntToBcd(size_t n, int32_t value, uint8_t* out) {
    uint32_t v = uint32_t(value);
    // Fills from the last byte backward, two digits at a time, dropping digits beyond 2n: n = 2
    // turns 123456 into 34 56.
    for (size_t i = n; i-- > 0;) {
        out[i] = Bcd(int(v % 100));
        v /= 100;
    }
    return 0;
}

namespace {

// Luhn over digit values given last to first: the last and every second one before it doubled.
template <typename DigitAt>
int LuhnOver(size_t count, DigitAt digitAt) {
    int sum = 0;
    for (size_t k = 0; k < count; ++k) {
        int d = digitAt(count - 1 - k);
        // k counts from the last digit, so that digit is doubled. For "18": 8 * 2 = 16 becomes 7,
        // plus 1 gives 8, and 10 - 8 = 2.
        if (k % 2 == 0) d *= 2;
        if (d >= 10) d -= 9;
        sum += d;
    }
    return 10 - sum % 10;
}

}  // namespace

int LuhnDigit(const char* digits) {
    if (digits == nullptr) return -1;
    const size_t count = std::strlen(digits);
    for (size_t i = 0; i < count; ++i)
        if (digits[i] < '0' || digits[i] > '9') return -1;
    return LuhnOver(count, [&](size_t i) { return digits[i] - '0'; });
}

int LuhnDigit15(const uint8_t bytes[15]) {
    return LuhnOver(15, [&](size_t i) { return bytes[i] % 10; });
}

void MakeUserCardNumber(int32_t serial, uint8_t out[8]) {
    uint8_t bcd[4];
    IntToBcd(4, serial, bcd);
    char text[18];
    // Seven prefix digits and eight hex-printed BCD digits fill indices 0 to 14; each BCD byte
    // prints as its two decimal digits.
    std::snprintf(text, sizeof text, "8600020%02x%02x%02x%02x", bcd[0], bcd[1], bcd[2], bcd[3]);
    // A check value of 10 writes both characters, but only 16 characters are packed, so its 0 is
    // dropped.
    std::snprintf(text + 15, sizeof text - 15, "%d", LuhnDigit(text));
    HexToBytes(16, text, out, 8);
}
