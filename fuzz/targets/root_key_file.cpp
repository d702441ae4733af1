// The root key file (LoadRootKeyFile): any bytes as the file. A file that is taken gives 38 keys
// of exactly 32 hexadecimal digits; one that is refused leaves the table as it was.
#include "card_engine/keycard/key_tables.h"
#include "fuzz/fuzz_support.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = fuzz::InputFile(data, size);
    RootKeyTable table;
    DefaultRootKeys(table);
    RootKeyTable before;
    DefaultRootKeys(before);
    std::string error;
    if (LoadRootKeyFile(path, table, error)) {
        for (std::size_t i = 0; i < kKeyCount; ++i) FUZZ_CHECK(IsKeyText(table.key[i]));
    } else {
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(std::memcmp(table.key, before.key, sizeof table.key) == 0);
    }
    return 0;
}
