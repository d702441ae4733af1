// GUID: the 128-bit identifier of classes, interfaces and type libraries, and its text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace com {

struct GUID {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};

    friend bool operator==(const GUID&, const GUID&) = default;
};

using IID = GUID;
using CLSID = GUID;

// Upper-case text form with braces.
std::string GuidToString(const GUID& guid);
// Reads the text form with braces, in either case; nothing for anything else.
std::optional<GUID> GuidFromString(std::string_view text);

}  // namespace com
