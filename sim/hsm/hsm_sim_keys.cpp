/*
 * Holds the simulated HSM's keys: a fixed table of root keys and a map of undiversified keys, both
 * parsed from hex text and optionally replaced line by line from a key file. Derive reads the map
 * when no diversifier is given, and otherwise diversifies the slot's root key block by block.
 */
#include "sim/hsm/hsm_sim_keys.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/crypto/diversify.h"

namespace sim::hsm {

namespace {

// Platform root keys 0 to 37, as the root card receives them.
// clang-format off
constexpr const char* kRootKeys[kRootKeyCount] = {
    "9A3E71C5B20F8D46E1572AC39B0D4F68", "5C1B8E27F4A09D36C8E51B72A40F9E83", "E7204B9D61C3F58A2D94E07B3C16A5F9",
    "3F96C1A84E27B05D9C63F18E2A47D0B5", "B18D52E7093FC6A4D71E85B20C9F3A64", "6A0C3E95B7F142D8E63A1C95F07B284D",
    "D25F8A03C9E671B4F02D8C56A39E14B7", "41E9B6C27D085FA3B91C64E02F7A5D38", "F3072C8E5A91D64B0E83F72C1D5A96B0",
    "8C4AD1F63E207B95C1F8A43D6E092B57", "27B95E0A4C83D1F6A2E7950B8D4C13F6", "C6E1347F9B52A08DE35C9178B40F26A1",
    "0D8F62B5E1A79C34F1B06D82C5E93A47", "93A5C07E2F4B18D6A97E30C5B2D41F8E", "5E27D9B14A0C63F8E21D97A54C0B68F3",
    "A1F4083CE76D25B98F403AC17E5D29B6", "7C0E95A2D318F46BC09E52A7D13B84F0", "E45B17C8A06F39D2B45E81C7F03A96D1",
    "1B93F6D02C7E5A84E69B3D10F2C85A7E", "D07A4E38B1C96F25A03D7E94C1B58F26", "6F2C8B51E9047AD3F62C85B0E19A47D3",
    "38D1A97C0E5B24F6D83A17C95B0E62F4", "B5E06F2A93D17C48E5B92F06A3D1C78B", "2A7F14D8C60E93B5A27D41E8F0C6359B",
    "F91C57B3E28A06D4C91F75B2A8E03D6C", "4D63A0E92F7Bc5C8D43A09E72B5F1C86", "C82B96F41D0EeA53B28F69D41C0A57E3",
    "07E5C3A8B91Db6F2E07C35A89B1F64D2", "9F41D62C7A0Bf8E5F14D26C70B3A85E9", "53B8E07D1C6Ad4F2B53E80D71A6C29F4",
    "E6A13F59C04Da2B8E61A35F90C4B27D8", "1C95B2E47F3A06D8C19B52E4A7F30D68", "A74D08C6E2B915F3A47D80C62E9B51F3",
    "6B20F95D3E87C1A46B29F05D38E7C1A4", "D3F87A1C5B06E29FD38A71C5B60E92F7", "28C4E61B9F7D03A5C28E46B19F07D35A",
    "F05A93D27C1E68B4F09A35D2C71E86B4", "8E3B71F4A0C259D6E83B17F4A2C05D96",
};
// clang-format on

constexpr const char* kTransportKey = "C80E3A91F25B7D06E4A9C13B8F5D2E70";
constexpr const char* kApplicationMainKey = "9B27E05CD318A4F67E0B952C1DA83F60";

// Returns -1 for any character that is no hex digit, which KeyFromHexText turns into an error.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

crypto::Key16 KeyFromHexText(const std::string& text) {
    crypto::Key16 key{};
    // The length is checked first, so the two-characters-per-byte loop never reads past the end of
    // short text.
    if (text.size() != 32) throw std::invalid_argument("a key is 32 hexadecimal digits");
    for (size_t i = 0; i < key.size(); ++i) {
        int high = HexValue(text[2 * i]);
        int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) throw std::invalid_argument("a key is 32 hexadecimal digits");
        key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return key;
}

// An empty diversifier never reaches the root table: slot 0 then means the transport key, not root
// key 0, and a slot absent from the map gives nothing.
std::optional<crypto::Key16> KeyStore::Derive(int slot, std::span<const std::uint8_t> diversifier) const {
    if (diversifier.empty()) {
        auto found = undiversified.find(slot);
        if (found == undiversified.end()) return std::nullopt;
        return found->second;
    }
    // A 12-byte diversifier, or slot 38, gives nothing rather than a partial chain.
    if (slot < 0 || slot >= kRootKeyCount || diversifier.size() % 8 != 0) return std::nullopt;
    return crypto::DiversifyChain(root[slot], diversifier);
}

KeyStore DefaultKeyStore() {
    KeyStore store;
    // Some table entries mix letter case, which the parser accepts.
    for (int i = 0; i < kRootKeyCount; ++i) store.root[i] = KeyFromHexText(kRootKeys[i]);
    store.undiversified[0x00] = KeyFromHexText(kTransportKey);
    store.undiversified[0x04] = KeyFromHexText(kTransportKey);
    store.undiversified[0x34] = KeyFromHexText(kApplicationMainKey);
    return store;
}

KeyStore LoadKeyStore(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error(path + ": cannot be opened: " + std::strerror(errno));
    // Starts from the defaults, so a file replaces only the slots it names; a slot named twice
    // keeps its last line.
    KeyStore store = DefaultKeyStore();
    std::string line;
    // Every line read counts, including blank and comment lines, so error numbers match the file
    // as an editor shows it.
    for (int number = 1; std::getline(file, line); ++number) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string kind, hex, rest;
        int slot = -1;
        if (!(fields >> kind)) continue;  // blank or comment
        auto fail = [&](const std::string& why) {
            return std::runtime_error(path + ":" + std::to_string(number) + ": " + why);
        };
        // Exactly three fields: a slot that is no integer, a missing key, or a fourth word not
        // hidden behind '#' all fail.
        if (!(fields >> slot >> hex) || (fields >> rest)) throw fail("expected: root|plain <slot> <key>");
        crypto::Key16 key;
        // Rethrown as runtime_error so that this error too names the file and line.
        try {
            key = KeyFromHexText(hex);
        } catch (const std::invalid_argument&) {
            throw fail("the key is not 32 hexadecimal digits");
        }
        // Each kind has its own range: slot 40 is accepted only as plain.
        if (kind == "root" && slot >= 0 && slot < kRootKeyCount) store.root[slot] = key;
        else if (kind == "plain" && slot >= 0 && slot <= 255) store.undiversified[slot] = key;
        else throw fail("unknown kind or slot out of range");
    }
    return store;
}

}  // namespace sim::hsm
