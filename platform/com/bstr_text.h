// Texts across the automation boundary: a module converts its BSTR arguments to 8-bit text in the
// ANSI code page (platform/text's setting, 936 by default) and its 8-bit results back to BSTRs.
#pragma once

#include "platform/com/bstr.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace com {

// The text in the ANSI code page, as it would land in a zero-filled buffer of `bufferSize` bytes:
// at most bufferSize - 1 bytes, never half a double-byte character, ending at an embedded NUL.
// A null BSTR gives an empty text; characters the code page lacks become '?'.
std::string BstrToAnsi(const OLECHAR* bstr, std::size_t bufferSize);
// A new BSTR (for the caller to free) holding 8-bit text of the ANSI code page.
BSTR AnsiToBstr(std::string_view ansi);

}  // namespace com
