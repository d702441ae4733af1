// Choosing the provider: an installed one, else the one the setting NORIX_PCSC_PROVIDER names.
#include "platform/pcsc/pcsc.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace platform {

namespace {

std::mutex g_mutex;
std::shared_ptr<PcscApi> g_installed;
std::shared_ptr<PcscApi> g_fromSetting;

// Stands in when the setting cannot be honoured: there is no PC/SC service.
class NoServiceApi : public PcscApi {
public:
    LONG EstablishContext(DWORD, SCARDCONTEXT* context) override {
        *context = 0;
        return SCARD_E_NO_SERVICE;
    }
    LONG ReleaseContext(SCARDCONTEXT) override { return SCARD_E_INVALID_HANDLE; }
    LONG ListReaders(SCARDCONTEXT, std::vector<std::string>* readers) override {
        readers->clear();
        return SCARD_E_INVALID_HANDLE;
    }
    LONG Connect(SCARDCONTEXT, const std::string&, DWORD, DWORD, SCARDHANDLE* card, DWORD*) override {
        *card = 0;
        return SCARD_E_INVALID_HANDLE;
    }
    LONG Disconnect(SCARDHANDLE, DWORD) override { return SCARD_E_INVALID_HANDLE; }
    LONG Transmit(SCARDHANDLE, DWORD, const BYTE*, DWORD, BYTE*, DWORD*) override { return SCARD_E_INVALID_HANDLE; }
};

constexpr const char* kSimulatorLibrary = "libnorix_sim_bench.so";
constexpr const char* kSimulatorEntry = "norix_sim_pcsc_api";

// The simulator library lies beside this library in the build and install folders.
std::string SimulatorLibraryPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&SimulatorLibraryPath), &info) != 0 && info.dli_fname) {
        std::string self = info.dli_fname;
        auto slash = self.rfind('/');
        if (slash != std::string::npos) return self.substr(0, slash + 1) + kSimulatorLibrary;
    }
    return kSimulatorLibrary;
}

std::shared_ptr<PcscApi> LoadSimulator() {
    void* library = dlopen(SimulatorLibraryPath().c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!library) library = dlopen(kSimulatorLibrary, RTLD_NOW | RTLD_GLOBAL);
    if (!library) {
        std::fprintf(stderr, "NORIX_PCSC_PROVIDER=sim: cannot load %s: %s\n", kSimulatorLibrary, dlerror());
        return nullptr;
    }
    // The library stays loaded for the rest of the process; its reader set lives there.
    using Entry = PcscApi* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(library, kSimulatorEntry));
    if (!entry) {
        std::fprintf(stderr, "NORIX_PCSC_PROVIDER=sim: %s has no %s\n", kSimulatorLibrary, kSimulatorEntry);
        return nullptr;
    }
    // The simulator owns its provider object for the life of the process; null when it cannot
    // serve (it has said why).
    PcscApi* api = entry();
    if (api == nullptr) return nullptr;
    return std::shared_ptr<PcscApi>(api, [](PcscApi*) {});
}

}  // namespace

std::string PcscProviderSetting() {
    const char* value = std::getenv("NORIX_PCSC_PROVIDER");
    return value != nullptr && *value != '\0' ? value : "pcsclite";
}

std::shared_ptr<PcscApi> PcscApiFromSetting() {
    const char* value = std::getenv("NORIX_PCSC_PROVIDER");
    std::string setting = value ? value : "";
    std::shared_ptr<PcscApi> api;
    if (setting.empty() || setting == "pcsclite") {
        api = MakePcscLiteApi();
    } else if (setting == "sim") {
        api = LoadSimulator();
    } else {
        std::fprintf(stderr,
                     "NORIX_PCSC_PROVIDER=%s is not known (use \"pcsclite\" or \"sim\"); "
                     "no card reader can be used\n",
                     setting.c_str());
    }
    return api ? api : MakeNoServiceApi();
}

std::shared_ptr<PcscApi> MakeNoServiceApi() { return std::make_shared<NoServiceApi>(); }

std::shared_ptr<PcscApi> CurrentPcscApi() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_installed) return g_installed;
    if (!g_fromSetting) g_fromSetting = PcscApiFromSetting();
    return g_fromSetting;
}

void SetPcscApi(std::shared_ptr<PcscApi> api) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_installed = std::move(api);
}

}  // namespace platform
