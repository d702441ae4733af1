// The system's 8-bit text and its conversions, all in one place.
//
// The system's texts are 8-bit strings in a Windows code page: its own texts are GBK (code page
// 936); text at the boundaries (automation arguments, reader names) is in "the ANSI code page",
// a setting. UTF-16 is char16_t; UTF-8 is what the message layer, Qt and files of our own use.
// Code pages are converted by iconv. A byte sequence that is not valid in its code page becomes
// U+FFFD in UTF-16, and a character that the target code page lacks becomes '?', as the Windows
// conversions do by default; nothing else is dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

constexpr int kCodePageGbk = 936;
constexpr int kCodePageBig5 = 950;
constexpr int kCodePageUtf8 = 65001;

// Settings (environment NORIX_ANSI_CODEPAGE / NORIX_OEM_CODEPAGE, read on first use; the setters
// override them, for tests). Both default to 936; a value that is no supported code page is
// refused (the setter returns false, an environment value falls back to 936).
int AnsiCodePage();
bool SetAnsiCodePage(int codePage);
int OemCodePage();
bool SetOemCodePage(int codePage);

// Whether iconv can convert the code page (936, 950, 65001, 1252, 437, ...).
bool IsSupportedCodePage(int codePage);

// A supported code page <-> UTF-16; empty for an unsupported code page.
std::u16string ToUtf16(int codePage, std::string_view text);
std::string FromUtf16(int codePage, std::u16string_view text);

inline std::u16string GbkToUtf16(std::string_view gbk) { return ToUtf16(kCodePageGbk, gbk); }
inline std::string Utf16ToGbk(std::u16string_view text) { return FromUtf16(kCodePageGbk, text); }
inline std::u16string Utf8ToUtf16(std::string_view utf8) { return ToUtf16(kCodePageUtf8, utf8); }
inline std::string Utf16ToUtf8(std::u16string_view text) { return FromUtf16(kCodePageUtf8, text); }
inline std::string GbkToUtf8(std::string_view gbk) { return Utf16ToUtf8(GbkToUtf16(gbk)); }
inline std::string Utf8ToGbk(std::string_view utf8) { return Utf16ToGbk(Utf8ToUtf16(utf8)); }

// Text in the ANSI code page setting.
inline std::u16string AnsiToUtf16(std::string_view ansi) { return ToUtf16(AnsiCodePage(), ansi); }
inline std::string Utf16ToAnsi(std::u16string_view text) { return FromUtf16(AnsiCodePage(), text); }
inline std::string AnsiToUtf8(std::string_view ansi) { return Utf16ToUtf8(AnsiToUtf16(ansi)); }
inline std::string Utf8ToAnsi(std::string_view utf8) { return Utf16ToAnsi(Utf8ToUtf16(utf8)); }

// Bytes of the character whose first byte is lead: 2 for a lead byte of the double-byte code
// pages (936, 949, 950, 932), 2 to 4 for a UTF-8 sequence, otherwise 1.
size_t LeadByteLength(unsigned char lead, int codePage);

// The longest start of text that fits a buffer of bufferSize bytes together with its NUL
// terminator, without splitting a character of the code page (a double-byte character of 936,
// 949, 950, 932, or a UTF-8 sequence). Stops at an embedded NUL. Empty for bufferSize 0 or 1.
std::string_view FitToBuffer(std::string_view text, size_t bufferSize, int codePage = kCodePageGbk);

// Copies FitToBuffer's text into buffer and terminates it; nothing for bufferSize 0. Returns the
// number of bytes copied (without the NUL).
size_t CopyToBuffer(char* buffer, size_t bufferSize, std::string_view text, int codePage = kCodePageGbk);

// Simplified to traditional Chinese, character by character, like the system's mapping for
// locale 0x0804 with the traditional-Chinese flag. The table covers every simplified character
// of the system's texts (see traditional_table.cpp); other characters pass unchanged.
std::u16string ToTraditional(std::u16string_view text);

// GBK text as the control shows it: UTF-16, in traditional characters when the OEM code page
// setting is 950.
std::u16string GbkToDisplayUtf16(std::string_view gbk);

}  // namespace platform
