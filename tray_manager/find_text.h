#pragma once
// Case-insensitive search in the system's 8-bit text (GBK, code page 936).

#include <cstddef>
#include <optional>

namespace orv {

// Steps over one character of GBK text: a lead byte 0x81..0xFE followed by a second byte is one
// double-byte character; anything else (also a lead byte at the very end) is one byte.
const char* NextGbkChar(const char* p);

// Position of the first occurrence of `pattern` in `text`, walking `text` character by character so
// that a match never starts inside a double-byte character. Single-byte letters match in either
// case; double-byte characters match only as they are. Either argument missing (null) gives none; an
// empty pattern matches at position 0.
std::optional<std::size_t> FindTextNoCase(const char* text, const char* pattern);

}  // namespace orv
