#pragma once
// Case-insensitive search in the system's 8-bit text, character by character in its code page.

#include <cstddef>
#include <optional>

namespace orv {

// Steps over one character of text in `codePage`: in the double-byte code pages (936 GBK, 950,
// 949, 932) a lead byte and the byte after it are one character, in 65001 a whole UTF-8 sequence
// is; anything else, and a character cut short by the end of the text, is one byte.
const char* NextChar(const char* p, int codePage);

// Position of the first occurrence of `pattern` in `text`, walking `text` character by character
// so that a match never starts inside a character. Single-byte letters match in either case;
// longer characters only as they are. Either argument missing (null) gives none; an empty pattern
// matches at position 0. Without a code page, the ANSI code page setting decides.
std::optional<std::size_t> FindTextNoCase(const char* text, const char* pattern, int codePage);
std::optional<std::size_t> FindTextNoCase(const char* text, const char* pattern);

}  // namespace orv
