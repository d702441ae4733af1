// The COM registry file: any text parsed (a corrupt one raises RegistryError naming the file); a
// registry that parses serializes to a text that parses to the same registry.
#include "fuzz/fuzz_support.h"
#include "platform/com/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace com;
    RegistryData registry;
    try {
        registry = RegistryData::Parse(fuzz::Text(data, size), "fuzz.reg");
    } catch (const RegistryError& e) {
        FUZZ_CHECK(std::string(e.what()).find("fuzz.reg") != std::string::npos);
        return 0;
    }
    const std::string text = registry.Serialize();
    const RegistryData again = RegistryData::Parse(text, "fuzz.reg");
    FUZZ_CHECK(again.Serialize() == text);
    for (const std::string& key : registry.Keys()) {
        FUZZ_CHECK(again.KeyExists(key));
        registry.SubKeys(key);
        registry.GetValue(key);
    }
    return 0;
}
