#include "platform/com/registry.h"

#include "platform/file/file_checks.h"
#include "platform/file/user_folder.h"
#include "platform/file/whole_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace com {
namespace {

// Must be the first line that is neither blank nor a ';' comment; Serialize writes it followed by
// an empty line.
constexpr std::string_view kHeader = "NORIX REGISTRY 1";
// Every section line in the file carries this prefix; in memory the paths are stored without it.
constexpr std::string_view kRoot = "HKEY_CLASSES_ROOT";

// Guards only g_pathOverride; the environment is read outside the lock.
std::mutex g_pathMutex;
std::string g_pathOverride;

std::string SystemError(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + std::strerror(error);
}

// Folds only A–Z, like Fold, so bytes of UTF-8 names must match exactly; used for value names,
// while key paths are compared through Fold.
bool EqualFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y) return false;
    }
    return true;
}

// Escapes exactly the five characters that Unquote accepts, so Unquote gives back the original
// text; every other byte, UTF-8 included, passes unchanged. Example: a"b becomes "a\"b".
std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

// Reads a quoted text starting at `pos`; moves `pos` past the closing quote.
bool Unquote(std::string_view line, std::size_t& pos, std::string* out) {
    // Fails when there is no opening quote, when a backslash ends the line, on an unknown escape,
    // or when there is no closing quote; callers treat each failure as corruption. Example: for
    // "a\"b"= starting at 0 it yields a"b and leaves pos at 6, on the '='.
    if (pos >= line.size() || line[pos] != '"') return false;
    out->clear();
    for (++pos; pos < line.size(); ++pos) {
        char c = line[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (++pos >= line.size()) return false;
        switch (line[pos]) {
        case '\\': *out += '\\'; break;
        case '"': *out += '"'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        default: return false;
        }
    }
    return false;
}

// "CLSID\{x}\InprocServer32" gives "CLSID\{x}"; a top-level "CLSID" gives "", which ends the
// parent walk in CreateKey.
std::string ParentOf(std::string_view key) {
    std::size_t cut = key.rfind('\\');
    return cut == std::string_view::npos ? std::string() : std::string(key.substr(0, cut));
}

}  // namespace

std::string RegistryPath() {
    {
        std::lock_guard lock(g_pathMutex);
        // An empty override means none is set, so SetRegistryPath({}) returns to the environment
        // and the default.
        if (!g_pathOverride.empty()) return g_pathOverride;
    }
    // An empty variable counts as unset.
    if (const char* env = std::getenv("NORIX_REGISTRY"); env != nullptr && *env != '\0') return env;
    return DefaultRegistryPath();
}

std::string DefaultRegistryPath() { return platform::UserFolder("XDG_DATA_HOME", ".local/share") + "/registry.reg"; }

void SetRegistryPath(std::string path) {
    std::lock_guard lock(g_pathMutex);
    g_pathOverride = std::move(path);
}

// Produces the map key, so paths that differ only in ASCII case share one entry.
std::string RegistryData::Fold(std::string_view path) {
    std::string folded(path);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    }
    return folded;
}

void RegistryData::CheckPath(std::string_view key) {
    // Refuses an empty path, a leading or trailing backslash and an empty component (two
    // backslashes together); a bracket or control character would break the "[...]" section line.
    // Example: "Bad]Key" throws E_INVALIDARG.
    bool ok = !key.empty() && key.front() != '\\' && key.back() != '\\' && key.find("\\\\") == std::string_view::npos;
    for (unsigned char c : key) {
        if (c < 0x20 || c == ']' || c == '[') ok = false;
    }
    if (!ok) throw RegistryError(E_INVALIDARG, "invalid registry key name \"" + std::string(key) + "\"");
}

bool RegistryData::KeyExists(std::string_view key) const { return keys_.count(Fold(key)) != 0; }

// Walks from the key up through its parents and stops at the first one already present, since that
// key's parents exist too: every key in the map has its parent there. Example: creating A\B\C when
// only A exists adds a\b\c and a\b and stops at a.
void RegistryData::CreateKey(std::string_view key) {
    CheckPath(key);
    std::string path(key);
    while (!path.empty()) {
        auto [it, added] = keys_.try_emplace(Fold(path));
        if (!added) break;
        // Only a new entry takes this spelling; an existing key keeps the case it was first
        // written with.
        it->second.path = path;
        path = ParentOf(path);
    }
}

void RegistryData::SetValue(std::string_view key, std::string_view name, std::string_view value) {
    // An invalid name throws here, before anything has changed.
    CreateKey(key);
    auto& values = keys_[Fold(key)].values;
    for (auto& [n, v] : values) {
        // Replacing in place keeps the value's position and the original case of its name; new
        // names are appended, so values serialize in the order they were first set.
        if (EqualFolded(n, name)) {
            v = value;
            return;
        }
    }
    values.emplace_back(name, value);
}

std::optional<std::string> RegistryData::GetValue(std::string_view key, std::string_view name) const {
    auto it = keys_.find(Fold(key));
    if (it == keys_.end()) return std::nullopt;
    for (const auto& [n, v] : it->second.values) {
        if (EqualFolded(n, name)) return v;
    }
    return std::nullopt;
}

// The map is ordered by folded path, so every descendant of the key lies in one contiguous range
// starting at lower_bound(prefix). Only entries with no further backslash after the prefix are
// direct children. Example: for CLSID, with clsid\{a} and clsid\{a}\inprocserver32 present, only
// "{a}" is returned, in its original case.
std::vector<std::string> RegistryData::SubKeys(std::string_view key) const {
    std::vector<std::string> names;
    const std::string prefix = Fold(key) + "\\";
    for (auto it = keys_.lower_bound(prefix); it != keys_.end() && it->first.starts_with(prefix); ++it) {
        std::string_view rest = std::string_view(it->second.path).substr(prefix.size());
        if (rest.find('\\') == std::string_view::npos) names.emplace_back(rest);
    }
    return names;
}

bool RegistryData::DeleteTree(std::string_view key) {
    const std::string folded = Fold(key);
    // Because every key's parent exists, an absent key has no descendants to remove.
    if (keys_.erase(folded) == 0) return false;
    const std::string prefix = folded + "\\";
    // erase returns the next iterator, so the loop stays valid while it removes the range.
    for (auto it = keys_.lower_bound(prefix); it != keys_.end() && it->first.starts_with(prefix);) it = keys_.erase(it);
    return true;
}

void RegistryData::DeleteKeyIfEmpty(std::string_view key) {
    auto it = keys_.find(Fold(key));
    // Does not walk up to parents, and an absent key is ignored.
    if (it != keys_.end() && it->second.values.empty() && SubKeys(key).empty()) keys_.erase(it);
}

std::vector<std::string> RegistryData::Keys() const {
    std::vector<std::string> paths;
    for (const auto& [folded, key] : keys_) paths.push_back(key.path);
    return paths;
}

// Emits one section per map entry in folded-path order, so the bytes depend only on the content
// and not on insertion order; registering the same keys twice therefore gives an identical file.
// Keys without values still get a section and so survive a round trip.
std::string RegistryData::Serialize() const {
    std::string out(kHeader);
    out += '\n';
    for (const auto& [folded, key] : keys_) {
        out += "\n[";
        out += kRoot;
        out += '\\';
        out += key.path;
        out += "]\n";
        for (const auto& [name, value] : key.values) {
            out += name.empty() ? std::string("@") : Quote(name);
            out += '=';
            out += Quote(value);
            out += '\n';
        }
    }
    return out;
}

RegistryData RegistryData::Parse(std::string_view text, const std::string& origin) {
    RegistryData data;
    std::string current;  // folded path of the section being read
    bool headerSeen = false;
    std::size_t lineNo = 0;
    // Every parse error is REGDB_E_READREGDB and carries the number of the line being read at the
    // time it is built.
    auto fail = [&](const std::string& why) -> RegistryError {
        return RegistryError(REGDB_E_READREGDB,
                             "registry file " + origin + " is corrupt: line " + std::to_string(lineNo) + ": " + why);
    };
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is still read.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Blank and ';' lines are skipped even before the header.
        if (line.empty() || line.front() == ';') continue;
        if (!headerSeen) {
            if (line != kHeader) throw fail("expected \"" + std::string(kHeader) + "\"");
            headerSeen = true;
            continue;
        }
        if (line.front() == '[') {
            if (line.back() != ']') throw fail("key line without closing ']'");
            std::string_view path = line.substr(1, line.size() - 2);
            // The prefix must be followed by a backslash and at least one character, compared
            // case-sensitively; "[HKEY_CLASSES_ROOT]" and "[HKEY_CLASSES_ROOTX\a]" are both
            // refused.
            if (!path.starts_with(kRoot) || path.size() <= kRoot.size() + 1 || path[kRoot.size()] != '\\') {
                throw fail("key outside HKEY_CLASSES_ROOT");
            }
            path.remove_prefix(kRoot.size() + 1);
            try {
                data.CreateKey(path);
            } catch (const RegistryError& e) {
                throw fail(e.what());
            }
            current = std::string(path);
            continue;
        }
        if (current.empty()) throw fail("value outside a key");
        std::size_t pos = 0;
        std::string name;
        // Only '@' gives the default value; a quoted name is unescaped.
        if (line.front() == '@') {
            pos = 1;
        } else if (!Unquote(line, pos, &name)) {
            throw fail("bad value name");
        }
        std::string value;
        if (pos >= line.size() || line[pos] != '=') throw fail("expected '=' after the value name");
        ++pos;
        // Nothing may follow the value's closing quote.
        if (!Unquote(line, pos, &value) || pos != line.size()) throw fail("bad value text");
        // A name that repeats within a section replaces the earlier value.
        data.SetValue(current, name, value);
    }
    if (!headerSeen && lineNo > 0) throw fail("no header");
    return data;
}

RegistryData LoadRegistry(const std::string& path, bool forLoadingCode) {
    std::string text, reason;
    const int error = forLoadingCode ? platform::ReadTrustedFileWhole(path, SIZE_MAX, text, reason)
                                     : platform::ReadFileWhole(path, SIZE_MAX, text);
    // A missing file reads as an empty registry, so the first registration starts from nothing.
    if (error == ENOENT) return {};
    // kUntrusted comes only from the trusted reader used when forLoadingCode is set.
    if (error == platform::kUntrusted)
        throw RegistryError(REGDB_E_READREGDB, "refusing to load modules named in the registry: " + reason);
    if (error != 0)
        throw RegistryError(REGDB_E_READREGDB,
                            "cannot read registry file " + path + ": " + platform::FileErrorText(error));
    return RegistryData::Parse(text, path);
}

RegistryTransaction::RegistryTransaction(const std::string& path) : path_(path) {
    // The default place is ours to create; a folder named by a setting must exist.
    if (path == DefaultRegistryPath()) {
        // If the folder is still missing, OpenRegularFile fails next and reports it.
        std::error_code ignored;  // a failure shows when the lock file cannot be made
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    }
    const std::string lockPath = path + ".lock";
    // The lock is a separate file because Commit replaces the registry file by rename: a flock on
    // the registry file would stay on the old inode.
    if (const int error = platform::OpenRegularFile(lockPath, O_RDWR | O_CREAT, lockFd_, 0644))
        throw RegistryError(REGDB_E_WRITEREGDB,
                            "cannot lock registry file " + lockPath + ": " + platform::FileErrorText(error));
    if (const int error = platform::LockWithin(lockFd_, true, kRegistryLockLimitMs)) {
        const std::string why = error == ETIMEDOUT
                                    ? "another process has held it for " + std::to_string(kRegistryLockLimitMs / 1000) +
                                          " s" + platform::LockHolderText(lockFd_) + "; nothing was changed"
                                    : std::string(std::strerror(error));
        ::close(lockFd_);
        throw RegistryError(REGDB_E_WRITEREGDB, "cannot lock registry file " + lockPath + ": " + why);
    }
    try {
        // Loading under the lock means no other process can change the file between this read and
        // Commit.
        data_ = LoadRegistry(path_);
    } catch (...) {
        ::close(lockFd_);
        throw;
    }
}

// Closing the descriptor releases the flock.
RegistryTransaction::~RegistryTransaction() { ::close(lockFd_); }

void RegistryTransaction::Commit() {
    // A new file gets 0644; an existing one keeps its mode.
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        // Renaming over a file ignores its mode, so a read-only file is refused here explicitly
        // (also for root, which access() would let through).
        if ((st.st_mode & S_IWUSR) == 0 || ::access(path_.c_str(), W_OK) != 0) {
            throw RegistryError(REGDB_E_WRITEREGDB, "registry file " + path_ + " is read-only; nothing was changed");
        }
        // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
        mode = st.st_mode & 07777;
    }
    if (const int error = platform::ReplaceFileWhole(path_, data_.Serialize(), mode))
        throw RegistryError(REGDB_E_WRITEREGDB, SystemError("cannot write registry file", path_, error));
}

}  // namespace com
