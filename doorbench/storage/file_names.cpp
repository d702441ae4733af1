/*
 * Finds file names in a folder without regard to ASCII case, and reads, replaces, loads and saves
 * whole files through the platform file helpers. ResolveFileName scans the folder once and prefers
 * an exact name over a case variant; EntryKindAnyCase classifies whatever that path holds.
 * ReadWholeFile and ReplaceWholeFile turn the helpers' error codes into errno and return nothing
 * or false. LoadLines and SaveLines throw std::runtime_error naming the path instead.
 */
#include "doorbench/storage/file_names.h"

#include "platform/file/file_checks.h"
#include "platform/file/whole_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace doorbench {

std::string ResolveFileName(const std::string& dir, const std::string& name) {
    // An empty folder stands for the working folder, giving "./name".
    const std::string folder = dir.empty() ? "." : dir;
    std::string found = name;
    // If the folder cannot be opened, the name is used as asked.
    if (DIR* d = opendir(folder.c_str())) {
        bool exact = false;
        while (const dirent* e = readdir(d)) {
            if (name == e->d_name) {
                exact = true;
                break;
            }
            // Only the first case variant in readdir order is kept. For example, with "SYS.CFG"
            // listed before "Sys.cfg", asking for "sys.cfg" gives "SYS.CFG".
            if (found == name && strcasecmp(name.c_str(), e->d_name) == 0) found = e->d_name;
        }
        closedir(d);
        // An exact entry wins even if an earlier entry already set a case variant.
        if (exact) found = name;
    }
    return folder + "/" + found;
}

EntryKind EntryKindAnyCase(const std::string& dir, const std::string& name) {
    const std::string path = ResolveFileName(dir, name);
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts as one.
    if (stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? EntryKind::kRegularFile : EntryKind::kOther;
    // lstat succeeds where stat failed only for a dangling link, which is reported as something
    // else, not missing.
    return lstat(path.c_str(), &st) == 0 ? EntryKind::kOther : EntryKind::kMissing;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    std::string content;
    // SIZE_MAX sets no size limit here.
    if (const int error = platform::ReadFileWhole(path, SIZE_MAX, content)) {
        errno = error == platform::kNotRegularFile ? EINVAL : error;
        return std::nullopt;
    }
    return content;
}

bool ReplaceWholeFile(const std::string& path, const std::string& content, unsigned new_file_mode) {
    struct stat st {};
    // An existing file keeps all of its permission bits; if stat fails, the file is taken as new
    // and gets new_file_mode.
    const mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(new_file_mode);
    if (const int error = platform::ReplaceFileWhole(path, content, mode)) {
        errno = error;
        return false;
    }
    return true;
}

std::vector<std::string> LoadLines(const std::string& path) {
    std::string c;
    if (const int error = platform::ReadFileWhole(path, kMaxLineFileBytes, c)) {
        // EFBIG is the error for a file over kMaxLineFileBytes, and it gets its own message.
        if (error == EFBIG)
            throw std::runtime_error("File \"" + path + "\" is larger than " + std::to_string(kMaxLineFileBytes) +
                                     " bytes, more than the tool can show. It was not loaded and is kept as it is.");
        throw std::runtime_error("Cannot open file \"" + path + "\". " + platform::FileErrorText(error));
    }
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (c[i] == '\r' || c[i] == '\n') {
            lines.push_back(line);
            line.clear();
            // CR LF is one break. For example, "a\r\n\nb" gives "a", "" and "b".
            if (c[i] == '\r' && i + 1 < c.size() && c[i + 1] == '\n') ++i;
        } else {
            line.push_back(c[i]);
        }
    }
    // Keeps a last line that has no break; empty content gives no lines.
    if (!line.empty()) lines.push_back(line);
    return lines;
}

void SaveLines(const std::string& path, const std::vector<std::string>& lines) {
    std::string content;
    for (const auto& line : lines) content += line + "\r\n";
    // A new file is readable and writable by its owner only.
    if (!ReplaceWholeFile(path, content, 0600)) throw std::runtime_error("Cannot create file \"" + path + "\"");
}

}  // namespace doorbench
