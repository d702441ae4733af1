/*
 * Strict conversions between text and bytes or numbers. HexToBytes walks the text two characters
 * at a time and hands each pair to HexPairToByte, whose HexValue maps one digit. Any bad digit
 * ends in ThrowNotInteger, so every failure reaches the caller as a ConvertError in one wording.
 * BytesToHex goes the other way and always writes upper case.
 */
#include "doorbench/crypto/hex_text.h"

#include "doorbench/crypto/convert_error.h"

#include <charconv>

namespace doorbench {

// The quoted text is whatever the caller passes. HexPairToByte passes its pair with a leading "$",
// so a bad pair "G1" reads "'$G1' is not a valid integer value".
void ThrowNotInteger(const std::string& text) { throw ConvertError("'" + text + "' is not a valid integer value"); }

// Only the space character is dropped. A tab or line break stays and later fails as a hexadecimal
// digit.
std::string RemoveBlanks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != ' ') out.push_back(c);
    return out;
}

namespace {
// Returns -1 for any character that is not a hexadecimal digit, so the caller can test both digits
// before combining them.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

std::uint8_t HexPairToByte(char high, char low) {
    const int h = HexValue(high);
    const int l = HexValue(low);
    if (h < 0 || l < 0) ThrowNotInteger(std::string("$") + high + low);
    // For example, 'A' and '7' give 10 * 16 + 7 = 167, which is 0xA7.
    return static_cast<std::uint8_t>(h * 16 + l);
}

Bytes HexToBytes(std::string_view text) {
    Bytes out;
    out.reserve(text.size() / 2);
    // The test i + 1 < size stops before a lone last digit, so "ABC" gives the single byte 0xAB
    // and empty text gives no bytes.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(HexPairToByte(text[i], text[i + 1]));
    return out;
}

std::string BytesToHex(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

// Spaces and tabs are trimmed at both ends. std::from_chars accepts '-' but not '+', so a leading
// '+' is removed here once a digit is known to follow; "+", "+-5" and "+ 5" all fail.
std::int64_t StrToInt64(std::string_view text) {
    std::string_view t = text;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (!t.empty() && t.front() == '+') {
        t.remove_prefix(1);
        if (t.empty() || t.front() < '0' || t.front() > '9') ThrowNotInteger(std::string(text));
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // Empty text, an overflow past int64 (ec is result_out_of_range) and any trailing character,
    // as in "12a", all throw, quoting the untrimmed original text.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) ThrowNotInteger(std::string(text));
    return value;
}

}  // namespace doorbench
