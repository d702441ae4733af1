#include "platform/com/host.h"

#include "platform/com/module.h"
#include "platform/com/registry.h"
#include "platform/file/file_checks.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <unistd.h>

namespace com {
namespace {

struct LoadedModule {
    std::string path;
    void* handle;
};

std::mutex g_modulesMutex;
std::vector<LoadedModule> g_modules;

HRESULT Fail(HRESULT hr, std::string why) {
    SetLastComError(std::move(why));
    return hr;
}

// "WHAT is not registered in the registry file PATH": the file the lookup read, since a class
// registered into another file (another user's, or one chosen by a setting) is not found.
std::string NotRegistered(const std::string& what) {
    const std::string path = RegistryPath();
    std::string text = what + " is not registered in the registry file " + path;
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) text += ", which does not exist yet";
    return text;
}

std::string DlError() {
    const char* e = ::dlerror();
    return e != nullptr ? e : "unknown error";
}

// Reads the registry for a lookup that may end in loading code.
HRESULT ReadRegistry(RegistryData* data) {
    try {
        *data = LoadRegistry(RegistryPath(), /*forLoadingCode=*/true);
        return S_OK;
    } catch (const RegistryError& e) {
        return Fail(e.code(), e.what());
    }
}

// A module named by the registry is loaded only when no other user could have changed it.
HRESULT CheckModuleFile(const std::string& path, const std::string& clsidText) {
    std::string reason;
    const int trust = platform::CheckTrustedFile(path, reason);
    if (trust == ENOENT) return Fail(CO_E_DLLNOTFOUND, "module " + path + " of class " + clsidText + " not found");
    if (trust != 0) return Fail(CO_E_DLLNOTFOUND, "refusing to load the module of class " + clsidText + ": " + reason);
    return S_OK;
}

}  // namespace

HRESULT CLSIDFromString(std::string_view text, CLSID* clsid) {
    auto guid = GuidFromString(text);
    if (!guid) return Fail(CO_E_CLASSSTRING, "\"" + std::string(text) + "\" is not a class identifier {8-4-4-4-12}");
    *clsid = *guid;
    return S_OK;
}

HRESULT CLSIDFromProgID(std::string_view progId, CLSID* clsid) {
    RegistryData reg;
    if (HRESULT hr = ReadRegistry(&reg); Failed(hr)) return hr;
    std::optional<std::string> text;
    if (!progId.empty() && progId.find('\\') == std::string_view::npos) {
        text = reg.GetValue(std::string(progId) + "\\CLSID");
    }
    if (!text) return Fail(CO_E_CLASSSTRING, NotRegistered("ProgID \"" + std::string(progId) + "\""));
    auto guid = GuidFromString(*text);
    if (!guid) return Fail(CO_E_CLASSSTRING, "ProgID \"" + std::string(progId) + "\" names a bad class identifier");
    *clsid = *guid;
    return S_OK;
}

HRESULT CLSIDFromText(std::string_view text, CLSID* clsid) {
    return !text.empty() && text.front() == '{' ? CLSIDFromString(text, clsid) : CLSIDFromProgID(text, clsid);
}

HRESULT CoGetClassObject(const CLSID& clsid, const IID& iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    RegistryData reg;
    if (HRESULT hr = ReadRegistry(&reg); Failed(hr)) return hr;
    const std::string clsidText = GuidToString(clsid);
    auto path = reg.GetValue("CLSID\\" + clsidText + "\\InprocServer32");
    if (!path || path->empty()) return Fail(REGDB_E_CLASSNOTREG, NotRegistered("class " + clsidText));
    if (path->front() != '/') {
        return Fail(CO_E_DLLNOTFOUND, "class " + clsidText + " names a module without an absolute path: " + *path);
    }
    void* handle = nullptr;
    {
        std::lock_guard lock(g_modulesMutex);
        for (const auto& m : g_modules) {
            if (m.path == *path) handle = m.handle;
        }
        if (handle == nullptr) {
            if (HRESULT hr = CheckModuleFile(*path, clsidText); Failed(hr)) return hr;
            handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr)
                return Fail(CO_E_DLLNOTFOUND, "cannot load module of class " + clsidText + ": " + DlError());
            g_modules.push_back({*path, handle});
        }
    }
    auto* get = reinterpret_cast<DllGetClassObjectFn*>(::dlsym(handle, "DllGetClassObject"));
    if (get == nullptr) return Fail(CO_E_ERRORINDLL, "module " + *path + " has no DllGetClassObject");
    HRESULT hr = get(clsid, iid, object);
    if (Failed(hr)) SetLastComError("module " + *path + " does not hand out class " + clsidText);
    return hr;
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, const IID& iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    ComPtr<IClassFactory> factory;
    HRESULT hr = CoGetClassObject(clsid, IID_IClassFactory, factory.put());
    if (Failed(hr)) return hr;
    hr = factory->CreateInstance(outer, iid, object);
    if (Failed(hr)) SetLastComError("the class factory of " + GuidToString(clsid) + " failed");
    return hr;
}

void CoFreeUnusedLibraries() {
    std::lock_guard lock(g_modulesMutex);
    for (auto it = g_modules.begin(); it != g_modules.end();) {
        auto* canUnload = reinterpret_cast<DllCanUnloadNowFn*>(::dlsym(it->handle, "DllCanUnloadNow"));
        if (canUnload != nullptr && canUnload() == S_OK) {
            ::dlclose(it->handle);
            it = g_modules.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t LoadedModuleCount() {
    std::lock_guard lock(g_modulesMutex);
    return g_modules.size();
}

HRESULT RegisterServer(const std::string& modulePath, bool unregister) {
    char resolved[PATH_MAX];
    if (::realpath(modulePath.c_str(), resolved) == nullptr) {
        const std::string why = std::strerror(errno);
        // The path looked at: a relative name is taken from the current folder.
        std::string lookedAt = modulePath;
        char cwd[PATH_MAX];
        if (!modulePath.starts_with('/') && ::getcwd(cwd, sizeof cwd) != nullptr)
            lookedAt = std::string(cwd) + "/" + modulePath;
        return Fail(CO_E_DLLNOTFOUND, "module " + modulePath + " not found: " + lookedAt + ": " + why);
    }
    void* handle = ::dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Fail(CO_E_DLLNOTFOUND, "cannot load module " + modulePath + ": " + DlError());
    const char* symbol = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto* entry = reinterpret_cast<DllRegisterServerFn*>(::dlsym(handle, symbol));
    HRESULT hr;
    if (entry == nullptr) {
        hr = Fail(CO_E_ERRORINDLL, "module " + modulePath + " has no " + symbol);
    } else {
        SetLastComError({});
        hr = entry();
    }
    ::dlclose(handle);
    return hr;
}

HRESULT LoadTypeLibOfClass(const CLSID& clsid, TypeLibDesc* lib) {
    RegistryData reg;
    if (HRESULT hr = ReadRegistry(&reg); Failed(hr)) return hr;
    const std::string classKey = "CLSID\\" + GuidToString(clsid);
    if (!reg.KeyExists(classKey)) return Fail(REGDB_E_CLASSNOTREG, NotRegistered("class " + GuidToString(clsid)));
    auto libidText = reg.GetValue(classKey + "\\TypeLib");
    auto libid = libidText ? GuidFromString(*libidText) : std::nullopt;
    if (!libid) return Fail(TYPE_E_LIBNOTREGISTERED, "class " + GuidToString(clsid) + " names no type library");
    const std::string libKey = "TypeLib\\" + *libidText;
    std::string version = reg.GetValue(classKey + "\\Version").value_or("");
    if (version.empty() || !reg.KeyExists(libKey + "\\" + version)) {
        auto versions = reg.SubKeys(libKey);
        if (versions.empty()) return Fail(TYPE_E_LIBNOTREGISTERED, NotRegistered("type library " + *libidText));
        version = versions.front();
    }
    std::optional<std::string> path;
    for (const auto& sub : reg.SubKeys(libKey + "\\" + version)) {
        if (!path) path = reg.GetValue(libKey + "\\" + version + "\\" + sub + "\\win32");
    }
    if (!path || path->empty() || path->front() != '/') {
        return Fail(TYPE_E_LIBNOTREGISTERED, "type library " + *libidText + " names no module");
    }
    if (HRESULT hr = CheckModuleFile(*path, GuidToString(clsid)); Failed(hr)) return hr;
    void* handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Fail(CO_E_DLLNOTFOUND, "cannot load module " + *path + ": " + DlError());
    auto* get = reinterpret_cast<ComModuleTypeLibFn*>(::dlsym(handle, kComModuleTypeLibSymbol));
    const TypeLibDesc* desc = get != nullptr ? get() : nullptr;
    HRESULT hr = S_OK;
    if (desc == nullptr || !(desc->libid == *libid)) {
        hr = Fail(TYPE_E_LIBNOTREGISTERED, "module " + *path + " does not carry type library " + *libidText);
    } else {
        *lib = *desc;
    }
    ::dlclose(handle);
    return hr;
}

HRESULT CallMethod(IDispatch* object, DISPID id, std::vector<VARIANT>& args, VARIANT* result, unsigned* argError) {
    if (object == nullptr) return E_POINTER;
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());  // shallow: the caller keeps ownership
    DISPPARAMS params;
    params.rgvarg = reversed.empty() ? nullptr : reversed.data();
    params.cArgs = static_cast<std::uint32_t>(reversed.size());
    unsigned slot = ~0u;  // set by Invoke only for a bad argument
    HRESULT hr = object->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result, nullptr, &slot);
    if (argError != nullptr && slot < reversed.size()) *argError = static_cast<unsigned>(reversed.size() - 1 - slot);
    return hr;
}

HRESULT CallMethod(IDispatch* object, std::u16string_view name, std::vector<VARIANT>& args, VARIANT* result,
                   unsigned* argError) {
    if (object == nullptr) return E_POINTER;
    std::u16string text(name);
    const char16_t* names[] = {text.c_str()};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (Failed(hr)) return hr;
    return CallMethod(object, id, args, result, argError);
}

}  // namespace com
