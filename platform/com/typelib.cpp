/*
 * Lookups and text forms over a type library description: searches by DISPID, interface name and
 * CLSID walk the vectors in order and return the first match or null, VersionText joins major and
 * minor such as "1.0", and FormatFunc prints one method per line.
 */
#include "platform/com/typelib.h"

namespace com {

const FuncDesc* InterfaceDesc::Find(DISPID id) const {
    for (const auto& f : funcs) {
        if (f.id == id) return &f;
    }
    return nullptr;
}

const InterfaceDesc* TypeLibDesc::FindInterface(const std::string& wanted) const {
    for (const auto& i : interfaces) {
        if (i.name == wanted) return &i;
    }
    return nullptr;
}

const CoClassDesc* TypeLibDesc::FindCoClass(const CLSID& clsid) const {
    for (const auto& c : coclasses) {
        if (c.clsid == clsid) return &c;
    }
    return nullptr;
}

std::string TypeLibDesc::VersionText() const { return std::to_string(major) + "." + std::to_string(minor); }

std::string VarTypeName(VARTYPE vt) {
    switch (vt) {
    case VT_I4: return "I4";
    case VT_UI4: return "UI4";
    case VT_BSTR: return "BSTR";
    case VT_LPWSTR: return "LPWSTR";
    case VT_VOID: return "void";
    case VT_HRESULT: return "HRESULT";
    case VT_EMPTY: return "EMPTY";
    // A type without a name prints as its number, so type 77 gives "VT_77".
    default: return "VT_" + std::to_string(vt);
    }
}

// For the test module's add, with id 1, UI4 parameters a and b and a UI4 result, this gives "1
// add(UI4 a, UI4 b) -> UI4".
std::string FormatFunc(const FuncDesc& func) {
    std::string line = std::to_string(func.id) + " " + func.name + "(";
    for (std::size_t i = 0; i < func.params.size(); ++i) {
        if (i > 0) line += ", ";
        line += VarTypeName(func.params[i].vt) + " " + func.params[i].name;
    }
    return line + ") -> " + VarTypeName(func.result);
}

}  // namespace com
