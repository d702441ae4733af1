// The module side of an in-process server: the object and lock counts behind DllCanUnloadNow, the
// class factories that DllGetClassObject hands out, self-registration, and the macro that defines
// the four exports (DllGetClassObject, DllCanUnloadNow, DllRegisterServer, DllUnregisterServer)
// plus ComModuleTypeLib. Each module has one ModuleState of its own: a static object of the module,
// defined before the static ClassFactory objects that add themselves to it (static objects of one
// source file are built in the order of their definitions).
#pragma once

#include "platform/com/interfaces.h"
#include "platform/com/registry.h"
#include "platform/com/typelib.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace com {

class ModuleState;

// A class factory of the module (no aggregation). It lives as long as the module; the module holds
// its first reference, so any reference a host still holds keeps the module loaded.
class ClassFactory final : public IClassFactory {
public:
    // Creates one object holding one reference, or null when out of memory.
    using Creator = IUnknown* (*)(ModuleState& module);

    ClassFactory(ModuleState& module, const CLSID& clsid, Creator creator);

    const CLSID& clsid() const { return clsid_; }
    bool HeldByHost() const { return refs_.load() > 1; }

    HRESULT QueryInterface(const IID& iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override;
    HRESULT LockServer(bool lock) override;

private:
    ModuleState& module_;
    CLSID clsid_;
    Creator creator_;
    std::atomic<ULONG> refs_{1};
};

class ModuleState {
public:
    // The type library of the module, or null when it has none.
    explicit ModuleState(const TypeLibDesc* typeLib) : typeLib_(typeLib) {}

    void AddFactory(ClassFactory* factory) { factories_.push_back(factory); }
    const TypeLibDesc* typeLib() const { return typeLib_; }

    void ObjectCreated() { ++objects_; }
    void ObjectDestroyed() { --objects_; }
    void Lock() { ++locks_; }
    void Unlock() { --locks_; }
    long Objects() const { return objects_.load(); }
    long Locks() const { return locks_.load(); }

    // S_OK when no object lives, no lock is held, no factory is held by a host and the module's
    // own check (when it set one) finds nothing of it still running; else S_FALSE.
    HRESULT CanUnloadNow() const;
    // A module whose code may run without any object (a worker thread) says so through this check.
    void SetInUseCheck(bool (*inUse)()) { inUse_ = inUse; }
    // The factory for the class, or CLASS_E_CLASSNOTAVAILABLE.
    HRESULT GetClassObject(const CLSID& clsid, const IID& iid, void** object);

    // Registration, all or nothing in one registry transaction: first the type library (its
    // TypeLib and Interface keys), then `classes` (which writes the class keys). A failure in the
    // type-library part, or a registry that cannot be read or written, gives SELFREG_E_TYPELIB;
    // a failure in `classes` gives SELFREG_E_CLASS. The reason is kept for LastComError().
    // Unregistration removes the same keys; removing a key that is not there is no failure.
    using ClassRegistration = std::function<void(RegistryData& registry, const std::string& modulePath)>;
    HRESULT RegisterServer(const void* addressInModule, const ClassRegistration& classes);
    HRESULT UnregisterServer(const ClassRegistration& classes);

private:
    const TypeLibDesc* typeLib_;
    std::vector<ClassFactory*> factories_;
    std::atomic<long> objects_{0};
    std::atomic<long> locks_{0};
    bool (*inUse_)() = nullptr;
};

// The absolute, resolved path of the module file that holds `address`; empty when unknown.
std::string ModulePathOf(const void* address);

// The reason of the last failure of this layer on the calling thread ("" when none was kept). An
// object may leave one too, saying why a method it answered failed (as an error object does on
// Windows): a host clears it before the call and reads it after.
std::string LastComError();
void SetLastComError(std::string text);

// Registry keys of an ActiveX control class and of its ProgID.
struct ControlClassInfo {
    CLSID clsid;
    std::string progId;
    std::string typeName;
    int bitmapId = 1;
    std::string threadingModel = "Apartment";
    std::uint32_t miscStatus = 0;
    GUID libid;
    std::string version = "1.0";
};
void RegisterControlClass(RegistryData& registry, const ControlClassInfo& info, const std::string& modulePath);
// A plain class such as a property page: class key with its type name and InprocServer32.
void RegisterPlainClass(RegistryData& registry, const CLSID& clsid, const std::string& typeName,
                        const std::string& modulePath, const std::string& threadingModel = "Apartment");
// Removes the class key tree and, when `progId` is not empty, the ProgID key tree.
void UnregisterClass(RegistryData& registry, const CLSID& clsid, const std::string& progId);
// TypeLib\{LIBID}\<version> (name, FLAGS, <lcid>\win32 = module path, HELPDIR) and one
// Interface\{IID} key per interface.
void RegisterTypeLib(RegistryData& registry, const TypeLibDesc& lib, const std::string& modulePath);
void UnregisterTypeLib(RegistryData& registry, const TypeLibDesc& lib);

// Exported function types, for hosts.
using DllGetClassObjectFn = HRESULT(const CLSID&, const IID&, void**);
using DllCanUnloadNowFn = HRESULT();
using DllRegisterServerFn = HRESULT();

}  // namespace com

// Defines the exports of a module from its ModuleState and the two functions
// (com::ModuleState::ClassRegistration) that write and remove its class keys.
#define NORIX_COM_MODULE_EXPORTS(state, registerClasses, unregisterClasses)                                  \
    extern "C" __attribute__((visibility("default"))) com::HRESULT DllGetClassObject(                        \
        const com::CLSID& clsid, const com::IID& iid, void** object) {                                       \
        return (state).GetClassObject(clsid, iid, object);                                                   \
    }                                                                                                        \
    extern "C" __attribute__((visibility("default"))) com::HRESULT DllCanUnloadNow() {                       \
        return (state).CanUnloadNow();                                                                       \
    }                                                                                                        \
    extern "C" __attribute__((visibility("default"))) com::HRESULT DllRegisterServer() {                     \
        return (state).RegisterServer(reinterpret_cast<const void*>(&DllRegisterServer), (registerClasses)); \
    }                                                                                                        \
    extern "C" __attribute__((visibility("default"))) com::HRESULT DllUnregisterServer() {                   \
        return (state).UnregisterServer((unregisterClasses));                                                \
    }                                                                                                        \
    extern "C" __attribute__((visibility("default"))) const com::TypeLibDesc* ComModuleTypeLib() {           \
        return (state).typeLib();                                                                            \
    }
