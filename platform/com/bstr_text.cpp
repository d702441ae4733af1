/*
 * Converts between BSTRs and text in the ANSI code page through platform/text, and cuts the ANSI
 * result down to what fits a caller's buffer.
 */
#include "platform/com/bstr_text.h"

#include "platform/text/text.h"

namespace com {

std::string BstrToAnsi(const OLECHAR* bstr, std::size_t bufferSize) {
    if (bstr == nullptr) return {};
    const std::string ansi = platform::Utf16ToAnsi(BstrView(bstr));
    return std::string(platform::FitToBuffer(ansi, bufferSize, platform::AnsiCodePage()));
}

BSTR AnsiToBstr(std::string_view ansi) { return BstrFrom(platform::AnsiToUtf16(ansi)); }

}  // namespace com
