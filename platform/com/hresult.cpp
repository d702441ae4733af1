/*
 * Turns HRESULT codes into text and back, using one table of known codes and their names.
 * HresultName and ParseHresult both search that table from the top, so a code or name is found by
 * its first entry. Codes not in the table are still printed and parsed as eight-digit hexadecimal
 * numbers.
 */
#include "platform/com/hresult.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>

namespace com {
namespace {

// One row of the table: a code and the exact spelling that HresultName returns and ParseHresult
// accepts.
struct NamedCode {
    HRESULT code;
    std::string_view name;
};

// clang-format off
constexpr NamedCode kNames[] = {
    {S_OK, "S_OK"},
    {S_FALSE, "S_FALSE"},
    {E_NOTIMPL, "E_NOTIMPL"},
    {E_NOINTERFACE, "E_NOINTERFACE"},
    {E_POINTER, "E_POINTER"},
    {E_FAIL, "E_FAIL"},
    {E_UNEXPECTED, "E_UNEXPECTED"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
    {E_INVALIDARG, "E_INVALIDARG"},
    {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
    {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
    {REGDB_E_READREGDB, "REGDB_E_READREGDB"},
    {REGDB_E_WRITEREGDB, "REGDB_E_WRITEREGDB"},
    {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
    {SELFREG_E_TYPELIB, "SELFREG_E_TYPELIB"},
    {SELFREG_E_CLASS, "SELFREG_E_CLASS"},
    {CO_E_CLASSSTRING, "CO_E_CLASSSTRING"},
    {CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND"},
    {CO_E_ERRORINDLL, "CO_E_ERRORINDLL"},
    {RPC_E_WRONG_THREAD, "RPC_E_WRONG_THREAD"},
    {DISP_E_UNKNOWNINTERFACE, "DISP_E_UNKNOWNINTERFACE"},
    {DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND"},
    {DISP_E_PARAMNOTFOUND, "DISP_E_PARAMNOTFOUND"},
    {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
    {DISP_E_UNKNOWNNAME, "DISP_E_UNKNOWNNAME"},
    {DISP_E_NONAMEDARGS, "DISP_E_NONAMEDARGS"},
    {DISP_E_BADVARTYPE, "DISP_E_BADVARTYPE"},
    {DISP_E_EXCEPTION, "DISP_E_EXCEPTION"},
    {DISP_E_OVERFLOW, "DISP_E_OVERFLOW"},
    {DISP_E_BADINDEX, "DISP_E_BADINDEX"},
    {DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT"},
    {TYPE_E_ELEMENTNOTFOUND, "TYPE_E_ELEMENTNOTFOUND"},
    {TYPE_E_LIBNOTREGISTERED, "TYPE_E_LIBNOTREGISTERED"},
};
// clang-format on

}  // namespace

// Linear search of the table. Any code not in it gives an empty string, and HresultText uses that
// empty string to decide whether to add a name.
std::string HresultName(HRESULT hr) {
    for (const auto& n : kNames) {
        if (n.code == hr) return std::string(n.name);
    }
    return {};
}

// Always prints the code as 0x and eight upper-case digits, then the name in parentheses when one
// is known. For example, S_OK gives "0x00000000 (S_OK)".
std::string HresultText(HRESULT hr) {
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(hr));
    std::string name = HresultName(hr);
    return name.empty() ? std::string(number) : std::string(number) + " (" + name + ")";
}

// A name is matched exactly, case included, before the text is tried as a number; on failure `out`
// is left untouched.
bool ParseHresult(const std::string& text, HRESULT* out) {
    for (const auto& n : kNames) {
        if (n.name == text) {
            *out = n.code;
            return true;
        }
    }
    // A length from 3 to 10 allows 1 to 8 hex digits after "0x", so the value always fits in 32
    // bits. For example, "0x1" is accepted, while "0x" and "0x123456789" are rejected.
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    // Hexadecimal digits only: strtoul alone would also take blanks and a sign ("0x-1").
    if (text.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos) return false;
    *out = MakeHresult(static_cast<std::uint32_t>(std::strtoul(text.c_str() + 2, nullptr, 16)));
    return true;
}

}  // namespace com
