/*
 * Reads and writes a "[section]" / "key=value" settings file, reading the whole file again on
 * every call and keeping no state but the path. ReadLines splits the file into lines. SectionOf,
 * KeyOf and ValueOf each parse one line, and SameName compares names without regard to ASCII case.
 * ReadString returns the first matching key of the first matching section. WriteString finds the
 * same section and key, edits the line list, and writes the whole file back through
 * ReplaceWholeFile.
 */
#include "doorbench/storage/profile_file.h"

#include "doorbench/storage/file_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace doorbench {

namespace {

// Only spaces and tabs are trimmed; a CR before LF is removed by ReadLines.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only A–Z are folded; every other byte compares as it is.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The section name of a "[name]" line, or nothing.
std::optional<std::string_view> SectionOf(std::string_view line) {
    const std::string_view t = Trim(line);
    if (t.empty() || t.front() != '[') return std::nullopt;
    const auto close = t.find(']');
    // Without ']', the rest of the line is the name, so "[Man" gives "Man". close - 1 is the
    // name's length, counted from index 1.
    return Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
}

// The key of a "key=value" line, or nothing (comments and lines without "=" carry no key).
std::optional<std::string_view> KeyOf(std::string_view line) {
    const std::string_view t = Trim(line);
    // Lines starting with ';' are comments and carry no key.
    if (t.empty() || t.front() == ';') return std::nullopt;
    const auto eq = t.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return Trim(t.substr(0, eq));
}

std::string ValueOf(std::string_view line) {
    // Called only on lines where KeyOf found '=', so find never returns npos here. `k = 'a b' `
    // gives `a b`; mismatched quotes such as `"x'` are kept.
    std::string_view v = Trim(line.substr(line.find('=') + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

std::vector<std::string> ReadLines(const std::string& path, bool* existed) {
    std::vector<std::string> lines;
    const auto content = ReadWholeFile(path);
    // existed is false for any read failure, not only for a missing file.
    if (existed) *existed = content.has_value();
    if (!content) return lines;
    std::string_view rest = *content;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // Only a CR right before LF is dropped; a lone CR stays inside the line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        // A final "\n" empties rest, so a last line break adds no empty line.
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace

std::string ProfileFile::ReadString(std::string_view section, std::string_view key,
                                    std::string_view default_value) const {
    bool in_section = false;
    for (const auto& line : ReadLines(path_, nullptr)) {
        if (const auto s = SectionOf(line)) {
            if (in_section) break;  // only the first section of that name counts, as for writing
            // Lines before the first matching section are skipped.
            in_section = SameName(*s, section);
            continue;
        }
        if (!in_section) continue;
        // The first matching key in the section wins; later duplicates are never read.
        if (const auto k = KeyOf(line); k && SameName(*k, key)) return ValueOf(line);
    }
    return std::string(default_value);
}

void ProfileFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    bool existed = false;
    std::vector<std::string> lines = ReadLines(path_, &existed);
    // The key and value are written as given, with no quotes and no trimming.
    const std::string entry = std::string(key) + "=" + std::string(value);

    std::optional<std::size_t> section_line, last_in_section, key_line;
    bool in_section = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (const auto s = SectionOf(lines[i])) {
            // Only the first section with this name is entered; a later one with the same name is
            // treated like any other section.
            in_section = !section_line && SameName(*s, section);
            if (in_section) section_line = i;
            continue;
        }
        if (!in_section) continue;
        // The last non-blank line is tracked, so a new key goes before the blank lines that
        // separate sections. For example, "[a]", "x=1", "", "[b]" becomes "[a]", "x=1", "k=v", "",
        // "[b]".
        if (!Trim(lines[i]).empty()) last_in_section = i;
        // The first matching key line is the one replaced, matching what ReadString returns.
        if (const auto k = KeyOf(lines[i]); k && !key_line && SameName(*k, key)) key_line = i;
    }
    if (key_line) {
        lines[*key_line] = entry;
    } else if (section_line) {
        const std::size_t after = last_in_section ? *last_in_section : *section_line;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(after + 1), entry);
    } else {
        // Adds a blank separator line unless the file is empty or already ends with a blank line.
        if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
        lines.push_back("[" + std::string(section) + "]");
        lines.push_back(entry);
    }

    std::string content;
    // Every line is written with CR LF, whatever endings the file had.
    for (const auto& line : lines) content += line + "\r\n";
    // A new file gets 0600 because it holds keys and passwords.
    if (!ReplaceWholeFile(path_, content, 0600)) throw std::runtime_error("Unable to write to " + path_);
}

}  // namespace doorbench
