/*
 * Builds and checks the key material the key-card operations use. Key texts must be exactly 32
 * hexadecimal digits; KeyBytes turns one into 16 bytes that are wiped on destruction. The 38
 * root-key texts come either from the built-in table or from the key file named by the environment
 * variable, and LoadRootKeys picks the source. LoadRootKeyFile parses into a local table and
 * copies it to out only after every line and every index has passed, so a failed load leaves out
 * as it was.
 */
#include "card_engine/keycard/key_tables.h"

#include "card_engine/util/convert.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// The platform root keys 0 to 37, as written since the first root card was issued.
// clang-format off
const char* const kDefaultRootKeys[kKeyCount] = {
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

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// The longest field that an error message repeats: far shorter than a key's 32 digits.
constexpr std::size_t kShownFieldMax = 8;

// One index field: decimal digits only, 0 to 37.
bool ParseIndex(const std::string& text, std::size_t& index) {
    // At most two digits keeps value under 100 before the range check; "07" is taken as 7, while
    // "-1" or "1a" fail on a character.
    if (text.empty() || text.size() > 2) return false;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    // 38 and above are refused; valid indices are 0 to 37, one per table row.
    if (value >= kKeyCount) return false;
    index = value;
    return true;
}

}  // namespace

// explicit_bzero keeps the wipe from being dropped as a store to an object about to die.
EnterpriseKeyTable::~EnterpriseKeyTable() { explicit_bzero(slot, sizeof slot); }

RootKeyTable::~RootKeyTable() { explicit_bzero(key, sizeof key); }

bool IsKeyText(const char* text) {
    if (text == nullptr) return false;
    // Reads at most 33 bytes: a shorter text stops at its terminator, since '\0' is no hex digit,
    // and a longer one fails at index 32.
    for (int i = 0; i < 32; ++i)
        if (!IsHexDigit(text[i])) return false;
    return text[32] == '\0';
}

KeyBytes::KeyBytes(const char* hexText) {
    // The digits are checked before conversion, and the conversion must yield exactly 16 bytes for
    // the key to count as valid.
    valid_ = IsKeyText(hexText) && HexTextToBytes(hexText, bytes_) == 16;
    if (!valid_) explicit_bzero(bytes_, sizeof bytes_);
}

// Raw bytes are taken as they are and always count as valid.
KeyBytes::KeyBytes(const std::uint8_t (&bytes)[16]) : valid_(true) { std::copy(bytes, bytes + 16, bytes_); }

KeyBytes::~KeyBytes() { explicit_bzero(bytes_, sizeof bytes_); }

void DefaultRootKeys(RootKeyTable& out) {
    // Copies 33 bytes per key: the 32 digits and their terminator.
    for (std::size_t i = 0; i < kKeyCount; ++i) std::copy(kDefaultRootKeys[i], kDefaultRootKeys[i] + 33, out.key[i]);
}

bool LoadRootKeyFile(const std::string& path, RootKeyTable& out, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "root key file " + path + ": cannot be read";
        return false;
    }
    RootKeyTable keys;
    // Marks each index already given, to catch both repeats and gaps.
    bool seen[kKeyCount] = {};
    std::string line, keyText;
    // The line and key buffers held key digits: clear them on every way out.
    struct Wipe {
        std::string& a;
        std::string& b;
        ~Wipe() {
            explicit_bzero(a.data(), a.size());
            explicit_bzero(b.data(), b.size());
        }
    } wipe{line, keyText};
    int lineNumber = 0;
    while (std::getline(file, line)) {
        ++lineNumber;
        // Removes a Windows line end, which would otherwise stick to the last word and make a key
        // 33 characters long.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream fields(line);
        std::string first;
        // A blank or all-space line yields no word and is skipped; a '#' counts only as the first
        // character of the first word.
        if (!(fields >> first) || first[0] == '#') continue;
        const std::string where = "root key file " + path + ", line " + std::to_string(lineNumber) + ": ";
        if (first == "plain") continue;  // an undiversified key of the simulated HSM
        std::string indexText = first;
        // With the "root" prefix the index is the second word; otherwise the first word is the
        // index.
        if (first == "root" && !(fields >> indexText)) {
            error = where + "the index is missing";
            return false;
        }
        std::string rest;
        std::size_t index = 0;
        if (!ParseIndex(indexText, index)) {
            // A long field may well be a key written without its index: it is not repeated.
            const std::string shown = indexText.size() <= kShownFieldMax ? "\"" + indexText + "\"" : "the field";
            error = where + shown + " is no key index from 0 to 37";
            return false;
        }
        // The word's length is checked too: a zero byte would end the digit check early.
        if (!(fields >> keyText) || keyText.size() != 32 || !IsKeyText(keyText.c_str())) {
            error = where + "key " + std::to_string(index) + " is not 32 hexadecimal digits";
            return false;
        }
        // Any fourth word on the line, even a trailing comment, rejects the line.
        if (fields >> rest) {
            error = where + "text after the key";
            return false;
        }
        // A repeated index is refused even when it gives the same key.
        if (seen[index]) {
            error = where + "key " + std::to_string(index) + " is given twice";
            return false;
        }
        seen[index] = true;
        // Only the 32 digits are copied; the 33rd byte keeps the zero the table started with,
        // which ends the text.
        std::copy(keyText.begin(), keyText.end(), keys.key[index]);
    }
    // The read loop also stops at end of file; only bad() marks a real read failure.
    if (file.bad()) {
        error = "root key file " + path + ": cannot be read";
        return false;
    }
    // Only a file that gives all 38 indices succeeds, so no partial table is handed on.
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        if (!seen[i]) {
            error = "root key file " + path + ": key " + std::to_string(i) + " is missing";
            return false;
        }
    }
    // A single flat copy of all 38 × 33 bytes; the local table's destructor then wipes its own
    // copy.
    std::copy(&keys.key[0][0], &keys.key[0][0] + sizeof keys.key, &out.key[0][0]);
    return true;
}

bool LoadRootKeys(RootKeyTable& out, std::string& error) {
    const char* path = std::getenv(kRootKeyFileVariable);
    // An empty value counts as unset, so the built-in keys are used instead of trying to open an
    // empty path.
    if (path == nullptr || *path == '\0') {
        DefaultRootKeys(out);
        return true;
    }
    return LoadRootKeyFile(path, out, error);
}
