// orv_scs's settings file over any bytes: it is taken whole or refused with "FILE:LINE: what"; a
// refused file changes nothing of the defaults.
#include "fuzz/fuzz_support.h"
#include "tray_manager/tray_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = fuzz::InputFile(data, size, ".conf");
    const orv::SettingsResult result = orv::LoadTraySettings(path);
    if (!result.ok) {
        FUZZ_CHECK(result.error.rfind(path + ":", 0) == 0);
    } else {
        FUZZ_CHECK(result.error.empty());
        FUZZ_CHECK(result.settings.accessStop.size() <= 16);
    }
    return 0;
}
