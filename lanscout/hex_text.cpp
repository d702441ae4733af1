/*
 * Converts between bytes, hexadecimal digit text and 32-bit decimal integers. One shared digit
 * decoder accepts either case, and both encoders write upper case.
 */
#include "lanscout/hex_text.h"

#include <charconv>

namespace lanscout {
namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string ToHex(const uint8_t* bytes, size_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

bool HexToBytes(std::string_view text, std::vector<uint8_t>& bytes) {
    bytes.clear();
    bytes.reserve(text.size() / 2);
    // The condition i + 1 < size stops before a trailing odd digit, so "ABC" gives the single byte
    // AB.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = DigitValue(text[i]);
        const int low = DigitValue(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

bool HexValue(std::string_view digits, uint32_t& value) {
    // At most eight digits, so the shifted value always fits in 32 bits.
    if (digits.empty() || digits.size() > 8) return false;
    value = 0;
    for (char c : digits) {
        const int digit = DigitValue(c);
        if (digit < 0) return false;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return true;
}

bool ParseInt(std::string_view text, int32_t& value) {
    // from_chars does not accept a leading "+", so it is stripped here; a sign or nothing after it
    // ("+-5", "+") is rejected.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    }
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    // stop == end rejects trailing characters such as "12a"; a value outside 32 bits gives
    // result_out_of_range.
    return error == std::errc() && stop == end;
}

std::string HexNumber(int32_t value, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    // Works on the unsigned form so the shifts end: -1 gives "FFFFFFFF", and 0 still gives "0"
    // through the do-while.
    uint32_t rest = static_cast<uint32_t>(value);
    std::string text;
    do {
        text.insert(text.begin(), kDigits[rest & 0x0F]);
        rest >>= 4;
    } while (rest != 0);
    // Pads on the left only, e.g. HexNumber(5, 4) gives "0005", while HexNumber(300, 2) stays
    // "12C".
    if (static_cast<int>(text.size()) < digits) text.insert(0, static_cast<size_t>(digits) - text.size(), '0');
    return text;
}

}  // namespace lanscout
