// A settings file with the semantics of the Windows profile functions, which the tool's settings
// file has always had: "[section]" lines and "key=value" lines; sections and keys are found without
// regard to ASCII case; a read returns the default only when the key is missing (an empty value stays
// empty); values are trimmed, and one pair of matching quotes around a value is removed; every write
// goes to the file at once, replacing the key's line in place, adding it at the end of its section,
// or adding the section at the end of the file. Bytes other than ASCII pass unchanged (the file is
// GBK text). Other lines (comments, blank lines) are kept.
#pragma once

#include <string>
#include <string_view>

namespace doorbench {

class ProfileFile {
public:
    explicit ProfileFile(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }

    std::string ReadString(std::string_view section, std::string_view key, std::string_view default_value) const;

    // Writes through to the file: a new file is created readable by its owner only (it holds keys
    // and passwords); an existing file keeps its permissions. The file is replaced whole, so a
    // failure leaves the previous file as it was. Throws std::runtime_error when it cannot write.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);

private:
    std::string path_;
};

}  // namespace doorbench
