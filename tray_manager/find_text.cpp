#include "tray_manager/find_text.h"

#include "platform/text/text.h"

namespace orv {
namespace {

// Bytes of the character that starts with `lead`, in `codePage`.
std::size_t CharSize(unsigned char lead, int codePage) {
    switch (codePage) {
    case 936:
    case 949:
    case 950:
        return lead >= 0x81 && lead <= 0xFE ? 2 : 1;
    case 932:
        return (lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC) ? 2 : 1;
    case 65001:
        return lead >= 0xF0 && lead <= 0xF7 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC0 && lead <= 0xDF ? 2 : 1;
    default:
        return 1;
    }
}

unsigned char AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Does the character at `t` equal the character at `p`? Letters compare without case.
bool SameChar(const char* t, const char* p, int codePage) {
    const std::size_t n = static_cast<std::size_t>(NextChar(p, codePage) - p);
    if (static_cast<std::size_t>(NextChar(t, codePage) - t) != n) return false;
    if (n == 1) return AsciiLower(static_cast<unsigned char>(*t)) == AsciiLower(static_cast<unsigned char>(*p));
    for (std::size_t i = 0; i < n; ++i)
        if (t[i] != p[i]) return false;
    return true;
}

}  // namespace

const char* NextChar(const char* p, int codePage) {
    if (*p == '\0') return p;
    const std::size_t size = CharSize(static_cast<unsigned char>(*p), codePage);
    for (std::size_t i = 1; i < size; ++i)
        if (p[i] == '\0') return p + 1;
    return p + size;
}

std::optional<std::size_t> FindTextNoCase(const char* text, const char* pattern, int codePage) {
    if (text == nullptr || pattern == nullptr) return std::nullopt;
    for (const char* start = text;; start = NextChar(start, codePage)) {
        const char* t = start;
        const char* p = pattern;
        while (*p != '\0' && *t != '\0' && SameChar(t, p, codePage)) {
            t = NextChar(t, codePage);
            p = NextChar(p, codePage);
        }
        if (*p == '\0') return static_cast<std::size_t>(start - text);
        if (*start == '\0') return std::nullopt;
    }
}

std::optional<std::size_t> FindTextNoCase(const char* text, const char* pattern) {
    return FindTextNoCase(text, pattern, platform::AnsiCodePage());
}

}  // namespace orv
