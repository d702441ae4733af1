// The host side: finding a class in the registry by ProgID or CLSID, loading its module with dlopen,
// creating objects through the module's class factory, unloading modules that allow it, calling
// a module's self-registration, reading a class's type library, and calling dispatch methods.
// Failures return an HRESULT; LastComError() (module.h) then holds a readable reason.
#pragma once

#include "platform/com/interfaces.h"
#include "platform/com/typelib.h"

#include <string>
#include <string_view>
#include <vector>

namespace com {

// "{CLSID}" in text form, else CO_E_CLASSSTRING.
HRESULT CLSIDFromString(std::string_view text, CLSID* clsid);
// HKEY_CLASSES_ROOT\<ProgID>\CLSID; CO_E_CLASSSTRING when the ProgID is not registered.
HRESULT CLSIDFromProgID(std::string_view progId, CLSID* clsid);
// A text starting with '{' is a CLSID, anything else a ProgID.
HRESULT CLSIDFromText(std::string_view text, CLSID* clsid);

// Registry -> InprocServer32 path -> dlopen -> DllGetClassObject. REGDB_E_CLASSNOTREG for a class
// without InprocServer32, CO_E_DLLNOTFOUND when the module does not load, CO_E_ERRORINDLL when it
// lacks the export. Modules stay loaded until CoFreeUnusedLibraries finds them unused.
HRESULT CoGetClassObject(const CLSID& clsid, const IID& iid, void** object);
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, const IID& iid, void** object);
// Unloads every loaded module whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();
// Number of modules loaded through CoGetClassObject and not unloaded yet.
std::size_t LoadedModuleCount();

// Calls DllRegisterServer (or DllUnregisterServer) of the module file, as regsvr32 does.
HRESULT RegisterServer(const std::string& modulePath, bool unregister);

// The type library of a registered class (CLSID\{..}\TypeLib and Version, then
// TypeLib\{LIBID}\<version>\<lcid>\win32), copied out of its module.
HRESULT LoadTypeLibOfClass(const CLSID& clsid, TypeLibDesc* lib);

// Calls a dispatch method with `args` in declared order (this reverses them for DISPPARAMS);
// the arguments stay the caller's. `argError`, when given, receives the index of a bad argument
// in declared order, and is left alone otherwise.
HRESULT CallMethod(IDispatch* object, DISPID id, std::vector<VARIANT>& args, VARIANT* result,
                   unsigned* argError = nullptr);
// The same by name: GetIDsOfNames first (DISP_E_UNKNOWNNAME for an unknown name).
HRESULT CallMethod(IDispatch* object, std::u16string_view name, std::vector<VARIANT>& args, VARIANT* result,
                   unsigned* argError = nullptr);

}  // namespace com
