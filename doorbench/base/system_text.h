// The window holds UTF-16 text; files and 8-bit routines take the system's 8-bit text (the ANSI
// code page setting, GBK by default). These two convert at that boundary.
#pragma once

#include "platform/text/text.h"

#include <QString>

#include <string>
#include <string_view>

namespace doorbench {

inline std::string ToSystemText(const QString& text) {
    return platform::Utf16ToAnsi(
        std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())));
}

inline QString FromSystemText(std::string_view text) { return QString::fromStdU16String(platform::AnsiToUtf16(text)); }

}  // namespace doorbench
