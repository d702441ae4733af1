// Type library description: what a module tells hosts about its classes and dispatch interfaces
// (names, DISPIDs, parameter names and types, result types). A module exports its description
// through ComModuleTypeLib() and registers it under TypeLib\{LIBID}; a host reads it back with
// LoadTypeLibOfClass (host.h).
#pragma once

#include "platform/com/guid.h"
#include "platform/com/interfaces.h"
#include "platform/com/variant.h"

#include <cstdint>
#include <string>
#include <vector>

namespace com {

struct ParamDesc {
    std::string name;
    VARTYPE vt = VT_EMPTY;  // VT_I4, VT_UI4, VT_BSTR, or VT_LPWSTR (passed as a BSTR through IDispatch)
};

struct FuncDesc {
    DISPID id = 0;
    std::string name;
    VARTYPE result = VT_VOID;
    std::vector<ParamDesc> params;
};

struct InterfaceDesc {
    std::string name;
    IID iid;
    std::vector<FuncDesc> funcs;  // dispatch methods

    const FuncDesc* Find(DISPID id) const;
};

struct CoClassDesc {
    std::string name;
    CLSID clsid;
    std::string defaultInterface;  // name of an interface of the library
    std::string defaultSource;     // name of the event interface, or ""
    bool control = false;
};

// Library flag of a type library that describes controls.
constexpr std::uint16_t LIBFLAG_FCONTROL = 0x2;

struct TypeLibDesc {
    std::string name;
    GUID libid;
    std::uint16_t major = 1;
    std::uint16_t minor = 0;
    LCID lcid = 0;
    std::uint16_t flags = 0;
    std::vector<InterfaceDesc> interfaces;
    std::vector<CoClassDesc> coclasses;

    const InterfaceDesc* FindInterface(const std::string& name) const;
    const CoClassDesc* FindCoClass(const CLSID& clsid) const;
    // "1.0"
    std::string VersionText() const;
};

// "I4", "UI4", "BSTR", "LPWSTR", "void".
std::string VarTypeName(VARTYPE vt);
// One line for a method: "13 norix_get_balance(UI4 CardType, BSTR AID) -> I4".
std::string FormatFunc(const FuncDesc& func);

// The symbol a module exports for its description.
using ComModuleTypeLibFn = const TypeLibDesc*();
constexpr const char* kComModuleTypeLibSymbol = "ComModuleTypeLib";

}  // namespace com
