/*
 * Runs the module side of COM: class factories, the module's unload decision, self-registration
 * and the registry entries it writes. Each ClassFactory adds itself to its ModuleState when built.
 * GetClassObject finds a factory by CLSID, and CanUnloadNow asks every factory, along with the
 * module's object and lock counts. Registration runs a type-library step and then a class step
 * inside one registry transaction. The Register* and Unregister* helpers write the keys that the
 * host reads back to find modules and type libraries. Failure reasons go to a per-thread
 * last-error string.
 */
#include "platform/com/module.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <functional>

namespace com {
namespace {

// Thread-local, so a reason set on one thread is seen only by LastComError on that same thread.
thread_local std::string t_lastError;

std::string ClassKey(const CLSID& clsid) { return "CLSID\\" + GuidToString(clsid); }

// Lower-case hex with no padding, as used for the locale subkey; 0x409 gives "409" and 0 gives
// "0".
std::string LcidKey(LCID lcid) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", lcid);
    return text;
}

}  // namespace

std::string LastComError() { return t_lastError; }
void SetLastComError(std::string text) { t_lastError = std::move(text); }

// Adding itself to the module lets GetClassObject find this factory by CLSID and lets CanUnloadNow
// ask whether the host still holds it.
ClassFactory::ClassFactory(ModuleState& module, const CLSID& clsid, Creator creator)
    : module_(module), clsid_(clsid), creator_(creator) {
    module_.AddFactory(this);
}

// IUnknown and IClassFactory get the same pointer plus a new reference; any other IID gives null
// and E_NOINTERFACE.
HRESULT ClassFactory::QueryInterface(const IID& iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG ClassFactory::AddRef() { return ++refs_; }

// The module's own reference is never given back: the factory is a static object of the module.
ULONG ClassFactory::Release() { return refs_ > 1 ? --refs_ : 1; }

// The creator's object is asked for `iid`, and then the creator's own reference is released. If
// the interface is missing, that release is the last one, so the object goes away and the
// QueryInterface failure is returned.
HRESULT ClassFactory::CreateInstance(IUnknown* outer, const IID& iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    IUnknown* created = creator_(module_);
    if (created == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = created->QueryInterface(iid, object);
    created->Release();  // the caller's reference, if any, keeps it alive
    return hr;
}

// An unlock when no locks are held is ignored, so the lock count never drops below zero.
HRESULT ClassFactory::LockServer(bool lock) {
    if (lock) {
        module_.Lock();
    } else if (module_.Locks() > 0) {
        module_.Unlock();
    }
    return S_OK;
}

// Each check can only give S_FALSE; S_OK comes only when none of them finds the module in use.
HRESULT ModuleState::CanUnloadNow() const {
    if (objects_.load() != 0 || locks_.load() != 0) return S_FALSE;
    if (inUse_ != nullptr && inUse_()) return S_FALSE;
    for (const ClassFactory* f : factories_) {
        if (f->HeldByHost()) return S_FALSE;
    }
    return S_OK;
}

// The first factory with a matching CLSID answers for the IID; an unknown CLSID leaves `object`
// null.
HRESULT ModuleState::GetClassObject(const CLSID& clsid, const IID& iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    for (ClassFactory* f : factories_) {
        if (f->clsid() == clsid) return f->QueryInterface(iid, object);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

namespace {

// One registration run in one registry transaction: the type library step, then the classes.
// A step that throws leaves the registry as it was and gives its self-registration code; so does
// a registry that cannot be read or written (the type library being the first part not stored).
HRESULT RunRegistration(const std::function<void(RegistryData&)>& typeLibStep,
                        const std::function<void(RegistryData&)>& classStep, const char* what) {
    try {
        RegistryTransaction tx;
        try {
            typeLibStep(tx.data());
        } catch (const std::exception& e) {
            SetLastComError(std::string("type library ") + what + " failed: " + e.what());
            return SELFREG_E_TYPELIB;
        }
        try {
            classStep(tx.data());
        } catch (const std::exception& e) {
            SetLastComError(std::string("class ") + what + " failed: " + e.what());
            return SELFREG_E_CLASS;
        }
        tx.Commit();
    } catch (const std::exception& e) {
        SetLastComError(e.what());
        return SELFREG_E_TYPELIB;
    }
    // Success clears the reason, so a caller does not read a message left from an earlier failure.
    SetLastComError({});
    return S_OK;
}

}  // namespace

// The path is found from an address inside the module; if it cannot be found, the registry is
// never opened.
HRESULT ModuleState::RegisterServer(const void* addressInModule, const ClassRegistration& classes) {
    const std::string path = ModulePathOf(addressInModule);
    if (path.empty()) {
        SetLastComError("cannot find the path of the module file");
        return SELFREG_E_TYPELIB;
    }
    return RunRegistration(
        [&](RegistryData& data) {
            // A module without a type library writes only its classes.
            if (typeLib_ != nullptr) RegisterTypeLib(data, *typeLib_, path);
        },
        [&](RegistryData& data) { classes(data, path); }, "registration");
}

// The class step gets an empty module path here, because unregistration writes no path.
HRESULT ModuleState::UnregisterServer(const ClassRegistration& classes) {
    return RunRegistration(
        [&](RegistryData& data) {
            if (typeLib_ != nullptr) UnregisterTypeLib(data, *typeLib_);
        },
        [&](RegistryData& data) { classes(data, {}); }, "unregistration");
}

// dladdr gives the name the loader knows the module by, and realpath resolves it to the file's
// real path. Failure of either step gives an empty string.
std::string ModulePathOf(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved) == nullptr) return {};
    return resolved;
}

// The class key ends up with a type name, an InprocServer32 path, a ProgID, and its TypeLib and
// Version values. CoGetClassObject and LoadTypeLibOfClass in the host read these back.
void RegisterControlClass(RegistryData& registry, const ControlClassInfo& info, const std::string& modulePath) {
    const std::string key = ClassKey(info.clsid);
    const std::string clsidText = GuidToString(info.clsid);
    // A second registration replaces the first one whole.
    registry.DeleteTree(key);
    registry.SetValue(key, "", info.typeName);
    registry.SetValue(key + "\\InprocServer32", "", modulePath);
    registry.SetValue(key + "\\InprocServer32", "ThreadingModel", info.threadingModel);
    registry.SetValue(key + "\\ProgID", "", info.progId);
    registry.CreateKey(key + "\\Control");
    registry.SetValue(key + "\\ToolboxBitmap32", "", modulePath + ", " + std::to_string(info.bitmapId));
    registry.SetValue(key + "\\MiscStatus", "", "0");
    // The status number goes under subkey "1", the content aspect; the MiscStatus default itself
    // is "0".
    registry.SetValue(key + "\\MiscStatus\\1", "", std::to_string(info.miscStatus));
    registry.SetValue(key + "\\TypeLib", "", GuidToString(info.libid));
    registry.SetValue(key + "\\Version", "", info.version);
    // The ProgID key is replaced whole as well, and its CLSID value is the one CLSIDFromProgID
    // parses.
    registry.DeleteTree(info.progId);
    registry.SetValue(info.progId, "", info.typeName);
    registry.SetValue(info.progId + "\\CLSID", "", clsidText);
}

void RegisterPlainClass(RegistryData& registry, const CLSID& clsid, const std::string& typeName,
                        const std::string& modulePath, const std::string& threadingModel) {
    const std::string key = ClassKey(clsid);
    registry.DeleteTree(key);
    registry.SetValue(key, "", typeName);
    registry.SetValue(key + "\\InprocServer32", "", modulePath);
    registry.SetValue(key + "\\InprocServer32", "ThreadingModel", threadingModel);
}

// An empty ProgID removes only the class key.
void UnregisterClass(RegistryData& registry, const CLSID& clsid, const std::string& progId) {
    registry.DeleteTree(ClassKey(clsid));
    if (!progId.empty()) registry.DeleteTree(progId);
}

// The module path is written under TypeLib\{LIBID}\<version>\<lcid>\win32, which is the path
// LoadTypeLibOfClass follows.
void RegisterTypeLib(RegistryData& registry, const TypeLibDesc& lib, const std::string& modulePath) {
    const std::string libKey = "TypeLib\\" + GuidToString(lib.libid);
    const std::string key = libKey + "\\" + lib.VersionText();
    registry.DeleteTree(key);
    registry.SetValue(key, "", lib.name);
    registry.SetValue(key + "\\FLAGS", "", std::to_string(lib.flags));
    registry.SetValue(key + "\\" + LcidKey(lib.lcid) + "\\win32", "", modulePath);
    // The folder part of the module path, so "/a/b.so" gives "/a".
    registry.SetValue(key + "\\HELPDIR", "", modulePath.substr(0, modulePath.rfind('/')));
    // Each interface key is replaced and points back to this library and version.
    for (const auto& iface : lib.interfaces) {
        const std::string ikey = "Interface\\" + GuidToString(iface.iid);
        registry.DeleteTree(ikey);
        registry.SetValue(ikey, "", iface.name);
        // The standard proxy of dispatch interfaces.
        registry.SetValue(ikey + "\\ProxyStubClsid32", "", "{00020420-0000-0000-C000-000000000046}");
        registry.SetValue(ikey + "\\TypeLib", "", GuidToString(lib.libid));
        registry.SetValue(ikey + "\\TypeLib", "Version", lib.VersionText());
    }
}

void UnregisterTypeLib(RegistryData& registry, const TypeLibDesc& lib) {
    const std::string libKey = "TypeLib\\" + GuidToString(lib.libid);
    registry.DeleteTree(libKey + "\\" + lib.VersionText());
    // Other versions of the library keep the library key, because it is removed only once it is
    // empty.
    registry.DeleteKeyIfEmpty(libKey);
    for (const auto& iface : lib.interfaces) registry.DeleteTree("Interface\\" + GuidToString(iface.iid));
}

}  // namespace com
