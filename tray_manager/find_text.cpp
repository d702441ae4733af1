#include "tray_manager/find_text.h"

namespace orv {
namespace {

bool IsLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

unsigned char AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

std::size_t CharLength(const char* p) { return static_cast<std::size_t>(NextGbkChar(p) - p); }

// Does the character at `t` equal the character at `p`? Letters compare without case.
bool SameChar(const char* t, const char* p) {
    const std::size_t n = CharLength(p);
    if (CharLength(t) != n) return false;
    if (n == 1) return AsciiLower(static_cast<unsigned char>(*t)) == AsciiLower(static_cast<unsigned char>(*p));
    for (std::size_t i = 0; i < n; ++i)
        if (t[i] != p[i]) return false;
    return true;
}

}  // namespace

const char* NextGbkChar(const char* p) {
    if (*p == '\0') return p;
    if (IsLeadByte(static_cast<unsigned char>(p[0])) && p[1] != '\0') return p + 2;
    return p + 1;
}

std::optional<std::size_t> FindTextNoCase(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr) return std::nullopt;
    for (const char* start = text;; start = NextGbkChar(start)) {
        const char* t = start;
        const char* p = pattern;
        while (*p != '\0' && *t != '\0' && SameChar(t, p)) {
            t = NextGbkChar(t);
            p = NextGbkChar(p);
        }
        if (*p == '\0') return static_cast<std::size_t>(start - text);
        if (*start == '\0') return std::nullopt;
    }
}

}  // namespace orv
