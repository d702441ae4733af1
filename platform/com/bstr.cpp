/*
 * Allocates BSTRs with malloc. Each block holds a 4-byte length in bytes, then the characters,
 * then a NUL, and the pointer handed out points just past the length. SysStringLen and
 * SysFreeString step back by that prefix to reach the length and the block start, so they work
 * only on pointers made here. BstrFrom and BstrView bridge to u16string_view.
 */
#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace com {
namespace {

constexpr std::size_t kPrefix = sizeof(std::uint32_t);

std::uint32_t LengthOf(const OLECHAR* text) {
    std::uint32_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, std::uint32_t length) {
    // The prefix holds the length in bytes, so it must fit 32 bits.
    if (length > (std::numeric_limits<std::uint32_t>::max() - kPrefix - sizeof(OLECHAR)) / sizeof(OLECHAR))
        return nullptr;
    const std::size_t bytes = std::size_t(length) * sizeof(OLECHAR);
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
    if (block == nullptr) return nullptr;
    // The prefix stores bytes, not characters: 3 characters store 6.
    const std::uint32_t prefix = static_cast<std::uint32_t>(bytes);
    std::memcpy(block, &prefix, kPrefix);
    auto* chars = reinterpret_cast<OLECHAR*>(block + kPrefix);
    if (text != nullptr) {
        std::memcpy(chars, text, bytes);
    } else {
        std::memset(chars, 0, bytes);
    }
    // The terminator is written in every case, even when the copied text itself contains NULs.
    chars[length] = 0;
    return chars;
}

BSTR SysAllocString(const OLECHAR* text) {
    if (text == nullptr) return nullptr;
    return SysAllocStringLen(text, LengthOf(text));
}

void SysFreeString(BSTR bstr) {
    if (bstr == nullptr) return;
    // The block began kPrefix bytes before the characters, so that address is the one malloc
    // returned.
    std::free(reinterpret_cast<unsigned char*>(bstr) - kPrefix);
}

std::uint32_t SysStringLen(const OLECHAR* bstr) {
    if (bstr == nullptr) return 0;
    std::uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(bstr) - kPrefix, kPrefix);
    // The stored byte count is divided by two, so a prefix of 6 gives 3 characters.
    return bytes / sizeof(OLECHAR);
}

BSTR BstrFrom(std::u16string_view text) {
    // A larger size would be truncated by the 32-bit cast below.
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    // A view of an empty text may have no storage; an empty BSTR is still a real one.
    static const OLECHAR kEmpty[1] = {0};
    return SysAllocStringLen(text.empty() ? kEmpty : text.data(), static_cast<std::uint32_t>(text.size()));
}

std::u16string_view BstrView(const OLECHAR* bstr) {
    if (bstr == nullptr) return {};
    return {bstr, SysStringLen(bstr)};
}

}  // namespace com
