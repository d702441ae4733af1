/*
 * Saves a simulated Mifare Classic 1K card as a line-based text image and loads it back.
 * SaveMifareImage takes the card's Contents and writes the magic line, one "block N <hex>" line
 * per block in order, and a closing "end". It then hands the text to WriteImageFile.
 * LoadMifareImage checks the magic line, then parses each later line with ParseBlockNumber and
 * ParseBlock into a Memory, using a seen array to refuse repeats. After "end" it requires every
 * block and a valid manufacturer block before it builds the card with FromMemory.
 */
#include "sim/mifare/mifare_image.h"

#include "sim/card/image_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace sim::mifare {

namespace {

// The whole first line must equal this exactly, so trailing spaces or another version number are
// refused.
constexpr const char* kMagic = "norix-mifare-card 1";

// Lowercase, two digits per byte with the high nibble first, so a 16-byte block gives the 32
// characters ParseBlock expects; e.g. byte 0x5A becomes "5a".
std::string Hex(const Block& block) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : block) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Accepts both cases, so hand-edited images with uppercase digits still load; -1 marks any other
// character.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Needs exactly 32 digits, two per byte with the high nibble first; e.g. "a1..." gives byte 0 =
// 0xA1. Any other length or a non-hex digit yields nullopt, never a partial block.
std::optional<Block> ParseBlock(const std::string& s) {
    if (s.size() != 32) return std::nullopt;
    Block b{};
    for (std::size_t i = 0; i < b.size(); ++i) {
        const int hi = HexDigit(s[2 * i]), lo = HexDigit(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return b;
}

// Only one or two decimal digits, so signs and spaces are refused and "05" reads as 5; values at
// or above kBlocks, such as 64, are refused.
std::optional<int> ParseBlockNumber(const std::string& s) {
    if (s.empty() || s.size() > 2) return std::nullopt;
    int n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n >= kBlocks) return std::nullopt;
    return n;
}

}  // namespace

void SaveMifareImage(const MifareClassic1K& card, const std::string& path) {
    const Memory memory = card.Contents();
    std::ostringstream out;
    out << kMagic << '\n';
    for (int b = 0; b < kBlocks; ++b) out << "block " << b << ' ' << Hex(memory[b]) << '\n';
    out << "end\n";
    const std::string text = out.str();

    WriteImageFile(path, text, "Mifare card image");
}

std::unique_ptr<MifareClassic1K> LoadMifareImage(const std::string& path) {
    std::istringstream in(ReadImageFile(path, "Mifare card image"));
    int lineNumber = 0;
    // lineNumber is captured by reference, so each message names the line being parsed at the time
    // of the call; fail always throws.
    auto fail = [&](const std::string& what) {
        throw std::runtime_error("Mifare card image " + path + " line " + std::to_string(lineNumber) + ": " + what);
    };

    std::string line;
    ++lineNumber;
    if (!std::getline(in, line) || line != kMagic) fail("not a Mifare card image");

    Memory memory{};
    // Tracks which blocks were given, so a duplicate is refused at once and a missing one is
    // caught after the loop.
    std::array<bool, kBlocks> seen{};
    bool ended = false;
    // Reading stops at the first "end", and text after it is never read; blank lines are skipped
    // but still counted.
    while (!ended && std::getline(in, line)) {
        ++lineNumber;
        std::istringstream words(line);
        std::vector<std::string> f;
        for (std::string w; words >> w;) f.push_back(w);
        if (f.empty()) continue;
        if (f[0] == "end" && f.size() == 1) {
            ended = true;
        } else if (f[0] == "block" && f.size() == 3) {
            const auto n = ParseBlockNumber(f[1]);
            if (!n) fail("no block number: " + f[1]);
            if (seen[*n]) fail("block " + f[1] + " given twice");
            const auto block = ParseBlock(f[2]);
            if (!block) fail("block " + f[1] + " is not 16 hexadecimal bytes");
            memory[*n] = *block;
            seen[*n] = true;
        } else {
            // Only the first 80 characters are quoted, so a long junk line keeps the message
            // short.
            fail("unexpected line: " + line.substr(0, 80));
        }
    }
    if (!ended) fail("the image ends without \"end\"");
    for (int b = 0; b < kBlocks; ++b) {
        if (!seen[b]) fail("block " + std::to_string(b) + " is missing");
    }
    // Checked only after all blocks are present, since block 0 may appear anywhere in the file.
    if (!ManufacturerBlockValid(memory[0])) fail("block 0 holds no valid UID");
    return MifareClassic1K::FromMemory(memory);
}

}  // namespace sim::mifare
