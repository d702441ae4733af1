// BSTR: a UTF-16 text (char16_t) whose length in bytes sits in the four bytes before the first
// character, NUL-terminated. A null BSTR is a valid value of its own, distinct from an empty text
// (length 0); where a text is read, a null BSTR reads as empty.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace com {

using OLECHAR = char16_t;
using BSTR = OLECHAR*;

// A new BSTR holding the NUL-terminated text; null for a null text or when memory runs out.
BSTR SysAllocString(const OLECHAR* text);
// A new BSTR of `length` characters copied from `text`, or zero-filled when `text` is null.
BSTR SysAllocStringLen(const OLECHAR* text, std::uint32_t length);
// Frees a BSTR; a null BSTR is ignored.
void SysFreeString(BSTR bstr);
// Length in characters; 0 for a null BSTR.
std::uint32_t SysStringLen(const OLECHAR* bstr);

// A new BSTR holding the text (which may contain NUL characters).
BSTR BstrFrom(std::u16string_view text);
// The characters of a BSTR; empty for a null BSTR.
std::u16string_view BstrView(const OLECHAR* bstr);

struct BstrDeleter {
    void operator()(OLECHAR* bstr) const { SysFreeString(bstr); }
};
// Owns one BSTR and frees it.
using BstrPtr = std::unique_ptr<OLECHAR, BstrDeleter>;

}  // namespace com
