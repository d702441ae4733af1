// comhost's script runner: any text run as a whole script against the COM layer's test control
// (registered in a registry file of a private temporary folder), with the scripted message driver.
// Bench actions are answered in the process: nothing is started, nothing outside the folder is
// written. A run ends with 0, 1 or 2; only a passed script says so; a script that stops names
// itself and a line it has; and no object or module is left behind.
#include "fuzz/fuzz_support.h"
#include "platform/com/host.h"
#include "platform/com/registry.h"
#include "tools/comhost/commands.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <sstream>

namespace {

constexpr char kName[] = "fuzz.script";

struct Setup {
    std::filesystem::path dir;
    std::FILE* quiet = nullptr;
    Setup() {
        char folder[] = "/tmp/norix-fuzz-comhost-XXXXXX";
        if (::mkdtemp(folder) == nullptr) std::abort();
        dir = folder;
        ::setenv("NORIX_ANSI_CODEPAGE", "936", 1);
        // Loaded once for the whole run: its objects come and go, the module stays mapped (its
        // coverage counters with it).
        if (::dlopen(COM_TEST_MODULE, RTLD_NOW | RTLD_NODELETE) == nullptr) std::abort();
        com::SetRegistryPath((dir / "registry.reg").string());
        if (com::RegisterServer(COM_TEST_MODULE, false) != com::S_OK) std::abort();
        quiet = std::fopen("/dev/null", "w");
        if (quiet == nullptr) std::abort();
    }
    ~Setup() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// Bench actions: done at once, except on the reader "gone", which is not there.
std::string BenchAction(const std::vector<std::string>& action) {
    return action.size() > 1 && action[1] == "gone" ? "no reader gone" : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    if (size == 0) return 0;
    // The first byte: whether the scripted message driver is in force (as with --messages script).
    const bool scripted = data[0] & 1;
    const std::string text(fuzz::Text(data + 1, size - 1));
    auto driver = std::make_shared<comhost::ReportingMessageDriver>(setup.quiet);
    platform::ScopedMessageDriver scope(driver);

    char* outText = nullptr;
    char* errText = nullptr;
    std::size_t outSize = 0, errSize = 0;
    std::FILE* out = ::open_memstream(&outText, &outSize);
    std::FILE* err = ::open_memstream(&errText, &errSize);
    std::istringstream in(text);
    const int status = comhost::RunScript(in, kName, scripted ? driver : nullptr, {out, err, &BenchAction});
    std::fclose(out);
    std::fclose(err);
    const std::string printed(outText, outSize), reported(errText, errSize);
    std::free(outText);
    std::free(errText);

    FUZZ_CHECK(status == comhost::kExitOk || status == comhost::kExitFailed || status == comhost::kExitUsage);
    FUZZ_CHECK((status == comhost::kExitOk) == (printed.find("script passed: ") != std::string::npos &&
                                                printed.ends_with(" expectations\n")));
    if (status != comhost::kExitOk) {
        // A report line "fuzz.script:LINE: why", LINE one of the script's lines; a usage error
        // carries the program's prefix before it ("comhost: fuzz.script:LINE: why (see ...)").
        const std::string head = std::string(kName) + ":";
        std::size_t at = std::string::npos;
        for (const std::string& lead : {std::string(), std::string("comhost: ")}) {
            if (reported.starts_with(lead + head)) at = lead.size();
            else if (std::size_t found = reported.rfind("\n" + lead + head); found != std::string::npos)
                at = found + 1 + lead.size();
            if (at != std::string::npos) break;
        }
        FUZZ_CHECK(at != std::string::npos);
        at += head.size();
        const long line = std::strtol(reported.c_str() + at, nullptr, 10);
        std::size_t lines = 0;
        std::string each;
        for (std::istringstream count(text); std::getline(count, each);) ++lines;
        FUZZ_CHECK(line >= 1 && static_cast<std::size_t>(line) <= lines);
    }
    FUZZ_CHECK(com::LoadedModuleCount() == 0);
    return 0;
}
