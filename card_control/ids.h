// The control module's fixed identifiers, names and version.
#pragma once

#include "platform/com/guid.h"

#include <cstdint>

namespace norixctl {

// Class of the control CnorixctlCtrl.
inline constexpr com::CLSID kControlClsid = {
    0x4231C21E, 0x0469, 0x40C9, {0xAE, 0x7D, 0x2E, 0x91, 0x30, 0x0D, 0x82, 0xA1}};
// Class of its property page CnorixctlPropPage.
inline constexpr com::CLSID kPropPageClsid = {
    0x168C1D34, 0xD2CA, 0x4563, {0x86, 0xB3, 0x9B, 0x24, 0x98, 0xE7, 0xAC, 0x5C}};
// The type library norixctlLib.
inline constexpr com::GUID kLibid = {0x6C5ED66B, 0xFEE8, 0x468E, {0xA9, 0xE0, 0x18, 0xDA, 0x35, 0x9C, 0x72, 0xE4}};
// The dispatch interface _Dnorixctl and the event interface _DnorixctlEvents.
inline constexpr com::IID kDispatchIid = {0x85F0EFC1, 0x0A61, 0x4A38, {0xB2, 0x38, 0x8D, 0xE7, 0x6D, 0x35, 0x4F, 0xC4}};
inline constexpr com::IID kEventsIid = {0xDED3E329, 0x1645, 0x404F, {0x8F, 0x09, 0x90, 0x64, 0x38, 0x82, 0xF9, 0xAA}};

inline constexpr const char* kControlProgId = "NORIXCTL.norixctlCtrl.1";
inline constexpr const char* kPropPageProgId = "NORIXCTL.norixctlPropPage.1";
inline constexpr const char* kControlTypeName = "norixctl Control";         // string 1
inline constexpr const char* kPropPageTypeName = "norixctl Property Page";  // string 2

// OLEMISC_SETCLIENTSITEFIRST | OLEMISC_INSIDEOUT | OLEMISC_ACTIVATEWHENVISIBLE |
// OLEMISC_CANTLINKINSIDE | OLEMISC_RECOMPOSEONRESIZE
inline constexpr std::uint32_t kMiscStatus = 0x20191;

// The module's version record, which GetModuleVersionText reads: the fixed file information of
// the version resource (product version as two 32-bit halves) and its texts.
struct ModuleVersionInfo {
    std::uint32_t productVersionMS = 0;  // major << 16 | minor
    std::uint32_t productVersionLS = 0;  // build << 16 | revision
    std::uint32_t fileVersionMS = 0;
    std::uint32_t fileVersionLS = 0;
    const char* internalName = nullptr;
    const char* originalFilename = nullptr;
    const char* productName = nullptr;
    const char* fileDescription = nullptr;
};
// The symbol under which a module exports its version record.
inline constexpr const char* kVersionInfoSymbol = "NorixModuleVersionInfo";

}  // namespace norixctl
