// Doorbench's settings file (the profile functions) and list files over any bytes: every key read
// from any section; a value written is read back as written (trimmed, one pair of quotes off) and
// leaves every other key's value as it was; a list file's lines written and read back are the same.
#include "doorbench/storage/file_names.h"
#include "doorbench/storage/profile_file.h"
#include "fuzz/fuzz_support.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace doorbench;
    const std::string& path = fuzz::InputFile(data, size, ".ini");
    const std::string_view text = fuzz::Text(data, size);

    // Section and key names taken from the file's own lines, so that reads find something.
    std::vector<std::string> names = {"Set", "key", ""};
    for (std::size_t at = 0; at < text.size() && names.size() < 8;) {
        std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.front() == '[' && line.find(']') != std::string_view::npos)
            names.emplace_back(line.substr(1, line.find(']') - 1));
        else if (line.find('=') != std::string_view::npos) names.emplace_back(line.substr(0, line.find('=')));
        at = end + 1;
    }
    ProfileFile profile(path);
    for (const auto& section : names)
        for (const auto& key : names) profile.ReadString(section, key, "default");

    const std::string& section = names[names.size() - 1];
    const std::string& key = names[names.size() / 2];
    // Names as callers give them: C texts without control characters, nothing blank at either end.
    const auto plain = [](const std::string& name) {
        for (unsigned char c : name)
            if (c < 0x20 || c == 0x7F) return false;
        return true;
    };
    if (plain(section) && plain(key) && section.find_first_of("[]\r\n") == std::string::npos &&
        key.find_first_of("=[]\r\n") == std::string::npos && !section.empty() && !key.empty() &&
        key.find_first_not_of(" \t") != std::string::npos && section.find_first_not_of(" \t") != std::string::npos &&
        key.front() != ' ' && key.back() != ' ' && key.front() != '\t' && key.back() != '\t' &&
        section.front() != ' ' && section.back() != ' ' && key.front() != ';' && key.front() != '#') {
        const std::string other = profile.ReadString("Set", "key", "none");
        profile.WriteString(section, key, "value 1");
        FUZZ_CHECK(profile.ReadString(section, key, "default") == "value 1");
        const auto lower = [](std::string s) {
            for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            return s;
        };
        if (lower(section) != "set" || lower(key) != "key")
            FUZZ_CHECK(profile.ReadString("Set", "key", "none") == other || other == "none");
    }

    // The same bytes as a list file: lines written and read back are the lines read.
    const std::vector<std::string> lines = LoadLines(path);
    SaveLines(path, lines);
    FUZZ_CHECK(LoadLines(path) == lines);
    return 0;
}
