/*
 * Converts GUIDs to and from the braced text form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
 * Formatting prints Data1 to Data3 as hexadecimal numbers and Data4 byte by byte, in uppercase.
 * Parsing reads the 32 hexadecimal digits into 16 bytes in text order and rebuilds the fields from
 * them, so each direction undoes the other apart from letter case.
 */
#include "platform/com/guid.h"

#include <cstdio>

namespace com {

std::string GuidToString(const GUID& g) {
    // The formatted text is 38 characters plus a NUL, so it fits in 40.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<GUID> GuidFromString(std::string_view text) {
    // {8-4-4-4-12}: 38 characters, dashes at fixed places, hexadecimal digits elsewhere.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
    std::uint8_t bytes[16];
    int count = 0;
    int high = -1;
    // Positions 1 to 36 hold 36 characters; with the 4 dashes removed, 32 digits remain, which
    // fill exactly 16 bytes.
    for (std::size_t i = 1; i < 37; ++i) {
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        int v = HexValue(text[i]);
        if (v < 0) return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            // Two digits make one byte: "3F" gives 3 << 4 | 15 = 63.
            bytes[count++] = static_cast<std::uint8_t>(high << 4 | v);
            high = -1;
        }
    }
    GUID g;
    // The first text bytes are the most significant, so "{01234567-..." gives Data1 = 0x01234567.
    g.Data1 = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
    g.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    g.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
    return g;
}

}  // namespace com
