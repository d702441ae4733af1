#include "platform/com/host.h"

#include "platform/com/module.h"
#include "platform/com/registry.h"
#include "platform/file/file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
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

// A module file opened and checked for loading. The loader is given the descriptor's name
// /proc/self/fd/N, so that what it maps is the file that was checked; it knows the module by that
// name from then on (dladdr tells it to the module, which finds its own path through it), so the
// descriptor stays open as long as the module is loaded. One per file.
struct ModuleFile {
    dev_t dev;
    ino_t ino;
    int fd;
    std::string LoaderName() const { return "/proc/self/fd/" + std::to_string(fd); }
};

std::mutex g_modulesMutex;
std::vector<LoadedModule> g_modules;
std::vector<ModuleFile> g_moduleFiles;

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

// The loader's last error, naming the module by `path` rather than by the name it was given.
std::string DlError(const std::string& loaderName = {}, const std::string& path = {}) {
    const char* e = ::dlerror();
    std::string text = e != nullptr ? e : "unknown error";
    for (std::size_t at; !loaderName.empty() && (at = text.find(loaderName)) != std::string::npos;)
        text.replace(at, loaderName.size(), path);
    return text;
}

// Loads the module file at `path` (absolute) named by the registry for class `clsidText`, when
// no other user could have changed it: it is opened and checked once, and the loader maps what
// was opened. Null with LastComError set when it is missing, not trusted or does not load.
// Called with g_modulesMutex held.
void* LoadTrustedModule(const std::string& path, const std::string& clsidText) {
    int fd = -1;
    std::string reason;
    const int opened = platform::OpenTrustedFile(path, O_RDONLY, fd, reason);
    if (opened != 0) {
        Fail(CO_E_DLLNOTFOUND,
             opened == ENOENT ? "module " + path + " of class " + clsidText + " not found"
             : opened == platform::kUntrusted
                 ? "refusing to load the module of class " + clsidText + ": " + reason
                 : "cannot load module " + path + " of class " + clsidText + ": " + platform::FileErrorText(opened));
        return nullptr;
    }
    struct stat st {};
    platform::FstatWithoutTimes(fd, st);
    auto file = std::find_if(g_moduleFiles.begin(), g_moduleFiles.end(),
                             [&](const ModuleFile& f) { return f.dev == st.st_dev && f.ino == st.st_ino; });
    if (file != g_moduleFiles.end()) {
        ::close(fd);  // the same file, open already under the name the loader knows it by
    } else {
        file = g_moduleFiles.insert(g_moduleFiles.end(), ModuleFile{st.st_dev, st.st_ino, fd});
    }
    const std::string name = file->LoaderName();
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        Fail(CO_E_DLLNOTFOUND, "cannot load module of class " + clsidText + ": " + DlError(name, path));
        ::close(file->fd);
        g_moduleFiles.erase(file);
    }
    return handle;
}

// Closes a handle of LoadTrustedModule; the file of a module that has left is closed.
// Called with g_modulesMutex held.
void UnloadModule(void* handle) {
    ::dlclose(handle);
    std::erase_if(g_moduleFiles, [](const ModuleFile& file) {
        if (void* still = ::dlopen(file.LoaderName().c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            ::dlclose(still);
            return false;
        }
        ::close(file.fd);
        return true;
    });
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
            handle = LoadTrustedModule(*path, clsidText);
            if (handle == nullptr) return CO_E_DLLNOTFOUND;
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
            UnloadModule(it->handle);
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
    std::lock_guard lock(g_modulesMutex);
    void* handle = LoadTrustedModule(*path, GuidToString(clsid));
    if (handle == nullptr) return CO_E_DLLNOTFOUND;
    auto* get = reinterpret_cast<ComModuleTypeLibFn*>(::dlsym(handle, kComModuleTypeLibSymbol));
    const TypeLibDesc* desc = get != nullptr ? get() : nullptr;
    HRESULT hr = S_OK;
    if (desc == nullptr || !(desc->libid == *libid)) {
        hr = Fail(TYPE_E_LIBNOTREGISTERED, "module " + *path + " does not carry type library " + *libidText);
    } else {
        *lib = *desc;
    }
    UnloadModule(handle);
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
