/*
 * Compares text a whole character at a time: NextChar finds each character's length in the code
 * page, and FindTextNoCase tries a match at every character start of the text.
 */
#include "tray_manager/find_text.h"

#include "platform/text/text.h"

namespace orv {
namespace {

unsigned char AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Does the character at `t` equal the character at `p`? Letters compare without case.
bool SameChar(const char* t, const char* p, int codePage) {
    const std::size_t n = static_cast<std::size_t>(NextChar(p, codePage) - p);
    if (static_cast<std::size_t>(NextChar(t, codePage) - t) != n) return false;
    // Single bytes fold only ASCII letters; longer characters must match byte for byte, and
    // characters of different lengths never match.
    if (n == 1) return AsciiLower(static_cast<unsigned char>(*t)) == AsciiLower(static_cast<unsigned char>(*p));
    for (std::size_t i = 0; i < n; ++i)
        if (t[i] != p[i]) return false;
    return true;
}

}  // namespace

const char* NextChar(const char* p, int codePage) {
    if (*p == '\0') return p;
    const std::size_t size = platform::LeadByteLength(static_cast<unsigned char>(*p), codePage);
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
        // Example: text "aBc" and pattern "bc" fail at 0 and match at 1; an empty pattern returns
        // 0 on the first pass.
        if (*p == '\0') return static_cast<std::size_t>(start - text);
        // The terminator itself is tried once as a start, then the search gives up.
        if (*start == '\0') return std::nullopt;
    }
}

std::optional<std::size_t> FindTextNoCase(const char* text, const char* pattern) {
    return FindTextNoCase(text, pattern, platform::AnsiCodePage());
}

}  // namespace orv
